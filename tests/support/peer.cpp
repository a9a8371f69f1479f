/*
 * Gives tests a real UDP socket to play the device with, and pairs it with a library handle on the
 * same port number. Failures are reported to GoogleTest without stopping the test, so callers must
 * check for null pointers. The caller owns what the open functions return.
 */
#include "peer.h"

#include <gtest/gtest.h>

test_peer::test_peer(uint32_t address, uint16_t port)
{
    plat_net_start();
    socket_ = plat_udp_socket();
    plat_endpoint want{true, port, address};
    // The name is read back after binding because port 0 lets the system choose; local_ then holds
    // the real port.
    if (socket_ == PLAT_INVALID_SOCKET || plat_bind(socket_, &want) != 0 || plat_socket_name(socket_, &local_) != 0)
        ADD_FAILURE() << "test peer could not bind its address";
}

test_peer::~test_peer()
{
    if (socket_ != PLAT_INVALID_SOCKET)
        plat_socket_close(socket_);
    plat_net_stop();
}

bool test_peer::receive(datagram *out, uint32_t timeout_ms)
{
    plat_set_receive_timeout(socket_, timeout_ms);
    // Larger than any UDP payload over IPv4 (65507 bytes), so nothing is cut off. The buffer then
    // shrinks to the received size, and an empty datagram still counts as received.
    out->data.resize(65536);
    for (;;) {
        int32_t n = plat_recvfrom(socket_, out->data.data(), static_cast<int32_t>(out->data.size()), &out->from);
        if (n >= 0) {
            out->data.resize(static_cast<size_t>(n));
            return true;
        }
        if (plat_last_error() != PLAT_ERROR_INTERRUPTED)
            return false;
    }
}

void test_peer::send_to(const plat_endpoint &to, const bytes &data)
{
    int32_t n = plat_sendto(socket_, data.data(), static_cast<int32_t>(data.size()), &to);
    EXPECT_EQ(n, static_cast<int32_t>(data.size())) << "test peer could not send";
}

device_and_handle open_device_and_handle(uint32_t timeout_ms)
{
    device_and_handle dh;
    // Only OLVADI_ERR_BIND is retried, each time with a new peer and so a newly chosen port. Both
    // pointers are cleared after a failed attempt, so the caller never sees a deleted device.
    for (int attempt = 0; attempt < 20; ++attempt) {
        dh.device = new test_peer();
        int32_t rc = olvadi_create(&dh.handle, "127.0.0.2", dh.device->port(), timeout_ms);
        if (rc == OLVADI_OK)
            return dh;
        delete dh.device;
        dh.device = nullptr;
        dh.handle = nullptr;
        if (rc != OLVADI_ERR_BIND) {
            ADD_FAILURE() << "olvadi_create gave " << rc;
            return dh;
        }
    }
    ADD_FAILURE() << "no free port pair for a test device";
    return dh;
}

test_peer *open_device_with_free_pair()
{
    device_and_handle dh = open_device_and_handle(100);
    if (dh.handle == nullptr)
        return nullptr;
    // Destroyed so that the test can create its own handle to this port; the device stays open and
    // the caller must delete it.
    EXPECT_EQ(olvadi_destroy(dh.handle), OLVADI_OK);
    return dh.device;
}

// Accepts the result of a failed open, and clears the struct so that a second call does nothing.
void close_device_and_handle(device_and_handle *dh)
{
    if (dh->handle != nullptr) {
        EXPECT_EQ(olvadi_destroy(dh->handle), OLVADI_OK);
    }
    delete dh->device;
    *dh = device_and_handle{};
}

uint64_t now_ms()
{
    return plat_monotonic_us() / 1000;
}
