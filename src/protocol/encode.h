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

uint16_t build_read_request(const olvadi_value *items, uint16_t count, olvadi_handle *handle,
                            uint16_t *frame_length, uint32_t bound = FRAME_MAX);

uint16_t build_write_request(const olvadi_value *items, uint16_t count, uint8_t wait_for_reply,
                             olvadi_handle *handle, uint16_t *frame_length, uint32_t bound = FRAME_MAX);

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
