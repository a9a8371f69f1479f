// Creating and destroying handles, and the library's version.
#include <cstring>

#include "check_handle.h"
#include "handle.h"
#include "olvadi.h"
#include "platform/platform.h"
#include "status.h"
#include "transport/transport.h"

namespace {

// The largest timeout whose microseconds still fit the handle's 32-bit count.
static_assert(OLVADI_TIMEOUT_MS_MAX == UINT32_MAX / 1000);

void release(olvadi_handle *handle)
{
    // A released block must never still look like a handle. The pages a
    // handle never touched stay untouched by the zero-fill too.
    plat_zero_pages(handle, sizeof *handle);
    plat_free_pages(handle, sizeof *handle);
}

const olvadi_transport *transport_for(const char *target)
{
    return std::strncmp(target, DEVICE_PATH_PREFIX, DEVICE_PATH_PREFIX_LENGTH) == 0 ? &device_transport
                                                                                    : &udp_transport;
}

// The sequence byte of a new handle's first frame. A fixed start would make
// a reply that came too late for the previous handle on this port (the last
// run of a program, a handle remade after a timeout) carry exactly the byte
// the new handle's first request awaits, and be taken as its answer. Should
// the random source fail, the clock and the block's address still make the
// byte differ from one handle to the next.
uint8_t first_sequence(const olvadi_handle *handle)
{
    uint8_t byte = 0;
    if (plat_random_bytes(&byte, 1) == 0)
        return byte;
    uint64_t x = plat_monotonic_us() ^ reinterpret_cast<uintptr_t>(handle);
    // A 64-bit finaliser, so that every bit of the mix reaches the low byte.
    x ^= x >> 33;
    x *= 0xFF51AFD7ED558CCDull;
    x ^= x >> 33;
    return static_cast<uint8_t>(x);
}

} // namespace

extern "C" OLVADI_API int32_t olvadi_create(olvadi_handle **out, const char *target, uint16_t port,
                                            uint32_t timeout_ms)
{
    if (out == nullptr || target == nullptr || port == 0 || timeout_ms > OLVADI_TIMEOUT_MS_MAX)
        return OLVADI_ERR_ARGUMENT;

    // Zero-filled by the system, page by page as first touched: a small
    // exchange makes about three of the block's 33 pages resident, where
    // writing the zeros ourselves would make all of them so.
    auto *handle = static_cast<olvadi_handle *>(plat_alloc_pages(sizeof(olvadi_handle)));
    if (handle == nullptr)
        return OLVADI_ERR_MEMORY;

    const olvadi_transport *transport = transport_for(target);
    int32_t opened = transport->open(handle, target, port, timeout_ms);
    if (opened != 0) {
        release(handle);
        return status_from_transport(opened);
    }

    handle->sequence = first_sequence(handle);
    handle->marker = OLVADI_HANDLE_MARKER;
    handle->transport = transport;
    *out = handle;
    return OLVADI_OK;
}

extern "C" OLVADI_API int32_t olvadi_destroy(olvadi_handle *handle)
{
    if (handle == nullptr)
        return OLVADI_ERR_ARGUMENT;
    int32_t rc = check_handle(handle);
    if (rc != OLVADI_OK)
        return rc;

    // A close that failed has already released the context; the caller's
    // retry must then free the block rather than fail forever.
    if (handle->transport_ctx != nullptr) {
        int32_t closed = handle->transport->close(handle);
        if (closed != 0)
            return status_from_transport(closed);
    }
    release(handle);
    return OLVADI_OK;
}

extern "C" OLVADI_API int32_t olvadi_version_get(uint32_t *out)
{
    if (out == nullptr)
        return OLVADI_ERR_ARGUMENT;
    *out = OLVADI_VERSION;
    return OLVADI_OK;
}
