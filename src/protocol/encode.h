// The request encoders. Each writes one complete frame into the handle's
// tx_buffer and reports its length; a frame that is built takes the handle's
// next sequence byte. The item encoders pack as many of the given items, in
// order, as fit a frame of at most `bound` bytes (for reads the expected reply
// too) and return how many; packing none leaves the sequence alone.
#pragma once

#include <cstdint>

#include "frame.h"
#include "olvadi.h"

void build_timestamp_request(olvadi_handle *handle, uint16_t *frame_length);

// What packing an item frame found: how many items went in, and whether one
// of them has a value longer than 4 bytes but no buffer (data null). The
// read packer goes on past such an item, the write packer stops at it (it
// has no bytes to copy); either way the exchange refuses the call.
struct frame_packing {
    uint16_t packed;
    bool missing_buffer;
};

// The item encoders' first half: the frame in tx_buffer, without taking a
// sequence byte, so that an exchange can pack its first frame, check what it
// packed on the way, and still refuse the call with nothing taken or sent.
frame_packing pack_read_request(const olvadi_value *items, uint16_t count, olvadi_handle *handle,
                                uint16_t *frame_length, uint32_t bound);
frame_packing pack_write_request(const olvadi_value *items, uint16_t count, uint8_t wait_for_reply,
                                 olvadi_handle *handle, uint16_t *frame_length, uint32_t bound);
// The second half: the frame in tx_buffer gets the handle's next sequence byte.
void take_sequence(olvadi_handle *handle);

uint16_t build_read_request(const olvadi_value *items, uint16_t count, olvadi_handle *handle, uint16_t *frame_length,
                            uint32_t bound = FRAME_MAX);

uint16_t build_write_request(const olvadi_value *items, uint16_t count, uint8_t wait_for_reply, olvadi_handle *handle,
                             uint16_t *frame_length, uint32_t bound = FRAME_MAX);

// Whether one item alone fits an empty frame of at most `bound` bytes. Inline:
// an exchange asks it of every item before it sends anything.
inline bool read_item_fits(const olvadi_value &item, uint32_t bound)
{
    return FRAME_OVERHEAD + READ_ENTRY_SIZE <= bound && FRAME_OVERHEAD + item.length <= bound;
}

// A write entry: id, length and value, padded to a multiple of 4 bytes.
inline uint32_t write_entry_size(const olvadi_value &item)
{
    return (WRITE_ENTRY_HEADER + item.length + 3u) & ~3u;
}

inline bool write_item_fits(const olvadi_value &item, uint32_t bound)
{
    return FRAME_OVERHEAD + write_entry_size(item) <= bound;
}
