// Conversion of a high-resolution counter reading to whole microseconds.
// Pure arithmetic, so that it is tested on every platform.
#pragma once

#include <cstdint>

// floor(counter * 1,000,000 / frequency), without forming that product: whole
// seconds and the remainder are scaled apart, so a counter of any size (a
// system that has run for years at several GHz) cannot overflow on the way.
// The remainder is below the frequency, so its product stays in range for
// every frequency up to 18 THz; above that (no real counter runs so fast) the
// remainder is divided by the whole ticks per microsecond instead, which is
// at most 1 us off and still never goes backwards. 0 for a frequency of 0.
inline uint64_t ticks_to_microseconds(uint64_t counter, uint64_t frequency)
{
    constexpr uint64_t US_PER_S = 1000000;
    if (frequency == 0)
        return 0;
    uint64_t seconds = counter / frequency;
    uint64_t remainder = counter % frequency;
    uint64_t fraction;
    if (frequency <= UINT64_MAX / US_PER_S) {
        fraction = remainder * US_PER_S / frequency;
    } else {
        fraction = remainder / (frequency / US_PER_S);
        if (fraction >= US_PER_S)
            fraction = US_PER_S - 1;
    }
    return seconds * US_PER_S + fraction;
}
