#include "decode.h"

#include <cstring>

#include "bytes.h"
#include "frame.h"
#include "item_runs.h"

namespace {

// A value of 1 to 4 bytes, zero-extended.
template <uint32_t LENGTH>
uint32_t get_value(const uint8_t *p)
{
    if constexpr (LENGTH == 0)
        return 0;
    else if constexpr (LENGTH == 1)
        return p[0];
    else if constexpr (LENGTH == 2)
        return get_be16(p);
    else if constexpr (LENGTH == 3)
        // Read as four bytes: the end marker follows the payload, so the
        // fourth is always inside the datagram.
        return get_be32(p) >> 8;
    else
        return get_be32(p);
}

// `n` items of LENGTH bytes each, whose values all lie in the payload.
template <uint32_t LENGTH>
void store_run(const uint8_t *p, olvadi_value *items, uint32_t n)
{
    for (uint32_t i = 0; i < n; ++i, p += LENGTH)
        items[i].value = get_value<LENGTH>(p);
}

// Decoding is specialised by length, run by run: values of 1 to 4 bytes,
// the common case in a poll of many, are one load each with the room
// checked once per run.
int32_t store_values(const uint8_t *payload, uint32_t size, olvadi_value *items, uint16_t count)
{
    const uint8_t *p = payload;
    uint32_t left = size;
    for (uint32_t i = 0; i < count;) {
        olvadi_value *run_items = items + i;
        const uint32_t length = run_items[0].length;
        if (length > 4) {
            if (length > left)
                return OLVADI_ERR_VALUES;
            std::memcpy(run_items[0].data, p, length);
            p += length;
            left -= length;
            ++i;
            continue;
        }
        const uint32_t run = same_length_run(run_items, count - i);
        // A reply that runs short fills the items whose values are all there.
        const uint32_t fit = run * length <= left ? run : left / length;
        switch (length) {
        case 0: store_run<0>(p, run_items, fit); break;
        case 1: store_run<1>(p, run_items, fit); break;
        case 2: store_run<2>(p, run_items, fit); break;
        case 3: store_run<3>(p, run_items, fit); break;
        default: store_run<4>(p, run_items, fit); break;
        }
        if (fit < run)
            return OLVADI_ERR_VALUES;
        p += run * length;
        left -= run * length;
        i += run;
    }
    return OLVADI_OK;
}

} // namespace

int32_t parse_reply(const uint8_t *buffer, uint32_t length, uint8_t expected_sequence, uint16_t awaited_command,
                    void *out, uint16_t count)
{
    if (buffer == nullptr || length == 0)
        return OLVADI_ERR_ARGUMENT;
    if (length < FRAME_OVERHEAD)
        return OLVADI_ERR_FRAME;
    if (get_be16(buffer) != FRAME_START || get_be16(buffer + length - 2) != FRAME_END)
        return OLVADI_ERR_FRAME;
    if (buffer[6] != expected_sequence)
        return OLVADI_ERR_SEQUENCE;
    if ((buffer[5] & REPLY_FLAG) == 0)
        return OLVADI_ERR_NOT_REPLY;
    uint16_t command = static_cast<uint16_t>(((buffer[5] & 0x3F) << 8) | buffer[4]);
    if (command != awaited_command)
        return OLVADI_ERR_COMMAND;

    const uint8_t *payload = buffer + 8;
    uint32_t size = length - FRAME_OVERHEAD;
    switch (command) {
    case CMD_TIMESTAMP_READ: {
        if (size != 8)
            return OLVADI_ERR_GENERAL;
        auto *pair = static_cast<uint32_t *>(out);
        pair[0] = get_be32(payload);
        pair[1] = get_be32(payload + 4);
        return OLVADI_OK;
    }
    case CMD_VALUES_READ:
        return store_values(payload, size, static_cast<olvadi_value *>(out), count);
    default:
        // A write acknowledgement's payload says nothing the caller needs.
        return OLVADI_OK;
    }
}
