#include "encode.h"

#include <algorithm>
#include <cstring>

#include "handle.h"
#include "bytes.h"

// Every frame is built in the handle's tx_buffer and every reply taken into
// its rx_buffer.
static_assert(FRAME_MAX == HANDLE_BUFFER_SIZE, "the handle's buffers hold exactly the longest frame");

namespace {

void start_frame(uint8_t *frame, uint16_t command, uint8_t no_reply)
{
    put_be16(frame, FRAME_START);
    frame[FRAME_COMMAND_AT] = static_cast<uint8_t>(command);
    frame[FRAME_COMMAND_HIGH_AT] = static_cast<uint8_t>(command >> 8);
    frame[FRAME_NO_REPLY_AT] = no_reply;
}

void finish_frame(uint8_t *frame, uint32_t length, uint16_t *frame_length)
{
    // Entries are multiples of 4 after a 10-byte frame, so no request reaches
    // 65,536 and the length always fits its 16-bit field.
    put_be16(frame + FRAME_LENGTH_AT, static_cast<uint16_t>(length));
    put_be16(frame + length - 2, FRAME_END);
    *frame_length = static_cast<uint16_t>(length);
}

} // namespace

void take_sequence(olvadi_handle *handle)
{
    handle->tx_buffer[FRAME_SEQUENCE_AT] = handle->sequence;
    ++handle->sequence;
    if (handle->frames_built <= SEQUENCE_HISTORY)
        ++handle->frames_built;
}

void build_timestamp_request(olvadi_handle *handle, uint16_t *frame_length)
{
    uint8_t *frame = handle->tx_buffer;
    start_frame(frame, CMD_TIMESTAMP_READ, 0);
    finish_frame(frame, FRAME_OVERHEAD, frame_length);
    take_sequence(handle);
}

namespace {

// The read entries of the items from `i` on that have LENGTH (0 to 4) bytes,
// for as long as the request (up to item `limit`) and the reply (`reply_room`
// more bytes) have room: id, length and two zero bytes, one store each, in
// one pass over the items. Returns the index of the first item not packed.
template <uint32_t LENGTH>
uint32_t put_read_run(uint8_t **at, const olvadi_value *items, uint32_t i, uint32_t limit, uint32_t reply_room)
{
    // A division by a constant, once per run.
    const uint32_t room = LENGTH == 0 ? limit : reply_room / (LENGTH == 0 ? 1 : LENGTH);
    const uint32_t stop = room < limit - i ? i + room : limit;
    constexpr uint64_t length_field = static_cast<uint64_t>(LENGTH) << 16;
    uint8_t *entry = *at;
    for (; i < stop && items[i].length == LENGTH; ++i, entry += READ_ENTRY_SIZE)
        put_be64(entry, (static_cast<uint64_t>(items[i].id) << 32) | length_field);
    *at = entry;
    return i;
}

// The write entries of the items from `i` on that have LENGTH (0 to 4)
// bytes, for as long as there is room before `entries_end`: id, length, the
// value's low LENGTH bytes most significant first, padding to 8 bytes
// (LENGTH up to 2) or 12 (3 and 4). The value bytes sit at the top of a
// word: its first two complete the 8-byte head of the entry, the other two
// and the padding make the second word of a 12-byte entry.
template <uint32_t LENGTH>
uint32_t put_write_run(uint8_t **at, const uint8_t *entries_end, const olvadi_value *items, uint32_t i,
                       uint32_t count)
{
    constexpr uint32_t SIZE = (WRITE_ENTRY_HEADER + LENGTH + 3u) & ~3u;
    auto put = [](uint8_t *e, const olvadi_value &item) {
        const uint32_t bytes = LENGTH == 0 ? 0 : item.value << ((32 - 8 * LENGTH) & 31);
        put_be64(e, (static_cast<uint64_t>(item.id) << 32) | (LENGTH << 16) | (bytes >> 16));
        if constexpr (SIZE > 8)
            put_be32(e + 8, bytes << 16);
    };
    uint8_t *entry = *at;
    const uint32_t room = static_cast<uint32_t>(entries_end - entry) / SIZE;
    const uint32_t stop = room < count - i ? i + room : count;
    // Two entries a turn: the loop's own tests were as much work as an entry.
    for (; i + 1 < stop && items[i].length == LENGTH && items[i + 1].length == LENGTH; i += 2, entry += 2 * SIZE) {
        put(entry, items[i]);
        put(entry + SIZE, items[i + 1]);
    }
    for (; i < stop && items[i].length == LENGTH; ++i, entry += SIZE)
        put(entry, items[i]);
    *at = entry;
    return i;
}

// The entry of a value longer than 4 bytes, copied from its buffer; false
// when it has none.
bool put_long_entry(uint8_t *entry, const olvadi_value &item, uint32_t size)
{
    if (item.data == nullptr)
        return false;
    put_be64(entry, (static_cast<uint64_t>(item.id) << 32) | (static_cast<uint64_t>(item.length) << 16));
    std::memcpy(entry + WRITE_ENTRY_HEADER, item.data, item.length);
    std::memset(entry + WRITE_ENTRY_HEADER + item.length, 0, size - WRITE_ENTRY_HEADER - item.length);
    return true;
}

} // namespace

// Both packers go through the items in runs of one length: a host polling a
// process image asks for thousands of values of 1, 2 or 4 bytes, mostly of
// one length after another, and a loop made for one length does no per-item
// work on the length beyond comparing it (no room counted item by item, no
// byte loop). One pass over the items, not one to find a run and another to
// pack it: when they are not in the cache, the second pass cost more than
// all the work it saved.
frame_packing pack_read_request(const olvadi_value *items, uint16_t count, olvadi_handle *handle,
                                uint16_t *frame_length, uint32_t bound)
{
    uint8_t *frame = handle->tx_buffer;
    start_frame(frame, CMD_VALUES_READ, 0);
    // Every entry is 8 bytes, so the request's room is known before the
    // loop; only the reply's has to be counted, once per run.
    const uint32_t room = bound >= FRAME_OVERHEAD ? (bound - FRAME_OVERHEAD) / READ_ENTRY_SIZE : 0;
    const uint32_t limit = std::min<uint32_t>(count, room);
    // 32-bit totals: at most 65,535 items of 65,535 bytes cannot wrap them.
    uint32_t reply = FRAME_OVERHEAD;
    bool missing_buffer = false;
    uint8_t *entry = frame + FRAME_PAYLOAD_AT;
    uint32_t packed = 0;
    while (packed < limit) {
        const uint32_t length = items[packed].length;
        const uint32_t reply_room = bound - reply;
        if (length > 4 || packed + 1 == limit || items[packed + 1].length != length) {
            // A value longer than 4 bytes, which needs its buffer too, or a
            // lone item of its length, as in a short list of mixed lengths
            // (none of a run's set-up): one by one.
            if (length > reply_room)
                break;
            put_be64(entry, (static_cast<uint64_t>(items[packed].id) << 32) | (static_cast<uint64_t>(length) << 16));
            entry += READ_ENTRY_SIZE;
            missing_buffer = missing_buffer || (length > 4 && items[packed].data == nullptr);
            reply += length;
            ++packed;
            continue;
        }
        uint32_t next = packed;
        switch (length) {
        case 0:
            next = put_read_run<0>(&entry, items, packed, limit, reply_room);
            break;
        case 1:
            next = put_read_run<1>(&entry, items, packed, limit, reply_room);
            break;
        case 2:
            next = put_read_run<2>(&entry, items, packed, limit, reply_room);
            break;
        case 3:
            next = put_read_run<3>(&entry, items, packed, limit, reply_room);
            break;
        default:
            next = put_read_run<4>(&entry, items, packed, limit, reply_room);
            break;
        }
        if (next == packed)
            break; // the next item does not fit
        reply += (next - packed) * length;
        packed = next;
    }
    finish_frame(frame, FRAME_OVERHEAD + packed * READ_ENTRY_SIZE, frame_length);
    return frame_packing{static_cast<uint16_t>(packed), missing_buffer};
}

frame_packing pack_write_request(const olvadi_value *items, uint16_t count, uint8_t wait_for_reply,
                                 olvadi_handle *handle, uint16_t *frame_length, uint32_t bound)
{
    uint8_t *frame = handle->tx_buffer;
    start_frame(frame, CMD_VALUES_WRITE, wait_for_reply == 0 ? 1 : 0);
    // Entries go from the payload's start up to where the end marker of a
    // frame of `bound` bytes would begin.
    uint8_t *entry = frame + FRAME_PAYLOAD_AT;
    const uint8_t *const entries_end = entry + (bound >= FRAME_OVERHEAD ? bound - FRAME_OVERHEAD : 0);
    uint32_t packed = 0;
    bool missing_buffer = false;
    while (packed < count) {
        const uint32_t length = items[packed].length;
        uint32_t next = packed;
        switch (length) {
        case 0:
            next = put_write_run<0>(&entry, entries_end, items, packed, count);
            break;
        case 1:
            next = put_write_run<1>(&entry, entries_end, items, packed, count);
            break;
        case 2:
            next = put_write_run<2>(&entry, entries_end, items, packed, count);
            break;
        case 3:
            next = put_write_run<3>(&entry, entries_end, items, packed, count);
            break;
        case 4:
            next = put_write_run<4>(&entry, entries_end, items, packed, count);
            break;
        default: {
            const uint32_t size = (WRITE_ENTRY_HEADER + length + 3u) & ~3u;
            if (size > static_cast<uint32_t>(entries_end - entry))
                break;
            if (!put_long_entry(entry, items[packed], size)) {
                missing_buffer = true;
                break;
            }
            entry += size;
            next = packed + 1;
            break;
        }
        }
        if (next == packed)
            break; // the next item does not fit, or has no buffer
        packed = next;
    }
    finish_frame(frame, static_cast<uint32_t>(entry + 2 - frame), frame_length);
    return frame_packing{static_cast<uint16_t>(packed), missing_buffer};
}

uint16_t build_read_request(const olvadi_value *items, uint16_t count, olvadi_handle *handle, uint16_t *frame_length,
                            uint32_t bound)
{
    frame_packing p = pack_read_request(items, count, handle, frame_length, bound);
    if (p.packed > 0)
        take_sequence(handle);
    return p.packed;
}

uint16_t build_write_request(const olvadi_value *items, uint16_t count, uint8_t wait_for_reply, olvadi_handle *handle,
                             uint16_t *frame_length, uint32_t bound)
{
    frame_packing p = pack_write_request(items, count, wait_for_reply, handle, frame_length, bound);
    if (p.packed > 0)
        take_sequence(handle);
    return p.packed;
}
