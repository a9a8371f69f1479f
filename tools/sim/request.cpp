/*
 * Turns one request datagram into an outcome and, when a reply is wanted, a reply frame in the
 * caller's buffer. answer_request checks the fixed fields first, then the payload, and only then
 * touches the value store, under its lock. Each failed check leaves through dropped(), so a
 * dropped request has neither read nor stored a value. Reply payloads are written at reply + 8
 * before finish_reply puts the header and end marker around them. The loops that carry out a
 * payload rely on offsets the checks have proved, so an entry's layout must change in both.
 */
#include "request.h"

#include <cstring>

namespace {

uint16_t get_be16(const uint8_t *p)
{
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

uint32_t get_be32(const uint8_t *p)
{
    // The cast comes before the shift because p[0] alone would promote to a signed int, and a byte
    // of 0x80 or more shifted by 24 would reach its sign bit.
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

void put_be16(uint8_t *p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

void put_be32(uint8_t *p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

request_outcome dropped(drop_reason reason)
{
    request_outcome o;
    o.dropped = true;
    o.reason = reason;
    return o;
}

// The entry size of a write entry of `value_length` bytes: 6 + length rounded
// up to a multiple of 4.
uint32_t write_entry_size(uint32_t value_length)
{
    // A 2-byte value gives (6 + 2 + 3) & ~3 = 8, a 3-byte value 12, and an empty value still takes
    // 8.
    return (WRITE_ENTRY_HEADER + value_length + 3) & ~3u;
}

// True when the payload is a whole number of well-formed write entries: each
// one complete, its padding zero.
bool write_payload_well_formed(const uint8_t *payload, uint32_t size)
{
    uint32_t at = 0;
    while (at < size) {
        // The length field sits in bytes 4 and 5 of the entry, so a whole entry header must remain
        // before it is read.
        if (size - at < WRITE_ENTRY_HEADER)
            return false;
        uint32_t value_length = get_be16(payload + at + 4);
        uint32_t entry = write_entry_size(value_length);
        // Compared with what remains rather than as at + entry, so the sum cannot wrap and at
        // never passes size.
        if (entry > size - at)
            return false;
        for (uint32_t i = WRITE_ENTRY_HEADER + value_length; i < entry; ++i)
            if (payload[at + i] != 0)
                return false;
        at += entry;
    }
    // An empty payload gets here too: a write of no entries is well formed and is still answered.
    return true;
}

bool read_payload_well_formed(const uint8_t *payload, uint32_t size, uint64_t *reply_payload)
{
    if (size % READ_ENTRY_SIZE != 0)
        return false;
    uint64_t total = 0;
    for (uint32_t at = 0; at < size; at += READ_ENTRY_SIZE) {
        if (payload[at + 6] != 0 || payload[at + 7] != 0)
            return false;
        // Only the sum is taken here; whether it fits a reply is the caller's check, and it
        // matters only when a reply is wanted.
        total += get_be16(payload + at + 4);
    }
    *reply_payload = total;
    return true;
}

// The reply's header and end marker around a payload already in place at
// reply + 8. The command bytes are the request's with the reply flag set.
uint32_t finish_reply(const uint8_t *request, uint8_t *reply, uint32_t payload_size)
{
    uint32_t length = FRAME_OVERHEAD + payload_size;
    put_be16(reply, FRAME_START);
    // The field has 16 bits, so callers must keep the whole frame within REPLY_CAPACITY.
    put_be16(reply + 2, length);
    reply[4] = request[4];
    reply[5] = static_cast<uint8_t>(request[5] | REPLY_FLAG);
    reply[6] = request[6];
    reply[7] = 0;
    put_be16(reply + length - 2, FRAME_END);
    return length;
}

} // namespace

const char *drop_reason_name(drop_reason reason)
{
    switch (reason) {
    case DROP_TOO_SHORT:
        return "too_short";
    case DROP_BAD_MARKER:
        return "bad_marker";
    case DROP_BAD_LENGTH:
        return "bad_length";
    case DROP_REPLY_FLAG:
        return "reply_flag";
    case DROP_UNKNOWN_COMMAND:
        return "unknown_command";
    case DROP_BAD_NO_REPLY:
        return "bad_no_reply";
    case DROP_BAD_PAYLOAD:
        return "bad_payload";
    case DROP_REPLY_TOO_LARGE:
        return "reply_too_large";
    case DROP_REASON_COUNT:
        break;
    }
    return "unknown";
}

request_outcome answer_request(value_store *store, uint64_t uptime_us, const uint8_t *request, uint32_t length,
                               uint8_t *reply)
{
    // Must come first: the checks below read bytes 0 to 7 and the last two without looking at the
    // length again.
    if (length < FRAME_OVERHEAD)
        return dropped(DROP_TOO_SHORT);
    if (get_be16(request) != FRAME_START || get_be16(request + length - 2) != FRAME_END)
        return dropped(DROP_BAD_MARKER);
    if (get_be16(request + 2) != length)
        return dropped(DROP_BAD_LENGTH);
    // Tested before the command is put together, since the flag is part of its high byte and would
    // otherwise be counted as an unknown command.
    if (request[5] & REPLY_FLAG)
        return dropped(DROP_REPLY_FLAG);
    // The command travels low byte first.
    uint16_t command = static_cast<uint16_t>(request[4] | (request[5] << 8));
    if (command != CMD_TIMESTAMP_READ && command != CMD_VALUES_READ && command != CMD_VALUES_WRITE)
        return dropped(DROP_UNKNOWN_COMMAND);
    if (request[7] > 1)
        return dropped(DROP_BAD_NO_REPLY);
    bool wants_reply = request[7] == 0;

    const uint8_t *payload = request + 8;
    uint32_t payload_size = length - FRAME_OVERHEAD;
    uint8_t *reply_payload = reply + 8;

    request_outcome o;
    o.command = command;

    if (command == CMD_TIMESTAMP_READ) {
        if (payload_size != 0)
            return dropped(DROP_BAD_PAYLOAD);
        if (wants_reply) {
            // An uptime of 2,500,000 microseconds goes out as 2 and 500000.
            put_be32(reply_payload, static_cast<uint32_t>(uptime_us / 1000000));
            put_be32(reply_payload + 4, static_cast<uint32_t>(uptime_us % 1000000));
            o.reply = true;
            o.reply_length = finish_reply(request, reply, 8);
        }
        return o;
    }

    if (command == CMD_VALUES_READ) {
        uint64_t values_size = 0;
        if (!read_payload_well_formed(payload, payload_size, &values_size))
            return dropped(DROP_BAD_PAYLOAD);
        if (!wants_reply)
            return o; // reading changes nothing; there is nobody to tell
        if (FRAME_OVERHEAD + values_size > REPLY_CAPACITY)
            return dropped(DROP_REPLY_TOO_LARGE);
        // Held across all entries, so one reply cannot mix values from before and after a write.
        std::lock_guard<std::mutex> held(store->lock);
        uint32_t out = 0;
        for (uint32_t at = 0; at < payload_size; at += READ_ENTRY_SIZE) {
            uint32_t value_length = get_be16(payload + at + 4);
            store_read_fitted(store, get_be32(payload + at), reply_payload + out, value_length);
            // Values lie back to back with no ids or lengths, so the client splits the reply by
            // the lengths it asked for.
            out += value_length;
        }
        o.reply = true;
        o.reply_length = finish_reply(request, reply, out);
        return o;
    }

    // CMD_VALUES_WRITE: checked whole before anything is stored.
    if (!write_payload_well_formed(payload, payload_size))
        return dropped(DROP_BAD_PAYLOAD);
    {
        std::lock_guard<std::mutex> held(store->lock);
        for (uint32_t at = 0; at < payload_size;) {
            uint32_t value_length = get_be16(payload + at + 4);
            store_put(store, get_be32(payload + at), payload + at + WRITE_ENTRY_HEADER, value_length);
            // Counts entries, not distinct ids: the same id twice in one write counts as 2.
            ++o.entries_stored;
            // The same rounding as in the check, so the walk ends exactly at payload_size.
            at += write_entry_size(value_length);
        }
    }
    if (wants_reply) {
        o.reply = true;
        o.reply_length = finish_reply(request, reply, 0);
    }
    return o;
}
