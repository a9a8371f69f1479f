// The values a simulator starts with, as text: one `ID LENGTH VALUE` a line,
// all three in hexadecimal (the format is described in doc/simulator.md).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct value_entry {
    uint32_t id;
    std::vector<uint8_t> bytes;
    uint32_t line; // where it was given
};

// Parses the text of a values file. On failure returns false, leaves `out`
// empty and sets `error` to "line N: what is wrong".
bool parse_values_text(const std::string &text, std::vector<value_entry> *out, std::string *error);

// Reads and parses the file at `path`; errors read "PATH:N: what is wrong" or
// "PATH: cannot be read".
bool load_values_file(const std::string &path, std::vector<value_entry> *out, std::string *error);
