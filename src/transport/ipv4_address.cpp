/*
 * Scans the text once from left to right, shifting each checked part into the low end of a running
 * result, and writes to the caller only after the terminator is reached.
 */
#include "ipv4_address.h"

bool parse_ipv4_address(const char *text, uint32_t *address)
{
    uint32_t result = 0;
    const char *p = text;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (*p != '.')
                return false;
            ++p;
        }
        if (*p < '0' || *p > '9')
            return false;
        // "0" alone is a part; "01" is not.
        if (*p == '0' && p[1] >= '0' && p[1] <= '9')
            return false;
        uint32_t value = 0;
        int digits = 0;
        while (*p >= '0' && *p <= '9') {
            // Three digits cap the value at 999, so it cannot overflow.
            if (++digits > 3)
                return false;
            value = value * 10 + static_cast<uint32_t>(*p - '0');
            ++p;
        }
        if (value > 255)
            return false;
        result = (result << 8) | value;
    }
    if (*p != '\0')
        return false;
    *address = result;
    return true;
}
