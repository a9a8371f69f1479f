// What both fuzz targets need to state their invariants.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>

// Set by each target: named in the report of a broken invariant.
extern const char *const FUZZ_TARGET_NAME;

[[noreturn]] inline void broken(const char *what, int line)
{
    std::fprintf(stderr, "%s invariant broken at line %d: %s\n", FUZZ_TARGET_NAME, line, what);
    std::abort();
}

// An invariant: when it does not hold the run stops and libFuzzer keeps the input.
#define CHECK(condition)                  \
    do {                                  \
        if (!(condition))                 \
            broken(#condition, __LINE__); \
    } while (0)

// The unsigned big-endian number of n bytes (n at most 4).
inline uint32_t big_endian(const uint8_t *p, unsigned n)
{
    uint32_t v = 0;
    for (unsigned i = 0; i < n; ++i)
        v = (v << 8) | p[i];
    return v;
}
