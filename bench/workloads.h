// The item lists the benchmarks use, and the frames a device sends back for
// them, built here by hand rather than with the library's code.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "olvadi.h"
#include "protocol/frame.h"
#include "transport/datagram.h"

// One read frame over UDP holds at most this many one-byte items (its request
// is 65,506 bytes), and a reply at most this many values of 1,000 bytes
// (65,010 bytes).
inline constexpr size_t UDP_READ_ITEMS_MAX = (UDP_IPV4_DATAGRAM_MAX - FRAME_OVERHEAD) / READ_ENTRY_SIZE;
inline constexpr size_t KILOBYTE_READ_ITEMS_MAX = 65;

// Items with buffers of their own for every value longer than 4 bytes.
struct workload {
    std::string name;
    std::vector<olvadi_value> items;
    std::vector<std::vector<uint8_t>> buffers;

    // The same ids and lengths, with zeroed values and buffers of its own.
    workload copy() const
    {
        workload w;
        w.name = name;
        w.items = items;
        w.buffers.reserve(buffers.size());
        size_t b = 0;
        for (olvadi_value &item : w.items) {
            if (item.length > 4) {
                w.buffers.emplace_back(item.length, 0);
                item.data = w.buffers[b++].data();
            } else {
                item.value = 0;
            }
        }
        return w;
    }

    bool same_values(const workload &other) const
    {
        if (items.size() != other.items.size())
            return false;
        for (size_t i = 0; i < items.size(); ++i) {
            const olvadi_value &a = items[i];
            const olvadi_value &b = other.items[i];
            if (a.id != b.id || a.length != b.length)
                return false;
            if (a.length > 4 ? std::memcmp(a.data, b.data, a.length) != 0 : a.value != b.value)
                return false;
        }
        return true;
    }
};

inline olvadi_value small_item(uint32_t id, uint16_t length, uint32_t value)
{
    olvadi_value v{};
    v.id = id;
    v.length = length;
    v.value = value;
    return v;
}

// Three values of 2, 4 and 1 bytes: a typical small poll.
inline workload small_items()
{
    workload w;
    w.name = "3_small";
    w.items = {small_item(0x10, 2, 0x1234), small_item(0x20, 4, 0xDEADBEEF), small_item(0x30, 1, 0x7F)};
    return w;
}

inline workload one_byte_items(size_t n)
{
    workload w;
    w.name = std::to_string(n) + "x1";
    for (size_t i = 0; i < n; ++i)
        w.items.push_back(small_item(static_cast<uint32_t>(0x1000 + i), 1, static_cast<uint32_t>(i & 0xFF)));
    return w;
}

inline workload kilobyte_items(size_t n)
{
    workload w;
    w.name = std::to_string(n) + "x1000";
    w.buffers.resize(n);
    for (size_t i = 0; i < n; ++i) {
        w.buffers[i].resize(1000);
        for (size_t b = 0; b < 1000; ++b)
            w.buffers[i][b] = static_cast<uint8_t>(i * 7 + b);
        olvadi_value v{};
        v.id = static_cast<uint32_t>(0x2000 + i);
        v.length = 1000;
        v.data = w.buffers[i].data();
        w.items.push_back(v);
    }
    return w;
}

inline size_t read_request_length(const workload &w)
{
    return FRAME_OVERHEAD + READ_ENTRY_SIZE * w.items.size();
}

inline size_t write_request_length(const workload &w)
{
    size_t n = FRAME_OVERHEAD;
    for (const olvadi_value &item : w.items)
        n += (WRITE_ENTRY_HEADER + item.length + 3u) & ~3u;
    return n;
}

inline std::vector<uint8_t> reply_frame(uint16_t command, uint8_t sequence, const std::vector<uint8_t> &payload)
{
    std::vector<uint8_t> f(FRAME_OVERHEAD + payload.size());
    f[0] = 0xF0;
    f[1] = 0x5A;
    f[2] = static_cast<uint8_t>(f.size() >> 8);
    f[3] = static_cast<uint8_t>(f.size());
    f[4] = static_cast<uint8_t>(command);
    f[5] = static_cast<uint8_t>((command >> 8) | REPLY_FLAG);
    f[6] = sequence;
    f[7] = 0;
    std::memcpy(f.data() + 8, payload.data(), payload.size());
    f[f.size() - 2] = 0xA5;
    f[f.size() - 1] = 0x0F;
    return f;
}

inline std::vector<uint8_t> timestamp_reply(uint8_t sequence, uint32_t first, uint32_t second)
{
    std::vector<uint8_t> p;
    for (uint32_t word : {first, second})
        for (int shift = 24; shift >= 0; shift -= 8)
            p.push_back(static_cast<uint8_t>(word >> shift));
    return reply_frame(CMD_TIMESTAMP_READ, sequence, p);
}

// The reply that carries every item's value, as the device would send it.
inline std::vector<uint8_t> read_reply(uint8_t sequence, const workload &w)
{
    std::vector<uint8_t> p;
    for (const olvadi_value &item : w.items) {
        if (item.length > 4) {
            const auto *d = static_cast<const uint8_t *>(item.data);
            p.insert(p.end(), d, d + item.length);
        } else {
            for (int i = item.length - 1; i >= 0; --i)
                p.push_back(static_cast<uint8_t>(item.value >> (8 * i)));
        }
    }
    return reply_frame(CMD_VALUES_READ, sequence, p);
}
