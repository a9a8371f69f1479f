// The few operating-system primitives the library needs. One file per
// operating system implements them (posix.cpp, win32.cpp); nothing else in the
// library includes a socket or system header.
#pragma once

#include <cstddef>
#include <cstdint>

// A socket or file handle as an integer wide enough for both platforms
// (a descriptor on POSIX, a SOCKET or HANDLE on Windows).
using plat_socket = intptr_t;
using plat_file = intptr_t;
inline constexpr plat_socket PLAT_INVALID_SOCKET = -1;

// An IPv4 endpoint, address and port in host byte order (the platform layer
// converts to and from the wire). `ipv4` is false when a datagram's sender was
// not an IPv4 address.
struct plat_endpoint {
    bool ipv4;
    uint16_t port;
    uint32_t address;
};

// What went wrong with the last failed socket call on this thread.
enum plat_error {
    PLAT_ERROR_TIMED_OUT,   // a timed wait expired
    PLAT_ERROR_WOULD_BLOCK, // nothing to do without blocking (also how Linux reports an expired receive timeout)
    PLAT_ERROR_INTERRUPTED, // a signal interrupted the call; not a failure
    // The peer or its network is unreachable: on a connected socket mostly an
    // ICMP error that an earlier datagram caused, reported once by the next
    // call and so about the past, not this call; a send without a route also
    // says so, every time.
    PLAT_ERROR_UNREACHABLE,
    PLAT_ERROR_OTHER,
};

// Memory for the library's own small blocks, 64-byte aligned. Not zero-filled.
void *plat_alloc(size_t size);
void plat_free(void *block);

// Memory for a large block (the handle), page-aligned and zero-filled by the
// system one page at a time as it is first touched, so that pages a block
// never uses are never made resident. Reported to the hook as allocations
// and frees like the two calls above.
void *plat_alloc_pages(size_t size);
// Zero-fills such a block without making its untouched pages resident.
void plat_zero_pages(void *block, size_t size);
void plat_free_pages(void *block, size_t size);

// Socket layer start-up and shutdown; every successful start is balanced by
// one stop. 0 on success.
int plat_net_start();
void plat_net_stop();

// An IPv4 UDP socket, or PLAT_INVALID_SOCKET.
plat_socket plat_udp_socket();
// 0 on success.
int plat_socket_close(plat_socket s);

// Makes an ICMP error caused by an earlier send unable to fail a later
// receive. Best effort: the result may be ignored.
int plat_socket_ignore_icmp_errors(plat_socket s);

// The local address the system uses toward `peer`, or 0 (any) when it cannot
// be learnt.
uint32_t plat_local_address_toward(const plat_endpoint *peer);

// Claims the pair of endpoints (local, peer) for one socket, so that no
// second socket on this host (in this process or another) is aimed from the
// same local endpoint at the same peer while the claim is held. The system
// holds the claim and drops it when it is released or the process ends.
// 1 when claimed (release it with plat_release_pair), 0 when the pair is
// claimed already, -1 when no claim could be made (no descriptor left).
// Where the bind below is exclusive and so refuses a second socket on the
// local endpoint anyway (Windows), there is nothing to claim: 1, with
// *claim PLAT_INVALID_SOCKET.
int plat_claim_pair(const plat_endpoint *local, const plat_endpoint *peer, plat_socket *claim);
void plat_release_pair(plat_socket claim);

// Binds to the local endpoint, which no other socket may share; 0 on success.
int plat_bind(plat_socket s, const plat_endpoint *local);
// As plat_bind, but on Linux the port may be shared with other sockets of the
// same user that are each connected to another peer (plat_connect below);
// on Windows, which cannot deliver by sender among such sockets, the bind is
// exclusive all the same.
int plat_bind_shared(plat_socket s, const plat_endpoint *local);
// Restricts a bound socket to `peer`: where sockets share a port (Linux), the
// system then delivers each datagram to the socket connected to its sender.
// 1 when connected, so that plat_sendto may be given no address; 0 where the
// platform leaves the socket unconnected because its bind was exclusive
// (Windows, where a connected socket would report ICMP errors of its own);
// -1 on failure.
int plat_connect(plat_socket s, const plat_endpoint *peer);
// The address and port a socket is bound to; 0 on success.
int plat_socket_name(plat_socket s, plat_endpoint *local);
int plat_set_receive_buffer(plat_socket s, int32_t bytes);
int plat_set_send_buffer(plat_socket s, int32_t bytes);
// 0 milliseconds means wait without limit.
int plat_set_receive_timeout(plat_socket s, uint32_t milliseconds);

// Bytes sent or received, or -1 with plat_last_error() telling why. A
// socket that plat_connect connected is sent to with `to` null.
int32_t plat_sendto(plat_socket s, const void *data, int32_t length, const plat_endpoint *to);
int32_t plat_recvfrom(plat_socket s, void *buffer, int32_t capacity, plat_endpoint *from);
plat_error plat_last_error();

// A receive timeout (above) ends on the system's timer tick, ticks late; the
// two calls below wait to the microsecond (as finely as the system's timers
// allow) and finish what a receive timeout leaves.
// The length of the system's timer tick, in microseconds: how coarsely a
// receive timeout is counted.
uint32_t plat_timer_tick_us();
// Waits until a datagram can be received on `s`, at most `microseconds`
// (more than 0): 1 when one can, 0 when the time is up, -1 with
// plat_last_error() telling why. Linux never ends it early; Windows promises
// no such thing, so a caller that must not end early checks its clock.
int plat_wait_readable(plat_socket s, uint32_t microseconds);
// As plat_recvfrom, for a socket that plat_wait_readable found readable:
// takes the datagram without waiting for another.
int32_t plat_recvfrom_ready(plat_socket s, void *buffer, int32_t capacity, plat_endpoint *from);

// A monotonic clock in whole microseconds.
uint64_t plat_monotonic_us();

// Fills `out` with bytes from the operating system's random source, which
// differ from one call to the next, also across processes. 0 on success.
int plat_random_bytes(void *out, size_t length);

// Synchronous file I/O: bytes transferred or -1; close gives 0 on success.
int32_t plat_file_write(plat_file f, const void *data, int32_t length);
int32_t plat_file_read(plat_file f, void *buffer, int32_t capacity);
int plat_file_close(plat_file f);

// Failure injection for tests, after SQLite's replaceable system calls: when
// a hook is set, each call below asks it first and fails as the operating
// system would when it answers true, with the system's own error code set
// (errno, WSAGetLastError) to the class the hook chose, so that
// plat_last_error() and every caller above take the path of a real failure.
// Allocations and frees are reported too, so a test can count what stays
// live. Without a hook (always, outside tests) this costs one test of a
// pointer.
enum plat_call {
    PLAT_CALL_ALLOC,
    PLAT_CALL_FREE, // reported only; it cannot fail
    PLAT_CALL_NET_START,
    PLAT_CALL_SOCKET, // also the temporary socket that learns the local address
    PLAT_CALL_BIND,
    PLAT_CALL_SOCKOPT,
    PLAT_CALL_SOCKET_CLOSE,
    PLAT_CALL_RANDOM,
    PLAT_CALL_SEND,    // plat_sendto
    PLAT_CALL_RECEIVE, // plat_recvfrom and plat_recvfrom_ready
    PLAT_CALL_WAIT,    // plat_wait_readable
    PLAT_CALL_KINDS,   // how many kinds there are
};
// Answers whether the call fails; when it does, *error (PLAT_ERROR_OTHER
// unless the hook says otherwise) is what plat_last_error() then reports.
using plat_fault_hook = bool (*)(plat_call call, plat_error *error);
void plat_set_fault_hook(plat_fault_hook hook);
// True when the call must fail, the system's error code set already; used
// by the platform files.
bool plat_inject_failure(plat_call call);
// Sets the system's error code of this thread to one of the class given, as
// a failing call of that class would; for plat_inject_failure.
void plat_set_last_error(plat_error error);
