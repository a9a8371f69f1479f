// The words of an olvadi command line turned into checked values. Every
// check happens here, before a handle exists, so that a malformed command
// line sends nothing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

// ADDRESS:PORT, a dotted-decimal IPv4 address and a port from 1 to 65535.
struct target {
    std::string address;
    uint16_t port = 0;
};

// One item of get, set or watch. For a length of 4 or less the value is the
// integer; above 4 it is the bytes.
struct item {
    uint32_t id = 0;
    uint16_t length = 0;
    uint32_t value = 0;
    std::vector<uint8_t> bytes;
};

// Each parser returns an empty string on success and otherwise says what is
// wrong; the output is written only on success.

// A decimal number (no leading zeros) or 0x followed by hex digits, at most `max`.
std::string parse_number(std::string_view text, uint64_t max, uint64_t *out);
// Decimal only, as for milliseconds and counts.
std::string parse_decimal(std::string_view text, uint64_t min, uint64_t max, uint64_t *out);
std::string parse_target(std::string_view text, target *out);
// ID or ID:LEN; LEN defaults to 4.
std::string parse_read_item(std::string_view text, item *out);
// ID:LEN=VALUE: an integer that fits LEN bytes for LEN up to 4, exactly
// 2*LEN hex digits above, and nothing for LEN 0.
std::string parse_write_item(std::string_view text, item *out);

} // namespace cli
