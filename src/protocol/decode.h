// Validating a received datagram as the reply to the request just sent.
#pragma once

#include <cstdint>

#include "olvadi.h"

// Checks, in order: a datagram at all (1), at least a bare frame with both
// markers (8), the sequence byte (11), the reply flag (12), the command (9);
// then stores what the command carries: for CMD_TIMESTAMP_READ the two words
// into out[0] and out[1] of a uint32_t pair (13 unless exactly 8 payload
// bytes), for CMD_VALUES_READ the values into the `count` items at `out` (10
// when the payload runs short; items before the first unfilled one keep their
// new values). Nothing is written before the checks pass. The frame's own
// length field is not trusted: the datagram's length is what counts.
int32_t parse_reply(const uint8_t *buffer, uint32_t length, uint8_t expected_sequence, uint16_t awaited_command,
                    void *out, uint16_t count);
