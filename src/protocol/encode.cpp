#include "encode.h"

#include <algorithm>
#include <cstring>

#include "api/handle.h"
#include "bytes.h"
#include "item_runs.h"

namespace {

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

} // namespace

void take_sequence(olvadi_handle *handle)
{
    handle->tx_buffer[6] = handle->sequence;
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

frame_packing pack_read_request(const olvadi_value *items, uint16_t count, olvadi_handle *handle,
                                uint16_t *frame_length, uint32_t bound)
{
    uint8_t *frame = handle->tx_buffer;
    start_frame(frame, CMD_VALUES_READ, 0);
    // Every entry is 8 bytes, so the request's room is known before the
    // loop; only the reply's has to be counted, once per run.
    const uint32_t room = bound >= FRAME_OVERHEAD ? (bound - FRAME_OVERHEAD) / READ_ENTRY_SIZE : 0;
    const uint32_t limit = std::min<uint32_t>(count, room);
    uint32_t reply = FRAME_OVERHEAD;
    bool missing_buffer = false;
    uint8_t *entry = frame + 8;
    uint32_t packed = 0;
    while (packed < limit) {
        const olvadi_value *run = items + packed;
        const uint32_t length = run[0].length;
        const uint32_t n = same_length_run(run, limit - packed);
        if (n == 1) {
            // A lone item, as in a short list of mixed lengths: none of the
            // run's set-up.
            if (length > bound - reply)
                break;
            put_be64(entry, (static_cast<uint64_t>(run[0].id) << 32) | (static_cast<uint64_t>(length) << 16));
            entry += READ_ENTRY_SIZE;
            missing_buffer = missing_buffer || (length > 4 && run[0].data == nullptr);
            reply += length;
            ++packed;
            continue;
        }
        // 64 bits: 65,535 items of 65,535 bytes would wrap 32.
        const uint64_t wanted = static_cast<uint64_t>(n) * length;
        const uint32_t fit = wanted <= bound - reply ? n : (bound - reply) / length;
        // id, length and two zero bytes: one store per entry.
        const uint64_t length_field = static_cast<uint64_t>(length) << 16;
        for (uint32_t i = 0; i < fit; ++i, entry += READ_ENTRY_SIZE)
            put_be64(entry, (static_cast<uint64_t>(run[i].id) << 32) | length_field);
        if (length > 4) {
            for (uint32_t i = 0; i < fit; ++i)
                missing_buffer = missing_buffer || run[i].data == nullptr;
        }
        packed += fit;
        reply += fit * length;
        if (fit < n)
            break;
    }
    finish_frame(frame, FRAME_OVERHEAD + packed * READ_ENTRY_SIZE, frame_length);
    return frame_packing{static_cast<uint16_t>(packed), missing_buffer};
}

namespace {

// Entries of `n` values of LENGTH (0 to 4) bytes: id, length, the value's
// low LENGTH bytes most significant first, padding to 8 bytes (LENGTH up to
// 2) or 12 (3 and 4). The value bytes sit at the top of a word: its first two
// complete the 8-byte head of the entry, the other two and the padding make
// the second word of a 12-byte entry. Returns where the next entry goes.
template <uint32_t LENGTH>
uint8_t *put_short_entries(uint8_t *entry, const olvadi_value *items, uint32_t n)
{
    constexpr uint32_t SIZE = (WRITE_ENTRY_HEADER + LENGTH + 3u) & ~3u;
    for (uint32_t i = 0; i < n; ++i, entry += SIZE) {
        const uint32_t bytes = LENGTH == 0 ? 0 : items[i].value << ((32 - 8 * LENGTH) & 31);
        put_be64(entry, (static_cast<uint64_t>(items[i].id) << 32) | (LENGTH << 16) | (bytes >> 16));
        if constexpr (SIZE > 8)
            put_be32(entry + 8, bytes << 16);
    }
    return entry;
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

frame_packing pack_write_request(const olvadi_value *items, uint16_t count, uint8_t wait_for_reply,
                                 olvadi_handle *handle, uint16_t *frame_length, uint32_t bound)
{
    uint8_t *frame = handle->tx_buffer;
    start_frame(frame, CMD_VALUES_WRITE, wait_for_reply == 0 ? 1 : 0);
    // Entries go from byte 8 up to where the end marker of a frame of
    // `bound` bytes would begin.
    uint8_t *entry = frame + 8;
    uint8_t *const entries_end = entry + (bound >= FRAME_OVERHEAD ? bound - FRAME_OVERHEAD : 0);
    uint32_t packed = 0;
    bool missing_buffer = false;
    while (packed < count) {
        const olvadi_value *run = items + packed;
        const uint32_t length = run[0].length;
        const uint32_t size = (WRITE_ENTRY_HEADER + length + 3u) & ~3u;
        const auto room = static_cast<uint32_t>(entries_end - entry);
        if (length > 4) {
            if (size > room)
                break;
            if (!put_long_entry(entry, run[0], size)) {
                missing_buffer = true;
                break;
            }
            entry += size;
            ++packed;
            continue;
        }
        const uint32_t n = same_length_run(run, count - packed);
        const uint32_t fit = n * size <= room ? n : room / size;
        switch (length) {
        case 0: entry = put_short_entries<0>(entry, run, fit); break;
        case 1: entry = put_short_entries<1>(entry, run, fit); break;
        case 2: entry = put_short_entries<2>(entry, run, fit); break;
        case 3: entry = put_short_entries<3>(entry, run, fit); break;
        default: entry = put_short_entries<4>(entry, run, fit); break;
        }
        packed += fit;
        if (fit < n)
            break;
    }
    finish_frame(frame, static_cast<uint32_t>(entry + 2 - frame), frame_length);
    return frame_packing{static_cast<uint16_t>(packed), missing_buffer};
}

uint16_t build_read_request(const olvadi_value *items, uint16_t count, olvadi_handle *handle,
                            uint16_t *frame_length, uint32_t bound)
{
    frame_packing p = pack_read_request(items, count, handle, frame_length, bound);
    if (p.packed > 0)
        take_sequence(handle);
    return p.packed;
}

uint16_t build_write_request(const olvadi_value *items, uint16_t count, uint8_t wait_for_reply,
                             olvadi_handle *handle, uint16_t *frame_length, uint32_t bound)
{
    frame_packing p = pack_write_request(items, count, wait_for_reply, handle, frame_length, bound);
    if (p.packed > 0)
        take_sequence(handle);
    return p.packed;
}
