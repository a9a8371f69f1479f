// Value items for tests, with every byte of the record set.
#pragma once

#include <cstdint>
#include <cstring>

#include "olvadi.h"

// An integer item (length 4 or less), or one whose slot is simply zero.
inline olvadi_value item(uint32_t id, uint16_t length, uint32_t value = 0)
{
    olvadi_value v;
    std::memset(&v, 0, sizeof v);
    v.id = id;
    v.length = length;
    v.value = value;
    return v;
}

// An item whose bytes are in a buffer of the caller's (length above 4).
inline olvadi_value item(uint32_t id, uint16_t length, void *data)
{
    olvadi_value v = item(id, length);
    v.data = data;
    return v;
}
