// The three operations that talk to the device: each is one or more
// exchanges of a request frame and, unless none is asked for, its reply.
#include "check_handle.h"
#include "handle.h"
#include "olvadi.h"
#include "protocol/decode.h"
#include "protocol/encode.h"
#include "protocol/frame.h"
#include "status.h"
#include "transport/transport.h"

namespace {

// Whether `sequence` belongs to one of the handle's earlier frames (not the
// one just sent): a reply that came too late for its own exchange, or a
// copy of one, that the network delivered now.
bool is_stale(const olvadi_handle *handle, uint8_t sequence)
{
    uint8_t expected = static_cast<uint8_t>(handle->sequence - 1);
    uint8_t back = static_cast<uint8_t>(expected - sequence);
    return back >= 1 && back < handle->frames_built;
}

// Waits for the reply to the frame just sent and decodes it. Stale replies
// are passed over, and the wait goes on to the one deadline that the first
// receive set (rx_deadline_us), so that a late reply can neither fail this
// exchange nor stretch it. The deadline goes once the reply is in, or the
// wait for it failed: the next reply gets a deadline of its own.
int32_t await_reply(olvadi_handle *handle, uint16_t command, void *out, uint16_t count)
{
    const uint8_t expected = static_cast<uint8_t>(handle->sequence - 1);
    int32_t rc;
    for (;;) {
        int32_t received = handle->transport->receive(handle, handle->rx_buffer, HANDLE_BUFFER_SIZE);
        if (received < 0) {
            rc = status_from_transport(received);
            break;
        }
        rc = parse_reply(handle->rx_buffer, static_cast<uint32_t>(received), expected, command, out, count);
        if (rc != OLVADI_ERR_SEQUENCE || !is_stale(handle, handle->rx_buffer[FRAME_SEQUENCE_AT]))
            break;
    }
    handle->rx_deadline_us = 0;
    return rc;
}

// Sends the frame in tx_buffer and, when a reply is awaited, decodes it.
int32_t exchange(olvadi_handle *handle, uint16_t frame_length, bool await, uint16_t command, void *out,
                 uint16_t count)
{
    int32_t sent = handle->transport->send(handle, handle->tx_buffer, frame_length);
    if (sent < 0)
        return status_from_transport(sent);
    if (!await)
        return OLVADI_OK;
    return await_reply(handle, command, out, count);
}

// Every item must fit a frame of this transport on its own, and carry a
// buffer when it needs one: otherwise the loops would stop early with the
// rest untransferred, or read through a null pointer. A template, so that
// the test is inlined: it runs over the items of every call that do not go
// in the first frame, and a call per item cost as much as encoding them.
template <bool (*fits)(const olvadi_value &, uint32_t)>
bool items_usable(const olvadi_value *items, uint16_t count, uint32_t bound)
{
    for (uint16_t i = 0; i < count; ++i) {
        if (!fits(items[i], bound) || (items[i].length > 4 && items[i].data == nullptr))
            return false;
    }
    return true;
}

// The prologue of both value operations: the arguments, then the handle.
int32_t check_values_call(const olvadi_handle *handle, const olvadi_value *items, uint16_t count)
{
    if (handle == nullptr || items == nullptr || count == 0)
        return OLVADI_ERR_ARGUMENT;
    return check_handle(handle);
}

// Whether every item can travel at all, decided before anything is sent.
// The first frame is packed first, and packing checks the items that go in
// on the way (they fit, being packed, and the packers note a missing
// buffer), so only the items after it need a pass of their own: a poll that
// fits one frame looks at each item once, not once to check and once to
// encode. The frame takes its sequence byte only once all is well.
template <bool (*fits)(const olvadi_value &, uint32_t)>
bool first_frame_usable(olvadi_handle *handle, const olvadi_value *items, uint16_t count, frame_packing first)
{
    if (first.missing_buffer || first.packed == 0)
        return false;
    const uint32_t bound = handle->transport->max_frame;
    const olvadi_value *rest = items + first.packed;
    const auto left = static_cast<uint16_t>(count - first.packed);
    if (!items_usable<fits>(rest, left, bound))
        return false;
    take_sequence(handle);
    return true;
}

} // namespace

extern "C" OLVADI_API int32_t olvadi_timestamp_get(olvadi_handle *handle, uint32_t *first, uint32_t *second)
{
    if (handle == nullptr || first == nullptr || second == nullptr)
        return OLVADI_ERR_ARGUMENT;
    int32_t rc = check_handle(handle);
    if (rc != OLVADI_OK)
        return rc;

    uint16_t length;
    build_timestamp_request(handle, &length);
    uint32_t pair[2];
    rc = exchange(handle, length, true, CMD_TIMESTAMP_READ, pair, 0);
    if (rc != OLVADI_OK)
        return rc;
    *first = pair[0];
    *second = pair[1];
    return OLVADI_OK;
}

extern "C" OLVADI_API int32_t olvadi_values_get(olvadi_handle *handle, olvadi_value *items, uint16_t count)
{
    int32_t rc = check_values_call(handle, items, count);
    if (rc != OLVADI_OK)
        return rc;
    const uint32_t bound = handle->transport->max_frame;

    uint16_t length;
    frame_packing first = pack_read_request(items, count, handle, &length, bound);
    if (!first_frame_usable<read_item_fits>(handle, items, count, first))
        return OLVADI_ERR_ARGUMENT;
    uint16_t packed = first.packed;
    for (uint16_t done = 0;;) {
        rc = exchange(handle, length, true, CMD_VALUES_READ, items + done, packed);
        if (rc != OLVADI_OK)
            return rc;
        done = static_cast<uint16_t>(done + packed);
        if (done == count)
            return OLVADI_OK;
        packed = build_read_request(items + done, static_cast<uint16_t>(count - done), handle, &length, bound);
        if (packed == 0)
            return OLVADI_ERR_ARGUMENT; // cannot happen after the check above; never loop on it
    }
}

extern "C" OLVADI_API int32_t olvadi_values_set(olvadi_handle *handle, const olvadi_value *items, uint16_t count,
                                                uint8_t wait_for_reply)
{
    int32_t rc = check_values_call(handle, items, count);
    if (rc != OLVADI_OK)
        return rc;
    const uint32_t bound = handle->transport->max_frame;

    uint16_t length;
    frame_packing first = pack_write_request(items, count, wait_for_reply, handle, &length, bound);
    if (!first_frame_usable<write_item_fits>(handle, items, count, first))
        return OLVADI_ERR_ARGUMENT;
    uint16_t packed = first.packed;
    for (uint16_t done = 0;;) {
        rc = exchange(handle, length, wait_for_reply != 0, CMD_VALUES_WRITE, nullptr, 0);
        if (rc != OLVADI_OK)
            return rc;
        done = static_cast<uint16_t>(done + packed);
        if (done == count)
            return OLVADI_OK;
        packed = build_write_request(items + done, static_cast<uint16_t>(count - done), wait_for_reply, handle,
                                     &length, bound);
        if (packed == 0)
            return OLVADI_ERR_ARGUMENT;
    }
}
