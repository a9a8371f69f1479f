// The platform primitives on Windows Sockets 2 and Win32 handles.
#include "platform.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>
#include <windows.h>
#include <bcrypt.h>

#include <cstring>
#include <malloc.h>

#include "ticks.h"

// Not every set of headers names these two (mingw-w64 has only the first).
#ifndef SIO_UDP_CONNRESET
#define SIO_UDP_CONNRESET _WSAIOW(IOC_VENDOR, 12)
#endif
#ifndef SIO_UDP_NETRESET
#define SIO_UDP_NETRESET _WSAIOW(IOC_VENDOR, 15)
#endif

namespace {

constexpr WORD WINSOCK_VERSION_WANTED = MAKEWORD(2, 2);

SOCKET to_socket(plat_socket s)
{
    return static_cast<SOCKET>(s);
}

HANDLE to_handle(plat_file f)
{
    return reinterpret_cast<HANDLE>(f);
}

sockaddr_in to_sockaddr(const plat_endpoint *e)
{
    sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(e->port);
    a.sin_addr.s_addr = htonl(e->address);
    return a;
}

int set_option(plat_socket s, int level, int name, const void *value, int size)
{
    if (plat_inject_failure(PLAT_CALL_SOCKOPT))
        return -1;
    return setsockopt(to_socket(s), level, name, static_cast<const char *>(value), size) == 0 ? 0 : -1;
}

int set_dword_option(plat_socket s, int name, DWORD value)
{
    return set_option(s, SOL_SOCKET, name, &value, sizeof value);
}

// A socket that child processes of the host do not inherit, so that a child
// cannot keep the device's port bound after the handle is gone. Systems
// older than Windows 7 SP1 refuse the flag; then the handle is made
// non-inheritable after the fact.
SOCKET udp_socket()
{
    SOCKET s = WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET && WSAGetLastError() == WSAEINVAL) {
        s = WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_OVERLAPPED);
        if (s != INVALID_SOCKET)
            SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    }
    return s;
}

int disable_ioctl_flag(plat_socket s, DWORD code)
{
    BOOL off = FALSE;
    DWORD returned = 0;
    return WSAIoctl(to_socket(s), code, &off, sizeof off, nullptr, 0, &returned, nullptr, nullptr) == 0 ? 0 : -1;
}

} // namespace

void *plat_alloc(size_t size)
{
    if (plat_inject_failure(PLAT_CALL_ALLOC))
        return nullptr;
    return _aligned_malloc(size, 64);
}

void plat_free(void *block)
{
    if (block != nullptr)
        plat_inject_failure(PLAT_CALL_FREE);
    _aligned_free(block);
}

void *plat_alloc_pages(size_t size)
{
    if (plat_inject_failure(PLAT_CALL_ALLOC))
        return nullptr;
    // Committed pages are backed only once touched, and zero-filled then.
    return VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void plat_zero_pages(void *block, size_t size)
{
    std::memset(block, 0, size);
}

void plat_free_pages(void *block, size_t)
{
    if (block == nullptr)
        return;
    plat_inject_failure(PLAT_CALL_FREE);
    VirtualFree(block, 0, MEM_RELEASE);
}

int plat_net_start()
{
    if (plat_inject_failure(PLAT_CALL_NET_START))
        return -1;
    WSADATA data;
    if (WSAStartup(WINSOCK_VERSION_WANTED, &data) != 0)
        return -1;
    // A success with a lower version still counts as a start to balance.
    if (data.wVersion != WINSOCK_VERSION_WANTED) {
        WSACleanup();
        return -1;
    }
    return 0;
}

void plat_net_stop()
{
    WSACleanup();
}

plat_socket plat_udp_socket()
{
    if (plat_inject_failure(PLAT_CALL_SOCKET))
        return PLAT_INVALID_SOCKET;
    SOCKET s = udp_socket();
    return s == INVALID_SOCKET ? PLAT_INVALID_SOCKET : static_cast<plat_socket>(s);
}

int plat_socket_close(plat_socket s)
{
    // An injected failure still closes, as a real one may have.
    if (plat_inject_failure(PLAT_CALL_SOCKET_CLOSE)) {
        closesocket(to_socket(s));
        return -1;
    }
    return closesocket(to_socket(s)) == 0 ? 0 : -1;
}

int plat_socket_ignore_icmp_errors(plat_socket s)
{
    // Windows otherwise fails the next receive on the socket with
    // WSAECONNRESET (port unreachable) or WSAENETRESET (TTL expired) when an
    // earlier datagram drew an ICMP error. Both calls are made whatever the
    // first gives.
    int connreset = disable_ioctl_flag(s, SIO_UDP_CONNRESET);
    int netreset = disable_ioctl_flag(s, SIO_UDP_NETRESET);
    return connreset == 0 && netreset == 0 ? 0 : -1;
}

uint32_t plat_local_address_toward(const plat_endpoint *peer)
{
    if (plat_inject_failure(PLAT_CALL_SOCKET))
        return 0;
    SOCKET t = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (t == INVALID_SOCKET)
        return 0;
    uint32_t local = 0;
    sockaddr_in to = to_sockaddr(peer);
    if (connect(t, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0) {
        sockaddr_in name;
        int size = sizeof name;
        if (getsockname(t, reinterpret_cast<sockaddr *>(&name), &size) == 0 && size == sizeof name &&
            name.sin_family == AF_INET)
            local = ntohl(name.sin_addr.s_addr);
    }
    closesocket(t);
    return local;
}

int plat_bind(plat_socket s, const plat_endpoint *local)
{
    if (plat_inject_failure(PLAT_CALL_BIND))
        return -1;
    // Without it, another program that sets SO_REUSEADDR could bind the same
    // address and port after us and take the device's replies. Part of the
    // bind, so it is not counted as an option of its own.
    DWORD exclusive = TRUE;
    if (setsockopt(to_socket(s), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char *>(&exclusive),
                   sizeof exclusive) != 0)
        return -1;
    sockaddr_in a = to_sockaddr(local);
    return bind(to_socket(s), reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 ? 0 : -1;
}

int plat_bind_shared(plat_socket s, const plat_endpoint *local)
{
    return plat_bind(s, local);
}

int plat_claim_pair(const plat_endpoint *, const plat_endpoint *, plat_socket *claim)
{
    // The exclusive bind already refuses a second socket on the local
    // endpoint, whatever its peer: Windows does not deliver a unicast
    // datagram by its sender among sockets that share a port.
    *claim = PLAT_INVALID_SOCKET;
    return 1;
}

void plat_release_pair(plat_socket) {}

int plat_connect(plat_socket, const plat_endpoint *)
{
    // The bind is exclusive, so only this socket receives on the port; a
    // connected one would also fail receives with ICMP errors again.
    return 0;
}

int plat_socket_name(plat_socket s, plat_endpoint *local)
{
    sockaddr_in a;
    int size = sizeof a;
    if (getsockname(to_socket(s), reinterpret_cast<sockaddr *>(&a), &size) != 0 || size != sizeof a)
        return -1;
    local->ipv4 = a.sin_family == AF_INET;
    local->port = ntohs(a.sin_port);
    local->address = ntohl(a.sin_addr.s_addr);
    return 0;
}

int plat_set_receive_buffer(plat_socket s, int32_t bytes)
{
    return set_option(s, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

int plat_set_send_buffer(plat_socket s, int32_t bytes)
{
    return set_option(s, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
}

int plat_set_receive_timeout(plat_socket s, uint32_t milliseconds)
{
    return set_dword_option(s, SO_RCVTIMEO, milliseconds);
}

int32_t plat_sendto(plat_socket s, const void *data, int32_t length, const plat_endpoint *to)
{
    if (plat_inject_failure(PLAT_CALL_SEND))
        return -1;
    if (to == nullptr) {
        int sent = send(to_socket(s), static_cast<const char *>(data), length, 0);
        return sent == SOCKET_ERROR ? -1 : sent;
    }
    sockaddr_in a = to_sockaddr(to);
    int n = sendto(to_socket(s), static_cast<const char *>(data), length, 0, reinterpret_cast<sockaddr *>(&a),
                   sizeof a);
    return n == SOCKET_ERROR ? -1 : n;
}

int32_t plat_recvfrom(plat_socket s, void *buffer, int32_t capacity, plat_endpoint *from)
{
    if (plat_inject_failure(PLAT_CALL_RECEIVE))
        return -1;
    sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    int size = sizeof a;
    int n = recvfrom(to_socket(s), static_cast<char *>(buffer), capacity, 0, reinterpret_cast<sockaddr *>(&a), &size);
    if (n == SOCKET_ERROR)
        return -1;
    from->ipv4 = size >= static_cast<int>(sizeof a) && a.sin_family == AF_INET;
    from->port = ntohs(a.sin_port);
    from->address = ntohl(a.sin_addr.s_addr);
    return n;
}

int32_t plat_recvfrom_ready(plat_socket s, void *buffer, int32_t capacity, plat_endpoint *from)
{
    // Winsock has no flag for one receive that must not wait; the datagram
    // that select found stays for this one reader.
    return plat_recvfrom(s, buffer, capacity, from);
}

uint32_t plat_timer_tick_us()
{
    // The default tick, and the longest: a host that raises the timer
    // resolution (timeBeginPeriod) makes ticks shorter, never longer, and
    // the library leaves that setting, which is the whole process's, alone.
    return 15625;
}

int plat_wait_readable(plat_socket s, uint32_t microseconds)
{
    if (plat_inject_failure(PLAT_CALL_WAIT))
        return -1;
    // select, not WSAPoll: the same on every Windows and under Wine. Its
    // wait ends on the timer tick too, unless the host has raised the
    // resolution; then as finely as that.
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(to_socket(s), &readable);
    timeval wait;
    wait.tv_sec = static_cast<long>(microseconds / 1000000);
    wait.tv_usec = static_cast<long>(microseconds % 1000000);
    int n = select(0, &readable, nullptr, nullptr, &wait);
    if (n == SOCKET_ERROR)
        return -1;
    return n > 0 ? 1 : 0;
}

void plat_set_last_error(plat_error error)
{
    switch (error) {
    case PLAT_ERROR_TIMED_OUT:
        WSASetLastError(WSAETIMEDOUT);
        break;
    case PLAT_ERROR_WOULD_BLOCK:
        WSASetLastError(WSAEWOULDBLOCK);
        break;
    case PLAT_ERROR_INTERRUPTED:
        WSASetLastError(WSAEINTR);
        break;
    case PLAT_ERROR_UNREACHABLE:
        WSASetLastError(WSAECONNREFUSED);
        break;
    default:
        WSASetLastError(WSAENOBUFS);
        break;
    }
}

plat_error plat_last_error()
{
    switch (WSAGetLastError()) {
    case WSAETIMEDOUT:
        return PLAT_ERROR_TIMED_OUT;
    case WSAEWOULDBLOCK:
        return PLAT_ERROR_WOULD_BLOCK;
    case WSAEINTR:
        return PLAT_ERROR_INTERRUPTED;
    case WSAECONNREFUSED:
    case WSAEHOSTUNREACH:
    case WSAENETUNREACH:
        return PLAT_ERROR_UNREACHABLE;
    default:
        return PLAT_ERROR_OTHER;
    }
}

uint64_t plat_monotonic_us()
{
    // Both calls always succeed from Windows XP on. The frequency is fixed
    // at boot; asking each time keeps the library free of global state.
    LARGE_INTEGER counter;
    LARGE_INTEGER frequency;
    QueryPerformanceCounter(&counter);
    QueryPerformanceFrequency(&frequency);
    return ticks_to_microseconds(static_cast<uint64_t>(counter.QuadPart), static_cast<uint64_t>(frequency.QuadPart));
}

int plat_random_bytes(void *out, size_t length)
{
    if (plat_inject_failure(PLAT_CALL_RANDOM) || length > 0xFFFFFFFFu)
        return -1;
    // A negative status is a failure, as BCRYPT_SUCCESS tells it.
    NTSTATUS status = BCryptGenRandom(nullptr, static_cast<PUCHAR>(out), static_cast<ULONG>(length),
                                      BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    return status >= 0 ? 0 : -1;
}

int32_t plat_file_write(plat_file f, const void *data, int32_t length)
{
    if (length < 0)
        return -1;
    DWORD written = 0;
    if (!WriteFile(to_handle(f), data, static_cast<DWORD>(length), &written, nullptr))
        return -1;
    return static_cast<int32_t>(written);
}

int32_t plat_file_read(plat_file f, void *buffer, int32_t capacity)
{
    if (capacity < 0)
        return -1;
    DWORD got = 0;
    if (!ReadFile(to_handle(f), buffer, static_cast<DWORD>(capacity), &got, nullptr)) {
        // A pipe whose writer has gone reads as the end of the data, as on POSIX.
        return GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
    }
    return static_cast<int32_t>(got);
}

int plat_file_close(plat_file f)
{
    return CloseHandle(to_handle(f)) ? 0 : -1;
}
