// How olvadi prints items: plain lines for people, JSON for programs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "arguments.h"

namespace cli {

// 0x and 2*LEN hex digits for LEN 1 to 4, 2*LEN hex digits (no 0x) above,
// the way set takes them; empty for LEN 0.
std::string value_text(const item &it);

// "0x00000010 [2] = 0x1234", or "0x00000010 [0]" for an item without bytes.
std::string item_line(const item &it);

// A JSON string literal.
std::string json_string(std::string_view text);

// {"id":16,"length":2,"value":4660} or {...,"hex":"0011..."}; the value is
// left out when `with_value` is false (a read that failed).
std::string item_json(const item &it, bool with_value);

// The opening members every document shares:
// "target":..,"command":..,"result":N,"text":..
std::string json_head(std::string_view target, std::string_view command, int32_t result);

// The items as a JSON array.
std::string items_json(const std::vector<item> &items, bool with_values);

} // namespace cli
