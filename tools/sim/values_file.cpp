/*
 * Turns values text into entries, all or nothing. Both public functions end in parse_values, which
 * cuts the text into lines, strips comments and line ends, hands each line to parse_line and
 * rejects repeated ids. The helpers report only what is wrong; the public functions add the line
 * number, and the path when there is one. Lines and fields are string views into the caller's
 * text, so that text has to outlive the parsing.
 */
#include "values_file.h"

#include <fstream>
#include <iterator>
#include <sstream>
#include <string_view>
#include <unordered_map>

namespace {

// Returns -1 for a character that is not a hex digit, so callers test for a negative result before
// using it.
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

// A bare "0x" becomes an empty view, which callers have to reject themselves.
std::string_view without_prefix(std::string_view field)
{
    if (field.size() >= 2 && field[0] == '0' && (field[1] == 'x' || field[1] == 'X'))
        return field.substr(2);
    return field;
}

// A hexadecimal number of 1 to max_digits digits, 0x optional.
bool parse_hex_number(std::string_view field, size_t max_digits, uint32_t *value)
{
    std::string_view digits = without_prefix(field);
    // Leading zeros count as digits, so 000000010 is refused as an ID although its number would
    // fit.
    if (digits.empty() || digits.size() > max_digits)
        return false;
    uint32_t v = 0;
    for (char c : digits) {
        int d = hex_digit(c);
        if (d < 0)
            return false;
        // With at most 8 digits of 4 bits each, the shift never pushes a set bit out of the 32-bit
        // value.
        v = (v << 4) | static_cast<uint32_t>(d);
    }
    *value = v;
    return true;
}

std::string hex_text(uint32_t v)
{
    std::ostringstream s;
    s << "0x" << std::hex << v;
    return s.str();
}

// Runs of blanks and tabs count as one separator, and a line of nothing else gives no fields. The
// views point into `line`.
std::vector<std::string_view> split_fields(std::string_view line)
{
    std::vector<std::string_view> fields;
    size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && (line[at] == ' ' || line[at] == '\t'))
            ++at;
        size_t start = at;
        while (at < line.size() && line[at] != ' ' && line[at] != '\t')
            ++at;
        if (at > start)
            fields.push_back(line.substr(start, at - start));
    }
    return fields;
}

// One line without its comment; false with `why` set when it is wrong.
bool parse_line(std::string_view line, bool *empty, value_entry *entry, std::string *why)
{
    std::vector<std::string_view> fields = split_fields(line);
    *empty = fields.empty();
    if (fields.empty())
        return true;
    if (fields.size() < 2) {
        *why = "expected ID LENGTH VALUE";
        return false;
    }
    if (fields.size() > 3) {
        *why = "unexpected text after the value: '" + std::string(fields[3]) + "'";
        return false;
    }
    uint32_t id = 0;
    if (!parse_hex_number(fields[0], 8, &id)) {
        *why = "ID '" + std::string(fields[0]) + "' is not 1 to 8 hex digits";
        return false;
    }
    uint32_t length = 0;
    if (!parse_hex_number(fields[1], 4, &length)) {
        *why = "LENGTH '" + std::string(fields[1]) + "' is not 1 to 4 hex digits (at most 0xffff)";
        return false;
    }
    // A missing VALUE is treated as empty here, and the length check below then accepts it only
    // when LENGTH is 0.
    std::string_view value = fields.size() == 3 ? without_prefix(fields[2]) : std::string_view{};
    // A written VALUE needs digits even for LENGTH 0: "10 0" is valid, "10 0 0x" is not.
    if (fields.size() == 3 && value.empty()) {
        *why = "VALUE '" + std::string(fields[2]) + "' has no hex digits";
        return false;
    }
    for (char c : value) {
        if (hex_digit(c) < 0) {
            *why = "VALUE '" + std::string(fields[2]) + "' is not hex digits";
            return false;
        }
    }
    if (value.size() % 2 != 0) {
        *why = "VALUE has an odd number of hex digits (two a byte)";
        return false;
    }
    // LENGTH is hexadecimal, so "10 10" asks for 16 bytes, not ten. The message shows both forms
    // to make that slip visible.
    if (value.size() / 2 != length) {
        *why = "VALUE has " + std::to_string(value.size() / 2) + " bytes but LENGTH " + hex_text(length) + " is " +
               std::to_string(length);
        return false;
    }
    entry->id = id;
    entry->bytes.clear();
    entry->bytes.reserve(length);
    // The first digit of a pair is the high half: "04d2" becomes 04 D2. The checks above guarantee
    // whole pairs and valid digits, so hex_digit cannot return -1 here.
    for (size_t i = 0; i < value.size(); i += 2)
        entry->bytes.push_back(static_cast<uint8_t>((hex_digit(value[i]) << 4) | hex_digit(value[i + 1])));
    return true;
}

// Parses `text`; on failure sets the line number and what is wrong with it.
bool parse_values(const std::string &text, std::vector<value_entry> *out, uint32_t *bad_line, std::string *why)
{
    out->clear();
    std::unordered_map<uint32_t, uint32_t> seen; // id -> line
    // Entries gather here and move to `out` only after the last line passes, which keeps `out`
    // empty on failure.
    std::vector<value_entry> entries;
    std::string_view rest = text;
    uint32_t line_number = 0;
    while (!rest.empty()) {
        ++line_number;
        size_t end = rest.find('\n');
        // Without a newline `end` is npos, and substr then takes all that remains, so an
        // unterminated last line is parsed too.
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        // The cut comes before field splitting, so a '#' starts a comment even directly after a
        // digit.
        size_t hash = line.find('#');
        if (hash != std::string_view::npos)
            line = line.substr(0, hash);
        // Only one '\r' at the very end is dropped. On a commented line it has already gone with
        // the comment.
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);

        bool empty = false;
        value_entry entry{};
        *bad_line = line_number;
        if (!parse_line(line, &empty, &entry, why))
            return false;
        if (empty)
            continue;
        // Ids are compared as numbers, so "10" and "0x10" collide. On a repeat, emplace keeps the
        // earlier element, and it->second is the line of the first use.
        auto [it, fresh] = seen.emplace(entry.id, line_number);
        if (!fresh) {
            *why = "ID " + hex_text(entry.id) + " was already given on line " + std::to_string(it->second);
            return false;
        }
        entry.line = line_number;
        entries.push_back(std::move(entry));
    }
    *out = std::move(entries);
    return true;
}

} // namespace

bool parse_values_text(const std::string &text, std::vector<value_entry> *out, std::string *error)
{
    uint32_t line = 0;
    std::string why;
    if (parse_values(text, out, &line, &why))
        return true;
    *error = "line " + std::to_string(line) + ": " + why;
    return false;
}

bool load_values_file(const std::string &path, std::vector<value_entry> *out, std::string *error)
{
    // Clears `out` before opening, since a file that cannot be opened returns without reaching
    // parse_values.
    out->clear();
    // Binary mode passes '\r' through unchanged on every platform; parse_values removes it.
    std::ifstream file(path, std::ios::binary);
    if (!file.is_open()) {
        *error = path + ": cannot be read";
        return false;
    }
    // The extra parentheses around the first iterator keep this from being read as a function
    // declaration.
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (file.bad()) {
        *error = path + ": cannot be read";
        return false;
    }
    uint32_t line = 0;
    std::string why;
    if (parse_values(text, out, &line, &why))
        return true;
    *error = path + ":" + std::to_string(line) + ": " + why;
    return false;
}
