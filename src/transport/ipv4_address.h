#pragma once

#include <cstdint>

// Parses strict dotted-decimal IPv4: four decimal parts 0 to 255, no leading
// zeros, signs, spaces or anything after. Stores the address in host byte
// order and returns true, or returns false and stores nothing.
bool parse_ipv4_address(const char *text, uint32_t *address);
