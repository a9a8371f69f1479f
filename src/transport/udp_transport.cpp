// The UDP transport: one bound IPv4 socket per handle. Frames leave from the
// device's own port number and replies are taken only from the device's
// address and port, within the handle's timeout.
#include <cstring>

#include "handle.h"
#include "ipv4_address.h"
#include "platform/platform.h"
#include "transport.h"

namespace {

// Room for a few of the largest datagrams: a receive buffer of one frame's
// size is full with one stray or stale datagram of that size, and the kernel
// then drops the very reply that arrives behind it.
constexpr int32_t RECEIVE_BUFFER_BYTES = 4 * 65536;
constexpr int32_t SEND_BUFFER_BYTES = 65536;

struct udp_context {
    plat_socket socket;
    plat_endpoint peer;
    // The receive timeout the socket is armed with, in milliseconds (0: none),
    // so that a wait re-arms only when the value changes.
    uint32_t armed_ms;
};

udp_context *context_of(olvadi_handle *handle)
{
    return static_cast<udp_context *>(handle->transport_ctx);
}

int32_t arm(udp_context *ctx, uint32_t milliseconds)
{
    if (ctx->armed_ms == milliseconds)
        return 0;
    if (plat_set_receive_timeout(ctx->socket, milliseconds) != 0)
        return TRANSPORT_ERR_SOCKOPT;
    ctx->armed_ms = milliseconds;
    return 0;
}

bool same_endpoint(const plat_endpoint &a, const plat_endpoint &b)
{
    return a.ipv4 && b.ipv4 && a.port == b.port && a.address == b.address;
}

// Undoes a partly done open.
int32_t abandon(udp_context *ctx, int32_t code)
{
    if (ctx->socket != PLAT_INVALID_SOCKET)
        plat_socket_close(ctx->socket);
    plat_net_stop();
    std::memset(ctx, 0, sizeof *ctx);
    plat_free(ctx);
    return code;
}

int32_t udp_open(olvadi_handle *handle, const char *target, uint16_t port, uint32_t timeout_ms)
{
    if (handle == nullptr || target == nullptr)
        return TRANSPORT_ERR_ARGUMENT;
    // Strictly dotted decimal: a name or a malformed address must not end up
    // aimed at some other host.
    uint32_t address;
    if (!parse_ipv4_address(target, &address))
        return TRANSPORT_ERR_ARGUMENT;

    auto *ctx = static_cast<udp_context *>(plat_alloc(sizeof(udp_context)));
    if (ctx == nullptr)
        return TRANSPORT_ERR_MEMORY;
    std::memset(ctx, 0, sizeof *ctx);
    ctx->socket = PLAT_INVALID_SOCKET;

    if (plat_net_start() != 0) {
        std::memset(ctx, 0, sizeof *ctx);
        plat_free(ctx);
        return TRANSPORT_ERR_NET_INIT;
    }
    ctx->socket = plat_udp_socket();
    if (ctx->socket == PLAT_INVALID_SOCKET)
        return abandon(ctx, TRANSPORT_ERR_SOCKET);
    plat_socket_ignore_icmp_errors(ctx->socket);

    ctx->peer = plat_endpoint{true, port, address};
    plat_endpoint local{true, port, plat_local_address_toward(&ctx->peer)};
    if (plat_bind(ctx->socket, &local) != 0)
        return abandon(ctx, TRANSPORT_ERR_BIND);
    if (plat_set_receive_buffer(ctx->socket, RECEIVE_BUFFER_BYTES) != 0 ||
        plat_set_send_buffer(ctx->socket, SEND_BUFFER_BYTES) != 0)
        return abandon(ctx, TRANSPORT_ERR_SOCKOPT);

    handle->rx_timeout_us = timeout_ms * 1000;
    handle->transport_ctx = ctx;
    return 0;
}

int32_t udp_send(olvadi_handle *handle, const uint8_t *data, int32_t length)
{
    if (handle == nullptr || handle->transport_ctx == nullptr)
        return TRANSPORT_ERR_ARGUMENT;
    udp_context *ctx = context_of(handle);
    for (;;) {
        int32_t n = plat_sendto(ctx->socket, data, length, &ctx->peer);
        if (n >= 0)
            return n;
        switch (plat_last_error()) {
        case PLAT_ERROR_INTERRUPTED:
            continue;
        case PLAT_ERROR_TIMED_OUT:
        case PLAT_ERROR_WOULD_BLOCK:
            return TRANSPORT_ERR_TX_TIMEOUT;
        default:
            return TRANSPORT_ERR_SOCKET;
        }
    }
}

int32_t udp_receive(olvadi_handle *handle, uint8_t *buffer, int32_t capacity)
{
    if (handle == nullptr || handle->transport_ctx == nullptr)
        return TRANSPORT_ERR_ARGUMENT;
    udp_context *ctx = context_of(handle);
    const uint32_t total = handle->rx_timeout_us;
    uint64_t start = 0;
    if (total != 0)
        start = handle->rx_started_us != 0 ? handle->rx_started_us : plat_monotonic_us();
    uint64_t left = total;

    for (;;) {
        // The socket counts whole milliseconds and reads 0 as no limit, so
        // less than a millisecond left is a timeout now, not a wait forever.
        if (total != 0 && left < 1000)
            return TRANSPORT_ERR_RX_TIMEOUT;
        int32_t armed = arm(ctx, static_cast<uint32_t>(left / 1000));
        if (armed != 0)
            return armed;

        plat_endpoint from;
        int32_t n = plat_recvfrom(ctx->socket, buffer, capacity, &from);
        if (n >= 0 && same_endpoint(from, ctx->peer))
            return n;
        if (n < 0) {
            switch (plat_last_error()) {
            case PLAT_ERROR_INTERRUPTED:
                break; // wait again with the time left
            case PLAT_ERROR_TIMED_OUT:
            case PLAT_ERROR_WOULD_BLOCK:
                return TRANSPORT_ERR_RX_TIMEOUT;
            default:
                return TRANSPORT_ERR_READ;
            }
        }
        // A stray datagram or an interruption: the wait goes on, but never
        // past the time it started with.
        if (total != 0) {
            uint64_t elapsed = plat_monotonic_us() - start;
            if (elapsed >= total)
                return TRANSPORT_ERR_RX_TIMEOUT;
            left = total - elapsed;
        }
    }
}

int32_t udp_set_timeout(olvadi_handle *handle, uint32_t microseconds)
{
    if (handle == nullptr || handle->transport_ctx == nullptr)
        return TRANSPORT_ERR_ARGUMENT;
    udp_context *ctx = context_of(handle);
    if (plat_set_receive_timeout(ctx->socket, microseconds / 1000) != 0)
        return TRANSPORT_ERR_SOCKOPT;
    ctx->armed_ms = microseconds / 1000;
    return 0;
}

int32_t udp_close(olvadi_handle *handle)
{
    if (handle == nullptr || handle->transport_ctx == nullptr)
        return TRANSPORT_ERR_ARGUMENT;
    udp_context *ctx = context_of(handle);
    int closed = plat_socket_close(ctx->socket);
    plat_net_stop();
    std::memset(ctx, 0, sizeof *ctx);
    plat_free(ctx);
    handle->transport_ctx = nullptr;
    return closed != 0 ? TRANSPORT_ERR_SOCKET : 0;
}

} // namespace

const olvadi_transport udp_transport = {
    udp_open,        // socket bound to the device's port number on the local address toward it
    udp_send,        // one datagram to the device
    udp_receive,     // the next datagram from the device, within the handle's timeout
    udp_set_timeout, // arms the socket only; the handle's timeout is unchanged
    udp_close,
    UDP_IPV4_DATAGRAM_MAX,
};
