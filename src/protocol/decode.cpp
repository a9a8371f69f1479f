#include "decode.h"

#include <cstring>

#include "bytes.h"
#include "frame.h"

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

// The values of the items from `i` on that have LENGTH bytes, as long as the
// payload holds them, in one pass: no length is looked at twice. Returns
// the index of the first item not filled.
template <uint32_t LENGTH>
uint32_t store_run(const uint8_t **at, const uint8_t *end, olvadi_value *items, uint32_t i, uint32_t count)
{
    const uint8_t *p = *at;
    // A division by a constant: a multiplication, once per run.
    const auto room = LENGTH == 0 ? count : static_cast<uint32_t>(end - p) / (LENGTH == 0 ? 1 : LENGTH);
    const uint32_t stop = room < count - i ? i + room : count;
    for (; i < stop && items[i].length == LENGTH; ++i, p += LENGTH)
        items[i].value = get_value<LENGTH>(p);
    *at = p;
    return i;
}

// Decoding is specialised by length: values of 1 to 4 bytes, the common case
// in a poll of many, are one load each, in loops made for their length that
// run for as long as the length stays the same (one pass over the items, as
// the encoders make).
int32_t store_values(const uint8_t *payload, uint32_t size, olvadi_value *items, uint16_t count)
{
    const uint8_t *p = payload;
    const uint8_t *const end = payload + size;
    for (uint32_t i = 0; i < count;) {
        const uint32_t length = items[i].length;
        uint32_t next;
        switch (length) {
        case 0:
            next = store_run<0>(&p, end, items, i, count);
            break;
        case 1:
            next = store_run<1>(&p, end, items, i, count);
            break;
        case 2:
            next = store_run<2>(&p, end, items, i, count);
            break;
        case 3:
            next = store_run<3>(&p, end, items, i, count);
            break;
        case 4:
            next = store_run<4>(&p, end, items, i, count);
            break;
        default:
            if (length > static_cast<uint32_t>(end - p))
                return OLVADI_ERR_VALUES;
            std::memcpy(items[i].data, p, length);
            p += length;
            ++i;
            continue;
        }
        if (next == i)
            return OLVADI_ERR_VALUES; // the payload does not hold item i
        i = next;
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
    if (buffer[FRAME_SEQUENCE_AT] != expected_sequence)
        return OLVADI_ERR_SEQUENCE;
    if ((buffer[FRAME_COMMAND_HIGH_AT] & REPLY_FLAG) == 0)
        return OLVADI_ERR_NOT_REPLY;
    uint16_t command = static_cast<uint16_t>(((buffer[FRAME_COMMAND_HIGH_AT] & 0x3F) << 8) |
                                             buffer[FRAME_COMMAND_AT]);
    if (command != awaited_command)
        return OLVADI_ERR_COMMAND;

    const uint8_t *payload = buffer + FRAME_PAYLOAD_AT;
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
