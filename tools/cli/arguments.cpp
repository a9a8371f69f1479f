/*
 * Checks words from the command line and turns them into numbers, a target or an item. The parsers
 * share two digit readers, one decimal and one hex, which refuse a number above a given bound
 * before it can wrap. Item parsing splits a word at '=' and ':' and hands the number pieces to
 * those readers. Results are gathered in locals and stored at the end, so a refused word leaves
 * the caller's object as it was and the returned text says why.
 */
#include "arguments.h"

namespace cli {

namespace {

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// Returns -1 for a character that is no hex digit, so callers must test the sign before they use
// the result.
int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Appended piece by piece: `"'" + std::string(...)`, which inserts at the
// front of a temporary, makes GCC 12 at -O3 report a false -Wrestrict inside
// std::string.
std::string quoted(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + 2);
    out += '\'';
    out += text;
    out += '\'';
    return out;
}

// Digits only, no leading zeros (so nobody mistakes 010 for octal), at most max.
bool decimal_value(std::string_view text, uint64_t max, uint64_t *out)
{
    // A lone "0" passes; "00" and "010" do not.
    if (text.empty() || (text.size() > 1 && text[0] == '0'))
        return false;
    uint64_t v = 0;
    for (char c : text) {
        if (!is_digit(c))
            return false;
        unsigned d = static_cast<unsigned>(c - '0');
        // Tests v * 10 + d > max without computing it, so nothing wraps even when max is
        // UINT64_MAX. With max 255, "256" arrives at v = 25, d = 6, and 25 > (255 - 6) / 10 = 24
        // refuses it; "255" gives 25 > 25 and passes. The d > max test comes first because max - d
        // would wrap below zero.
        if (d > max || v > (max - d) / 10)
            return false;
        v = v * 10 + d;
    }
    *out = v;
    return true;
}

bool hex_value(std::string_view digits, uint64_t max, uint64_t *out)
{
    if (digits.empty())
        return false;
    uint64_t v = 0;
    for (char c : digits) {
        int d = hex_digit(c);
        // The same bound test as in decimal_value, with 16 for 10. The sign test must stay first,
        // as the casts would turn -1 into a huge number. Leading zeros are accepted here.
        if (d < 0 || static_cast<uint64_t>(d) > max || v > (max - static_cast<unsigned>(d)) / 16)
            return false;
        v = v * 16 + static_cast<unsigned>(d);
    }
    *out = v;
    return true;
}

} // namespace

std::string parse_number(std::string_view text, uint64_t max, uint64_t *out)
{
    uint64_t v = 0;
    // A bare "0x" is too short for the hex branch and falls to decimal_value, which refuses it for
    // its leading zero.
    bool ok = (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
                  ? hex_value(text.substr(2), max, &v)
                  : decimal_value(text, max, &v);
    if (!ok)
        return quoted(text) + " is not a decimal or 0x-hex number from 0 to " + std::to_string(max);
    *out = v;
    return {};
}

std::string parse_decimal(std::string_view text, uint64_t min, uint64_t max, uint64_t *out)
{
    uint64_t v = 0;
    if (!decimal_value(text, max, &v) || v < min)
        return quoted(text) + " is not a decimal number from " + std::to_string(min) + " to " + std::to_string(max);
    *out = v;
    return {};
}

std::string parse_target(std::string_view text, target *out)
{
    const std::string expected = quoted(text) +
                                 " is not ADDRESS:PORT (a dotted-decimal IPv4 address and a port from 1 to 65535)";
    // The first colon splits the word; a second one lands in the port and fails there as a
    // non-digit.
    size_t colon = text.find(':');
    if (colon == std::string_view::npos)
        return expected;
    std::string_view address = text.substr(0, colon);
    std::string_view port = text.substr(colon + 1);

    // Four parts 0 to 255, digits only, no leading zeros: the same strict
    // form the library accepts, so no host name or shorthand slips through.
    size_t parts = 0;
    size_t start = 0;
    for (;;) {
        size_t dot = address.find('.', start);
        std::string_view part = address.substr(start,
                                               dot == std::string_view::npos ? std::string_view::npos : dot - start);
        uint64_t v = 0;
        // An empty part, as in "1..2.3" or after a trailing dot, is refused by decimal_value.
        if (part.size() > 3 || !decimal_value(part, 255, &v))
            return expected;
        ++parts;
        if (dot == std::string_view::npos)
            break;
        start = dot + 1;
    }
    uint64_t p = 0;
    // The count is tested after the loop, so "1.2.3" and "1.2.3.4.5" both fail here.
    if (parts != 4 || !decimal_value(port, 65535, &p) || p == 0)
        return expected;
    out->address = std::string(address);
    out->port = static_cast<uint16_t>(p);
    return {};
}

namespace {

// ID or ID:LEN, the part of an item before any '='.
std::string parse_id_and_length(std::string_view text, bool length_required, item *out)
{
    size_t colon = text.find(':');
    if (colon == std::string_view::npos && length_required)
        return quoted(text) + " has no :LEN";
    uint64_t id = 0;
    // Stays in force when the word has no colon, which gives the default LEN of a read.
    uint64_t length = 4;
    std::string why = parse_number(text.substr(0, colon), 0xFFFFFFFFu, &id);
    if (why.empty() && colon != std::string_view::npos)
        why = parse_number(text.substr(colon + 1), 65535, &length);
    if (!why.empty())
        return why;
    out->id = static_cast<uint32_t>(id);
    out->length = static_cast<uint16_t>(length);
    return {};
}

} // namespace

std::string parse_read_item(std::string_view text, item *out)
{
    item it;
    std::string why = parse_id_and_length(text, false, &it);
    if (!why.empty())
        return "item " + quoted(text) + ": " + why;
    *out = it;
    return {};
}

std::string parse_write_item(std::string_view text, item *out)
{
    const std::string prefix = "item " + quoted(text) + ": ";
    size_t equals = text.find('=');
    if (equals == std::string_view::npos)
        return prefix + "expected ID:LEN=VALUE";
    item it;
    std::string why = parse_id_and_length(text.substr(0, equals), true, &it);
    if (!why.empty())
        return prefix + why;
    std::string_view value = text.substr(equals + 1);
    if (it.length == 0) {
        if (!value.empty())
            return prefix + "a value of length 0 is empty (ID:0=)";
    } else if (it.length <= 4) {
        // The largest integer of that many bytes: for length 2, (1 << 16) - 1 = 65535. The shift
        // is done in 64 bits because length 4 shifts by 32.
        uint64_t max = (uint64_t{1} << (8 * it.length)) - 1;
        uint64_t v = 0;
        if (!parse_number(value, max, &v).empty())
            return prefix + quoted(value) + " is not a decimal or 0x-hex number that fits " +
                   std::to_string(it.length) + (it.length == 1 ? " byte" : " bytes");
        it.value = static_cast<uint32_t>(v);
    } else {
        // Checked before the loop below, which indexes two characters for each byte.
        if (value.size() != 2 * size_t{it.length})
            return prefix + "a value of " + std::to_string(it.length) + " bytes is exactly " +
                   std::to_string(2 * size_t{it.length}) + " hex digits";
        it.bytes.resize(it.length);
        for (size_t i = 0; i < it.length; ++i) {
            int hi = hex_digit(value[2 * i]);
            int lo = hex_digit(value[2 * i + 1]);
            if (hi < 0 || lo < 0)
                return prefix + "a value of " + std::to_string(it.length) + " bytes is exactly " +
                       std::to_string(2 * size_t{it.length}) + " hex digits";
            // The first digit pair becomes byte 0, so "0011..." starts with 0x00, 0x11.
            it.bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
        }
    }
    *out = std::move(it);
    return {};
}

} // namespace cli
