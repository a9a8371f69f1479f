#include "decode.h"

#include <cstring>

#include "bytes.h"
#include "frame.h"

namespace {

int32_t store_values(const uint8_t *payload, uint32_t size, olvadi_value *items, uint16_t count)
{
    uint32_t offset = 0;
    for (uint16_t i = 0; i < count; ++i) {
        olvadi_value &item = items[i];
        if (offset + item.length > size)
            return OLVADI_ERR_VALUES;
        const uint8_t *p = payload + offset;
        if (item.length > 4) {
            std::memcpy(item.data, p, item.length);
        } else {
            uint32_t v = 0;
            for (uint16_t b = 0; b < item.length; ++b)
                v = (v << 8) | p[b];
            item.value = v;
        }
        offset += item.length;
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
