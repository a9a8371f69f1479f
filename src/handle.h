// The connection handle: one heap block holding everything an exchange
// needs, so that exchanges allocate nothing.
#pragma once

#include <cstdint>

#include "olvadi.h"

// The handle only points at its transport's table; the layers that call
// through it include transport/transport.h themselves.
struct olvadi_transport;

inline constexpr uint32_t OLVADI_HANDLE_MARKER = 0xAFFEDEAD;

// The size of each of the handle's two buffers: the longest frame that the
// protocol builds or takes, and so the most a transport may carry in one
// (protocol/encode.cpp checks that the two agree).
inline constexpr uint32_t HANDLE_BUFFER_SIZE = 65536;

// How many of a handle's previous frames a reply may belong to and still be
// recognised as stale rather than foreign.
inline constexpr uint8_t SEQUENCE_HISTORY = 127;

struct olvadi_handle {
    uint32_t marker; // OLVADI_HANDLE_MARKER while valid, 0 otherwise
    // The buffers start on cache-line boundaries: packed right after the
    // marker they would straddle lines and slow large exchanges.
    alignas(64) uint8_t rx_buffer[HANDLE_BUFFER_SIZE];
    alignas(64) uint8_t tx_buffer[HANDLE_BUFFER_SIZE];
    uint8_t sequence;       // sequence byte of the next request frame; a new handle starts at a random one
    uint8_t frames_built;   // frames built so far, up to SEQUENCE_HISTORY + 1
    uint32_t rx_timeout_us; // reply timeout, 0 meaning no limit; written by the transport's open only
    // The monotonic time by which the awaited reply must have come, or 0
    // before the first receive for it: that receive sets it from the clock
    // reading it starts with, each later one for the same reply (after a
    // stale one) waits only until then, and the exchange clears it once the
    // reply is in.
    uint64_t rx_deadline_us;
    const olvadi_transport *transport;
    void *transport_ctx;
};

// Every handle is a block allocated at its type's alignment, so a pointer
// that is not a multiple of it can never be one. It is tested before anything
// is read through the pointer: reading the marker of a misaligned block would
// itself be undefined.
inline bool may_be_handle(const olvadi_handle *handle)
{
    return reinterpret_cast<uintptr_t>(handle) % alignof(olvadi_handle) == 0;
}
