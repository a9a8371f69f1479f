// Runs of items of one length. The encoders and the decoder work through an
// item list run by run: a host polling a process image asks for thousands
// of values of 1, 2 or 4 bytes, mostly of one length after another, and a
// loop made for one length does no per-item work on the length (no test of
// it, no room counted item by item, no byte loop).
#pragma once

#include <cstdint>

#include "olvadi.h"

// How many items from the first on, at most `count` (at least 1), have the
// first one's length.
inline uint32_t same_length_run(const olvadi_value *items, uint32_t count)
{
    const uint16_t length = items[0].length;
    uint32_t run = 1;
    while (run < count && items[run].length == length)
        ++run;
    return run;
}
