#include "encode.h"

#include <cstring>

#include "handle.h"
#include "bytes.h"

namespace {

// The value bytes of an item as they go on the wire.
void put_value(uint8_t *p, const olvadi_value &item)
{
    if (item.length > 4) {
        std::memcpy(p, item.data, item.length);
        return;
    }
    for (uint16_t i = 0; i < item.length; ++i)
        p[i] = static_cast<uint8_t>(item.value >> (8 * (item.length - 1 - i)));
}

void start_frame(uint8_t *frame, uint16_t command, uint8_t no_reply)
{
    put_be16(frame, FRAME_START);
    frame[4] = static_cast<uint8_t>(command);
    frame[5] = static_cast<uint8_t>(command >> 8);
    frame[7] = no_reply;
}

void finish_frame(uint8_t *frame, uint32_t length, uint16_t *frame_length)
{
    // Entries are multiples of 4 after a 10-byte frame, so no request reaches
    // 65,536 and the length always fits its 16-bit field.
    put_be16(frame + 2, static_cast<uint16_t>(length));
    put_be16(frame + length - 2, FRAME_END);
    *frame_length = static_cast<uint16_t>(length);
}

void take_sequence(olvadi_handle *handle)
{
    handle->tx_buffer[6] = handle->sequence;
    ++handle->sequence;
    if (handle->frames_built <= SEQUENCE_HISTORY)
        ++handle->frames_built;
}

} // namespace

void build_timestamp_request(olvadi_handle *handle, uint16_t *frame_length)
{
    uint8_t *frame = handle->tx_buffer;
    start_frame(frame, CMD_TIMESTAMP_READ, 0);
    finish_frame(frame, FRAME_OVERHEAD, frame_length);
    take_sequence(handle);
}

uint16_t build_read_request(const olvadi_value *items, uint16_t count, olvadi_handle *handle,
                            uint16_t *frame_length, uint32_t bound)
{
    uint8_t *frame = handle->tx_buffer;
    start_frame(frame, CMD_VALUES_READ, 0);
    // 32-bit totals: at most 65,535 items of 65,535 bytes cannot wrap them.
    uint32_t request = FRAME_OVERHEAD;
    uint32_t reply = FRAME_OVERHEAD;
    uint16_t packed = 0;
    while (packed < count) {
        const olvadi_value &item = items[packed];
        if (request + READ_ENTRY_SIZE > bound || reply + item.length > bound)
            break;
        uint8_t *entry = frame + request - 2;
        put_be32(entry, item.id);
        put_be16(entry + 4, item.length);
        put_be16(entry + 6, 0);
        request += READ_ENTRY_SIZE;
        reply += item.length;
        ++packed;
    }
    finish_frame(frame, request, frame_length);
    if (packed > 0)
        take_sequence(handle);
    return packed;
}

uint16_t build_write_request(const olvadi_value *items, uint16_t count, uint8_t wait_for_reply,
                             olvadi_handle *handle, uint16_t *frame_length, uint32_t bound)
{
    uint8_t *frame = handle->tx_buffer;
    start_frame(frame, CMD_VALUES_WRITE, wait_for_reply == 0 ? 1 : 0);
    uint32_t request = FRAME_OVERHEAD;
    uint16_t packed = 0;
    while (packed < count) {
        const olvadi_value &item = items[packed];
        uint32_t size = write_entry_size(item);
        if (request + size > bound)
            break;
        uint8_t *entry = frame + request - 2;
        put_be32(entry, item.id);
        put_be16(entry + 4, item.length);
        put_value(entry + WRITE_ENTRY_HEADER, item);
        std::memset(entry + WRITE_ENTRY_HEADER + item.length, 0, size - WRITE_ENTRY_HEADER - item.length);
        request += size;
        ++packed;
    }
    finish_frame(frame, request, frame_length);
    if (packed > 0)
        take_sequence(handle);
    return packed;
}
