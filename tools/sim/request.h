// How the simulator answers one request datagram. It reads the frame layout
// itself, byte by byte, rather than through the library's encoders and
// decoder, so that tests against it check the library independently.
//
// Every byte of a request is untrusted: each field is bounds-checked before it
// is read, and a request that is not well formed in every part is dropped
// whole (a malformed write stores nothing).
#pragma once

#include <cstdint>

#include "protocol/frame.h"
#include "transport/datagram.h"
#include "value_store.h"

// Why a request was dropped, in the order the checks run.
enum drop_reason {
    DROP_TOO_SHORT,       // fewer bytes than an empty frame
    DROP_BAD_MARKER,      // start or end marker wrong
    DROP_BAD_LENGTH,      // length field differs from the datagram's length
    DROP_REPLY_FLAG,      // bit 6 of byte 5 set: a reply, not a request
    DROP_UNKNOWN_COMMAND, // not one of the three commands (bit 7 of byte 5 set included)
    DROP_BAD_NO_REPLY,    // no_reply byte neither 0 nor 1
    DROP_BAD_PAYLOAD,     // payload not a whole number of well-formed entries
    DROP_REPLY_TOO_LARGE, // a read whose reply would not fit one UDP/IPv4 datagram
    DROP_REASON_COUNT
};

const char *drop_reason_name(drop_reason reason);

// A reply never exceeds one UDP/IPv4 datagram.
inline constexpr uint32_t REPLY_CAPACITY = UDP_IPV4_DATAGRAM_MAX;

struct request_outcome {
    bool dropped = false;
    drop_reason reason = DROP_REASON_COUNT; // when dropped
    uint16_t command = 0;                   // when not dropped
    bool reply = false;                     // a reply frame was written
    uint32_t reply_length = 0;
    uint32_t entries_stored = 0;
};

// Checks and carries out the request in `request[0, length)`: stores written
// values, and unless the request's no_reply byte is 1 writes the reply frame
// to `reply` (REPLY_CAPACITY bytes). Timestamp replies carry `uptime_us` as
// whole seconds and the microseconds within that second.
request_outcome answer_request(value_store *store, uint64_t uptime_us, const uint8_t *request, uint32_t length,
                               uint8_t *reply);
