// Big-endian fields on the wire. No alignment or host byte order is assumed:
// fields go through memcpy, which compiles to one plain load or store, and
// are byte-swapped where the host is little-endian. A whole field in one
// access matters in the item loops, where byte-wise stores were several
// instructions per item and made the compiler reload the item after each
// one (a byte store may alias anything).
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

inline uint16_t big_endian16(uint16_t v)
{
    if constexpr (std::endian::native == std::endian::big)
        return v;
    return static_cast<uint16_t>((v << 8) | (v >> 8));
}

inline uint32_t big_endian32(uint32_t v)
{
    if constexpr (std::endian::native == std::endian::big)
        return v;
#if defined(__GNUC__)
    return __builtin_bswap32(v);
#else
    return (v << 24) | ((v & 0xFF00u) << 8) | ((v >> 8) & 0xFF00u) | (v >> 24);
#endif
}

inline uint64_t big_endian64(uint64_t v)
{
    if constexpr (std::endian::native == std::endian::big)
        return v;
#if defined(__GNUC__)
    return __builtin_bswap64(v);
#else
    return (static_cast<uint64_t>(big_endian32(static_cast<uint32_t>(v))) << 32) |
           big_endian32(static_cast<uint32_t>(v >> 32));
#endif
}

inline void put_be16(uint8_t *p, uint16_t v)
{
    v = big_endian16(v);
    std::memcpy(p, &v, sizeof v);
}

inline void put_be32(uint8_t *p, uint32_t v)
{
    v = big_endian32(v);
    std::memcpy(p, &v, sizeof v);
}

inline void put_be64(uint8_t *p, uint64_t v)
{
    v = big_endian64(v);
    std::memcpy(p, &v, sizeof v);
}

inline uint16_t get_be16(const uint8_t *p)
{
    uint16_t v;
    std::memcpy(&v, p, sizeof v);
    return big_endian16(v);
}

inline uint32_t get_be32(const uint8_t *p)
{
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return big_endian32(v);
}
