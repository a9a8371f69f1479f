/*
 * Formats items and results as plain text or as JSON. The plain line and the long-value JSON both
 * take their hex from value_text, so the two outputs show the same digits. The functions only
 * build strings; printing them, and closing the object that json_head opens the members of, is
 * left to the caller.
 */
#include "report.h"

#include <cstdio>

#include "olvadi.h"

namespace cli {

namespace {

// Pads with zeros to the given width, so a value shows its length: 0x12 in 2 bytes is 0012.
std::string hex(uint64_t v, int digits)
{
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%0*llx", digits, static_cast<unsigned long long>(v));
    return buffer;
}

} // namespace

std::string value_text(const item &it)
{
    if (it.length == 0)
        return {};
    if (it.length <= 4)
        return "0x" + hex(it.value, 2 * it.length);
    std::string out;
    out.reserve(2 * it.bytes.size());
    for (uint8_t b : it.bytes)
        out += hex(b, 2);
    return out;
}

std::string item_line(const item &it)
{
    std::string line = "0x" + hex(it.id, 8) + " [" + std::to_string(it.length) + "]";
    if (it.length > 0)
        line += " = " + value_text(it);
    return line;
}

std::string json_string(std::string_view text)
{
    std::string out = "\"";
    for (char c : text) {
        // Where char is signed, bytes from 0x80 up would be negative and would wrongly pass the
        // test below 0x20. As unsigned they are copied unchanged, so UTF-8 text survives.
        unsigned char u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20) {
            out += "\\u" + hex(u, 4);
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string item_json(const item &it, bool with_value)
{
    std::string out = "{\"id\":" + std::to_string(it.id) + ",\"length\":" + std::to_string(it.length);
    if (with_value && it.length > 0) {
        // A short value is a JSON number in decimal; a longer one is a string, since many readers
        // hold numbers as doubles and would lose digits.
        if (it.length <= 4)
            out += ",\"value\":" + std::to_string(it.value);
        else
            out += ",\"hex\":" + json_string(value_text(it));
    }
    return out + "}";
}

std::string json_head(std::string_view target, std::string_view command, int32_t result)
{
    // No braces, so a caller can add its own members after these.
    return "\"target\":" + json_string(target) + ",\"command\":" + json_string(command) +
           ",\"result\":" + std::to_string(result) + ",\"text\":" + json_string(olvadi_result_text(result));
}

std::string items_json(const std::vector<item> &items, bool with_values)
{
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0)
            out += ",";
        out += item_json(items[i], with_values);
    }
    return out + "]";
}

} // namespace cli
