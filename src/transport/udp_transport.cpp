// The UDP transport: one bound IPv4 socket per handle. Frames leave from the
// device's own port number and replies are taken only from the device's
// address and port, within the handle's timeout. Where the system delivers
// by sender (Linux), the handles of devices that listen on one port share
// that port, each socket connected to its own device; a claim on the pair of
// endpoints keeps a second handle off a device that has one.
#include <cstring>

#include "datagram.h"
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

// Sends of one frame that an unreachable peer may refuse before the refusal
// counts as the send's own.
constexpr int SEND_TRIES_UNREACHABLE = 3;

struct udp_context {
    plat_socket socket;
    // The claim on (local endpoint, device) that keeps a second socket off
    // this device; PLAT_INVALID_SOCKET where the bind itself is exclusive.
    plat_socket claim;
    plat_endpoint peer;
    // Connected to the device: sends then name no address.
    bool connected;
    // The receive timeout the socket is armed with, in milliseconds (0: none),
    // so that a wait re-arms only when the value changes.
    uint32_t armed_ms;
    // The system's timer tick, which counts that timeout.
    uint32_t tick_us;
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
    plat_release_pair(ctx->claim);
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
    ctx->claim = PLAT_INVALID_SOCKET;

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
    // A device on an address of this host is reached from that very address,
    // so its port there is the device's own: bound by the library instead,
    // every request would come back to it as its own reply.
    if (local.address == address)
        return abandon(ctx, TRANSPORT_ERR_BIND);
    // Claimed before the bind: a second handle to this device would share
    // the port and, connected to the same device, split its replies with
    // the first. Refused, it has sent nothing.
    int claimed = plat_claim_pair(&local, &ctx->peer, &ctx->claim);
    if (claimed < 0)
        return abandon(ctx, TRANSPORT_ERR_SOCKET);
    if (claimed == 0)
        return abandon(ctx, TRANSPORT_ERR_BIND);
    if (plat_bind_shared(ctx->socket, &local) != 0)
        return abandon(ctx, TRANSPORT_ERR_BIND);
    // At once after the bind: until then the socket may be handed datagrams
    // of other devices on the port (the source check drops them).
    int connected = plat_connect(ctx->socket, &ctx->peer);
    if (connected < 0)
        return abandon(ctx, TRANSPORT_ERR_SOCKET);
    ctx->connected = connected == 1;
    if (plat_set_receive_buffer(ctx->socket, RECEIVE_BUFFER_BYTES) != 0 ||
        plat_set_send_buffer(ctx->socket, SEND_BUFFER_BYTES) != 0)
        return abandon(ctx, TRANSPORT_ERR_SOCKOPT);

    ctx->tick_us = plat_timer_tick_us();
    handle->rx_timeout_us = timeout_ms * 1000;
    handle->transport_ctx = ctx;
    return 0;
}

int32_t udp_send(olvadi_handle *handle, const uint8_t *data, int32_t length)
{
    if (handle == nullptr || handle->transport_ctx == nullptr)
        return TRANSPORT_ERR_ARGUMENT;
    udp_context *ctx = context_of(handle);
    const plat_endpoint *to = ctx->connected ? nullptr : &ctx->peer;
    int unreachable = 0;
    for (;;) {
        int32_t n = plat_sendto(ctx->socket, data, length, to);
        if (n >= 0)
            return n;
        switch (plat_last_error()) {
        case PLAT_ERROR_INTERRUPTED:
            continue;
        case PLAT_ERROR_UNREACHABLE:
            // An ICMP error that an earlier datagram caused is reported once,
            // instead of sending this one: send again. One that every try
            // reports (no route to the device) is this send's failure.
            if (++unreachable < SEND_TRIES_UNREACHABLE)
                continue;
            return TRANSPORT_ERR_SOCKET;
        case PLAT_ERROR_TIMED_OUT:
        case PLAT_ERROR_WOULD_BLOCK:
            return TRANSPORT_ERR_TX_TIMEOUT;
        default:
            return TRANSPORT_ERR_SOCKET;
        }
    }
}

// What a receive with nothing for us gives: the next wait is made with
// what is left of the time.
constexpr int32_t NOTHING_YET = -1000;
// What a receive gives that took a datagram from elsewhere, or a report of
// an earlier datagram's ICMP error: nothing for us, but not the time's end.
// A device that is off thus still gives a timeout, as on a socket that is
// not connected, and the handle works again once it is back.
constexpr int32_t PASSED_OVER = -1001;

// A datagram within the time a coarse wait (the socket's receive timeout,
// one call) or a precise one (a wait for readiness, then the datagram) was
// given; NOTHING_YET when that time passed, a transport code on failure.
int32_t take_datagram(udp_context *ctx, bool precise, uint64_t left_us, uint8_t *buffer, int32_t capacity,
                      plat_endpoint *from)
{
    int32_t n;
    if (precise) {
        int ready = plat_wait_readable(ctx->socket, static_cast<uint32_t>(left_us));
        if (ready == 0)
            return NOTHING_YET;
        n = ready > 0 ? plat_recvfrom_ready(ctx->socket, buffer, capacity, from) : -1;
    } else {
        n = plat_recvfrom(ctx->socket, buffer, capacity, from);
    }
    if (n >= 0)
        return n;
    switch (plat_last_error()) {
    case PLAT_ERROR_INTERRUPTED:
    case PLAT_ERROR_TIMED_OUT:
    case PLAT_ERROR_WOULD_BLOCK:
        return NOTHING_YET;
    case PLAT_ERROR_UNREACHABLE:
        return PASSED_OVER;
    default:
        return TRANSPORT_ERR_READ;
    }
}

// The milliseconds to arm the socket's receive timeout with for a wait of
// `left_us`, so that it surely ends before the time is up; 0 when the wait
// is too short for one. That timeout is counted in timer ticks: the armed
// time is rounded up to whole ticks, the first tick is already partly gone,
// and on Linux a wait of more than 64 ticks is rounded up once more, by up
// to an eighth, to the coarser steps of its timer wheel. So it may end up to
// two ticks and an eighth of the wait late, and is armed that much short.
uint32_t coarse_ms_for(uint64_t left_us, uint32_t tick_us)
{
    uint64_t margin = 2 * uint64_t{tick_us} + left_us / 8;
    return left_us > margin ? static_cast<uint32_t>((left_us - margin) / 1000) : 0;
}

// Without a timeout the socket waits without limit and strays are passed over.
int32_t receive_without_limit(udp_context *ctx, uint8_t *buffer, int32_t capacity)
{
    int32_t armed = arm(ctx, 0);
    if (armed != 0)
        return armed;
    for (;;) {
        plat_endpoint from;
        int32_t n = take_datagram(ctx, false, 0, buffer, capacity, &from);
        if (n >= 0 && same_endpoint(from, ctx->peer))
            return n;
        if (n < 0 && n != NOTHING_YET && n != PASSED_OVER)
            return n;
    }
}

// A reply that comes in time costs one receive: the first wait is the
// socket's own receive timeout, armed short of the deadline so that it ends
// before it, and armed again only when that number changes. Only when it
// ends empty is the rest waited for precisely, to the microsecond, so the
// wait ends after the whole timeout, never before it, and only as late as
// the system's high-resolution timers make it. A timeout under about 2.3
// ticks leaves no room for the first wait: it is waited for precisely from
// the start, one call more. Stray datagrams shorten no wait and stretch
// none: every wait gets what is left of the time it started with, also when
// less than a millisecond is left. The first receive for a reply sets the
// handle's deadline; a later one for the same reply (after a stale reply)
// waits only for what is left of it.
int32_t udp_receive(olvadi_handle *handle, uint8_t *buffer, int32_t capacity)
{
    if (handle == nullptr || handle->transport_ctx == nullptr)
        return TRANSPORT_ERR_ARGUMENT;
    udp_context *ctx = context_of(handle);
    const uint32_t total = handle->rx_timeout_us;
    if (total == 0)
        return receive_without_limit(ctx, buffer, capacity);
    const uint64_t start = plat_monotonic_us();
    uint64_t left = total;
    if (handle->rx_deadline_us == 0) {
        handle->rx_deadline_us = start + total;
    } else {
        if (start >= handle->rx_deadline_us)
            return TRANSPORT_ERR_RX_TIMEOUT;
        left = handle->rx_deadline_us - start;
    }
    const uint64_t deadline = handle->rx_deadline_us;
    bool precise = false;
    for (;;) {
        uint32_t coarse_ms = precise ? 0 : coarse_ms_for(left, ctx->tick_us);
        if (coarse_ms != 0) {
            int32_t armed = arm(ctx, coarse_ms);
            if (armed != 0)
                return armed;
        }
        plat_endpoint from;
        int32_t n = take_datagram(ctx, coarse_ms == 0, left, buffer, capacity, &from);
        if (n >= 0 && same_endpoint(from, ctx->peer))
            return n;
        if (n < 0 && n != NOTHING_YET && n != PASSED_OVER)
            return n;
        if (n == NOTHING_YET && coarse_ms != 0)
            precise = true;
        uint64_t now = plat_monotonic_us();
        if (now >= deadline)
            return TRANSPORT_ERR_RX_TIMEOUT;
        left = deadline - now;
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
    plat_release_pair(ctx->claim);
    plat_net_stop();
    std::memset(ctx, 0, sizeof *ctx);
    plat_free(ctx);
    handle->transport_ctx = nullptr;
    return closed != 0 ? TRANSPORT_ERR_SOCKET : 0;
}

} // namespace

const olvadi_transport udp_transport = {
    udp_open,              // socket bound to the device's port number on the local address toward it, connected
    udp_send,              // one datagram to the device
    udp_receive,           // the next datagram from the device, within the handle's timeout
    udp_set_timeout,       // arms the socket only; the handle's timeout is unchanged
    udp_close,             // closes the socket; the context goes even if that fails
    UDP_IPV4_DATAGRAM_MAX, // the largest IPv4 UDP payload
};
