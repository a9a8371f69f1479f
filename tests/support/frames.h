// Building frames by hand in tests, independently of the library's encoders.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

using bytes = std::vector<uint8_t>;

// A complete frame: markers, a length field equal to its size, the command
// low byte first with `flags` or-ed into the high byte, and the payload.
inline bytes make_frame(uint16_t command, uint8_t flags, uint8_t sequence, uint8_t no_reply, const bytes &payload)
{
    bytes f(payload.size() + 10);
    f[0] = 0xF0;
    f[1] = 0x5A;
    f[2] = static_cast<uint8_t>(f.size() >> 8);
    f[3] = static_cast<uint8_t>(f.size());
    f[4] = static_cast<uint8_t>(command);
    f[5] = static_cast<uint8_t>((command >> 8) | flags);
    f[6] = sequence;
    f[7] = no_reply;
    for (size_t i = 0; i < payload.size(); ++i)
        f[8 + i] = payload[i];
    f[f.size() - 2] = 0xA5;
    f[f.size() - 1] = 0x0F;
    return f;
}

// A reply as a device sends it.
inline bytes make_reply(uint16_t command, uint8_t sequence, const bytes &payload)
{
    return make_frame(command, 0x40, sequence, 0, payload);
}
