// The platform primitives on POSIX sockets and descriptors.
#include "platform.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

namespace {

sockaddr_in to_sockaddr(const plat_endpoint *e)
{
    sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(e->port);
    a.sin_addr.s_addr = htonl(e->address);
    return a;
}

int set_int_option(plat_socket s, int name, int32_t value)
{
    if (plat_inject_failure(PLAT_CALL_SOCKOPT))
        return -1;
    int v = value;
    return setsockopt(static_cast<int>(s), SOL_SOCKET, name, &v, sizeof v) == 0 ? 0 : -1;
}

} // namespace

void *plat_alloc(size_t size)
{
    if (plat_inject_failure(PLAT_CALL_ALLOC))
        return nullptr;
    // aligned_alloc wants a multiple of the alignment.
    size_t rounded = (size + 63) & ~static_cast<size_t>(63);
    if (rounded < size)
        return nullptr;
    return std::aligned_alloc(64, rounded);
}

void plat_free(void *block)
{
    if (block != nullptr)
        plat_inject_failure(PLAT_CALL_FREE);
    std::free(block);
}

void *plat_alloc_pages(size_t size)
{
    if (plat_inject_failure(PLAT_CALL_ALLOC))
        return nullptr;
    // An anonymous mapping: its pages are the kernel's zero page until first
    // written. calloc of a block this size would still write much of it.
    void *block = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return block == MAP_FAILED ? nullptr : block;
}

void plat_zero_pages(void *block, size_t size)
{
    // Dropped pages of a private anonymous mapping read as zeros again, and
    // the ones never touched stay untouched. Should the kernel refuse, write.
    if (madvise(block, size, MADV_DONTNEED) != 0)
        std::memset(block, 0, size);
}

void plat_free_pages(void *block, size_t size)
{
    if (block == nullptr)
        return;
    plat_inject_failure(PLAT_CALL_FREE);
    munmap(block, size);
}

int plat_net_start()
{
    return plat_inject_failure(PLAT_CALL_NET_START) ? -1 : 0;
}

void plat_net_stop() {}

plat_socket plat_udp_socket()
{
    if (plat_inject_failure(PLAT_CALL_SOCKET))
        return PLAT_INVALID_SOCKET;
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    return s < 0 ? PLAT_INVALID_SOCKET : s;
}

int plat_socket_close(plat_socket s)
{
    // An injected failure still closes, as a real one may have.
    if (plat_inject_failure(PLAT_CALL_SOCKET_CLOSE)) {
        close(static_cast<int>(s));
        return -1;
    }
    return close(static_cast<int>(s)) == 0 ? 0 : -1;
}

int plat_socket_ignore_icmp_errors(plat_socket)
{
    // Nothing to turn off: Linux has no option for it. The socket is
    // connected to its device, so an ICMP error that an earlier send caused
    // (port unreachable) is reported once, by the next send or receive, as
    // PLAT_ERROR_UNREACHABLE; the UDP transport passes over that report (a
    // receive waits on, a send is made again), so it fails no later call.
    return 0;
}

uint32_t plat_local_address_toward(const plat_endpoint *peer)
{
    if (plat_inject_failure(PLAT_CALL_SOCKET))
        return 0;
    int t = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (t < 0)
        return 0;
    uint32_t local = 0;
    sockaddr_in to = to_sockaddr(peer);
    if (connect(t, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0) {
        sockaddr_in name;
        socklen_t size = sizeof name;
        if (getsockname(t, reinterpret_cast<sockaddr *>(&name), &size) == 0 && size == sizeof name &&
            name.sin_family == AF_INET)
            local = ntohl(name.sin_addr.s_addr);
    }
    close(t);
    return local;
}

int plat_claim_pair(const plat_endpoint *local, const plat_endpoint *peer, plat_socket *claim)
{
    // The claim is a unix socket bound to a name in the abstract namespace,
    // made from the two endpoints: the kernel lets one socket hold a name,
    // across processes and users, drops it when the socket is closed or its
    // process ends, and keeps it per network namespace, as it keeps ports.
    // No file, no traffic.
    if (plat_inject_failure(PLAT_CALL_SOCKET))
        return -1;
    int u = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (u < 0)
        return -1;
    sockaddr_un name;
    std::memset(&name, 0, sizeof name);
    name.sun_family = AF_UNIX;
    // sun_path[0] stays 0: the abstract namespace. Only the bytes given count.
    int length = std::snprintf(name.sun_path + 1, sizeof name.sun_path - 1, "olvadi udp %u:%u %u:%u",
                               static_cast<unsigned>(local->address), static_cast<unsigned>(local->port),
                               static_cast<unsigned>(peer->address), static_cast<unsigned>(peer->port));
    socklen_t size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + static_cast<size_t>(length));
    if (plat_inject_failure(PLAT_CALL_BIND) || bind(u, reinterpret_cast<sockaddr *>(&name), size) != 0) {
        close(u);
        return 0;
    }
    *claim = u;
    return 1;
}

void plat_release_pair(plat_socket claim)
{
    if (claim != PLAT_INVALID_SOCKET)
        close(static_cast<int>(claim));
}

int plat_bind(plat_socket s, const plat_endpoint *local)
{
    if (plat_inject_failure(PLAT_CALL_BIND))
        return -1;
    sockaddr_in a = to_sockaddr(local);
    return bind(static_cast<int>(s), reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 ? 0 : -1;
}

int plat_bind_shared(plat_socket s, const plat_endpoint *local)
{
    if (plat_inject_failure(PLAT_CALL_BIND))
        return -1;
    // Shared only among sockets of this same effective user, each of which
    // plat_connect then restricts to its own peer. Not SO_REUSEADDR, which
    // would share the port with any user's socket. Part of the bind, so not
    // counted as an option of its own.
    int on = 1;
    if (setsockopt(static_cast<int>(s), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0)
        return -1;
    sockaddr_in a = to_sockaddr(local);
    return bind(static_cast<int>(s), reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 ? 0 : -1;
}

int plat_connect(plat_socket s, const plat_endpoint *peer)
{
    sockaddr_in a = to_sockaddr(peer);
    return connect(static_cast<int>(s), reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 ? 1 : -1;
}

int plat_socket_name(plat_socket s, plat_endpoint *local)
{
    sockaddr_in a;
    socklen_t size = sizeof a;
    if (getsockname(static_cast<int>(s), reinterpret_cast<sockaddr *>(&a), &size) != 0 || size != sizeof a)
        return -1;
    local->ipv4 = a.sin_family == AF_INET;
    local->port = ntohs(a.sin_port);
    local->address = ntohl(a.sin_addr.s_addr);
    return 0;
}

int plat_set_receive_buffer(plat_socket s, int32_t bytes)
{
    return set_int_option(s, SO_RCVBUF, bytes);
}

int plat_set_send_buffer(plat_socket s, int32_t bytes)
{
    return set_int_option(s, SO_SNDBUF, bytes);
}

int plat_set_receive_timeout(plat_socket s, uint32_t milliseconds)
{
    if (plat_inject_failure(PLAT_CALL_SOCKOPT))
        return -1;
    timeval tv;
    tv.tv_sec = static_cast<time_t>(milliseconds / 1000);
    tv.tv_usec = static_cast<suseconds_t>((milliseconds % 1000) * 1000);
    return setsockopt(static_cast<int>(s), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0 ? 0 : -1;
}

int32_t plat_sendto(plat_socket s, const void *data, int32_t length, const plat_endpoint *to)
{
    if (plat_inject_failure(PLAT_CALL_SEND))
        return -1;
    // Connected: no address, so the kernel takes the route it keeps for the
    // connection instead of looking one up for every datagram.
    if (to == nullptr) {
        ssize_t n = send(static_cast<int>(s), data, static_cast<size_t>(length), MSG_NOSIGNAL);
        return n < 0 ? -1 : static_cast<int32_t>(n);
    }
    sockaddr_in a = to_sockaddr(to);
    ssize_t n = sendto(static_cast<int>(s), data, static_cast<size_t>(length), MSG_NOSIGNAL,
                       reinterpret_cast<sockaddr *>(&a), sizeof a);
    return n < 0 ? -1 : static_cast<int32_t>(n);
}

namespace {

int32_t receive_from(plat_socket s, void *buffer, int32_t capacity, plat_endpoint *from, int flags)
{
    if (plat_inject_failure(PLAT_CALL_RECEIVE))
        return -1;
    sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    socklen_t size = sizeof a;
    ssize_t n = recvfrom(static_cast<int>(s), buffer, static_cast<size_t>(capacity), flags,
                         reinterpret_cast<sockaddr *>(&a), &size);
    if (n < 0)
        return -1;
    from->ipv4 = size >= sizeof a && a.sin_family == AF_INET;
    from->port = ntohs(a.sin_port);
    from->address = ntohl(a.sin_addr.s_addr);
    return static_cast<int32_t>(n);
}

} // namespace

int32_t plat_recvfrom(plat_socket s, void *buffer, int32_t capacity, plat_endpoint *from)
{
    return receive_from(s, buffer, capacity, from, 0);
}

int32_t plat_recvfrom_ready(plat_socket s, void *buffer, int32_t capacity, plat_endpoint *from)
{
    // Linux may still drop the datagram on the way out (a bad checksum is
    // found only then); without the flag the call would then wait for the
    // next one, up to the socket's receive timeout.
    return receive_from(s, buffer, capacity, from, MSG_DONTWAIT);
}

uint32_t plat_timer_tick_us()
{
    // The coarse clock advances once a tick, so its resolution is the tick
    // (4 ms at 250 Hz). Where it cannot be learnt, the longest tick in use,
    // 10 ms at 100 Hz.
    timespec resolution;
    if (clock_getres(CLOCK_MONOTONIC_COARSE, &resolution) != 0 || resolution.tv_sec != 0 || resolution.tv_nsec <= 0)
        return 10000;
    return static_cast<uint32_t>((resolution.tv_nsec + 999) / 1000);
}

int plat_wait_readable(plat_socket s, uint32_t microseconds)
{
    if (plat_inject_failure(PLAT_CALL_WAIT))
        return -1;
    // ppoll, not poll: poll counts whole milliseconds. Both run on
    // high-resolution timers and never end early.
    pollfd p{static_cast<int>(s), POLLIN, 0};
    timespec wait;
    wait.tv_sec = static_cast<time_t>(microseconds / 1000000);
    wait.tv_nsec = static_cast<long>(microseconds % 1000000) * 1000;
    int n = ppoll(&p, 1, &wait, nullptr);
    if (n < 0)
        return -1;
    return n > 0 ? 1 : 0;
}

plat_error plat_last_error()
{
    switch (errno) {
    case ETIMEDOUT:
        return PLAT_ERROR_TIMED_OUT;
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
        return PLAT_ERROR_WOULD_BLOCK;
    case EINTR:
        return PLAT_ERROR_INTERRUPTED;
    case ECONNREFUSED:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EHOSTDOWN:
        return PLAT_ERROR_UNREACHABLE;
    default:
        return PLAT_ERROR_OTHER;
    }
}

void plat_set_last_error(plat_error error)
{
    switch (error) {
    case PLAT_ERROR_TIMED_OUT:
        errno = ETIMEDOUT;
        break;
    case PLAT_ERROR_WOULD_BLOCK:
        errno = EAGAIN;
        break;
    case PLAT_ERROR_INTERRUPTED:
        errno = EINTR;
        break;
    case PLAT_ERROR_UNREACHABLE:
        errno = ECONNREFUSED;
        break;
    default:
        errno = EIO;
        break;
    }
}

uint64_t plat_monotonic_us()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

int plat_random_bytes(void *out, size_t length)
{
    if (plat_inject_failure(PLAT_CALL_RANDOM))
        return -1;
    // Through syscall(2) rather than glibc's getrandom(), which would raise
    // the library's oldest supported glibc from 2.17 to 2.25. A request this
    // small is never cut short once the pool is ready.
    auto *bytes = static_cast<unsigned char *>(out);
    while (length > 0) {
        long got = syscall(SYS_getrandom, bytes, length, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        bytes += got;
        length -= static_cast<size_t>(got);
    }
    return 0;
}

int32_t plat_file_write(plat_file f, const void *data, int32_t length)
{
    ssize_t n;
    do
        n = write(static_cast<int>(f), data, static_cast<size_t>(length));
    while (n < 0 && errno == EINTR);
    return n < 0 ? -1 : static_cast<int32_t>(n);
}

int32_t plat_file_read(plat_file f, void *buffer, int32_t capacity)
{
    ssize_t n;
    do
        n = read(static_cast<int>(f), buffer, static_cast<size_t>(capacity));
    while (n < 0 && errno == EINTR);
    return n < 0 ? -1 : static_cast<int32_t>(n);
}

int plat_file_close(plat_file f)
{
    return close(static_cast<int>(f)) == 0 ? 0 : -1;
}
