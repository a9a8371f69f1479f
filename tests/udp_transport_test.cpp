// The UDP transport against a scripted device on 127.0.0.2: where datagrams
// leave from, which ones are taken, and how long a wait lasts.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "handle.h"
#include "transport/transport.h"
#include "transport/datagram.h"
#include "support/peer.h"

namespace {

// Generous for a loaded machine; only the upper bound of a wait is loose.
constexpr uint64_t SLACK_MS = 150;

class UdpTransport : public ::testing::Test {
protected:
    void open(uint32_t timeout_ms)
    {
        dh_ = open_device_and_handle(timeout_ms);
        ASSERT_NE(dh_.handle, nullptr);
    }
    void TearDown() override { close_device_and_handle(&dh_); }

    test_peer &device() { return *dh_.device; }
    olvadi_handle *handle() { return dh_.handle; }
    plat_endpoint library() { return library_endpoint(device().port()); }

    int32_t send(const bytes &data)
    {
        return handle()->transport->send(handle(), data.data(), static_cast<int32_t>(data.size()));
    }
    // Each call waits for a reply of its own, as each exchange does: the
    // deadline of the previous one goes first.
    int32_t receive()
    {
        handle()->rx_deadline_us = 0;
        return handle()->transport->receive(handle(), handle()->rx_buffer, HANDLE_BUFFER_SIZE);
    }

    device_and_handle dh_;
};

} // namespace

TEST_F(UdpTransport, SendsFromTheDevicesPortNumberToIt)
{
    open(250);
    EXPECT_EQ(handle()->rx_timeout_us, 250000u);
    bytes frame = {0xF0, 0x5A, 0x00, 0x0A, 0x83, 0x05, 0x00, 0x00, 0xA5, 0x0F};
    EXPECT_EQ(send(frame), 10);
    datagram got;
    ASSERT_TRUE(device().receive(&got));
    EXPECT_EQ(got.data, frame);
    EXPECT_EQ(got.from.address, LOOPBACK_LIBRARY);
    EXPECT_EQ(got.from.port, device().port());
}

TEST_F(UdpTransport, TakesOnlyTheDevicesDatagrams)
{
    open(2000);
    test_peer same_address_other_port(LOOPBACK_DEVICE);
    test_peer other_address(LOOPBACK_OTHER);
    same_address_other_port.send_to(library(), {1, 1, 1});
    other_address.send_to(library(), {2, 2, 2, 2});
    device().send_to(library(), {3, 3, 3, 3, 3});
    EXPECT_EQ(receive(), 5);
    EXPECT_EQ(handle()->rx_buffer[0], 3);
}

TEST_F(UdpTransport, FullSizeReplyBehindFullSizeStraysIsStillTaken)
{
    // Datagrams that are not the reply (strays, stale copies of earlier
    // replies) may sit in the socket when a reply of the largest size
    // arrives; the socket must have room for it too, or the kernel drops it.
    open(2000);
    test_peer same_address_other_port(LOOPBACK_DEVICE);
    test_peer other_address(LOOPBACK_OTHER);
    bytes big(UDP_IPV4_DATAGRAM_MAX, 0x11);
    same_address_other_port.send_to(library(), big);
    other_address.send_to(library(), big);
    big[0] = 0x22;
    device().send_to(library(), big); // a stale copy from the device itself
    big[0] = 0x33;
    device().send_to(library(), big);
    EXPECT_EQ(receive(), static_cast<int32_t>(UDP_IPV4_DATAGRAM_MAX));
    EXPECT_EQ(handle()->rx_buffer[0], 0x22);
    EXPECT_EQ(receive(), static_cast<int32_t>(UDP_IPV4_DATAGRAM_MAX));
    EXPECT_EQ(handle()->rx_buffer[0], 0x33);
}

TEST_F(UdpTransport, PortUnreachableFromAnEarlierSendDoesNotFailTheWait)
{
    open(200);
    uint16_t port = device().port();
    // The device goes away, so every frame draws an ICMP port unreachable.
    // Windows would fail the following receive with WSAECONNRESET unless the
    // socket is told to ignore it; Linux reports it on connected sockets,
    // which the library's are, on the next receive or send. Either way the
    // wait times out, and no send fails for it.
    delete dh_.device;
    dh_.device = nullptr;
    for (int frame = 0; frame < 3; ++frame) {
        EXPECT_EQ(send({1, 2, 3}), 3) << frame;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(send({4, 5, 6}), 3) << frame << ": the earlier frame's ICMP error failed this send";
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(receive(), TRANSPORT_ERR_RX_TIMEOUT) << frame;
    }
    // Back on the same address and port, the device is heard again.
    dh_.device = new test_peer(LOOPBACK_DEVICE, port);
    ASSERT_EQ(dh_.device->port(), port);
    EXPECT_EQ(send({7}), 1);
    datagram d;
    ASSERT_TRUE(device().receive(&d));
    EXPECT_EQ(d.data, bytes{7});
    device().send_to(library(), {0x44});
    EXPECT_EQ(receive(), 1);
    EXPECT_EQ(handle()->rx_buffer[0], 0x44);
}

TEST_F(UdpTransport, DeviceOnTheAddressTheLibrarySendsFromIsRefused)
{
    // The library would bind the device's own endpoint and talk to itself:
    // 15, as when the device holds that port, and nothing sent.
    open(100);
    olvadi_handle *h = nullptr;
    EXPECT_EQ(olvadi_create(&h, "127.0.0.1", device().port(), 100), OLVADI_ERR_BIND);
    EXPECT_EQ(h, nullptr);
    datagram d;
    EXPECT_FALSE(device().receive(&d, 100));
}

TEST_F(UdpTransport, EmptyDatagramFromTheDeviceIsZeroBytes)
{
    open(1000);
    device().send_to(library(), {});
    EXPECT_EQ(receive(), 0);
}

TEST_F(UdpTransport, TimesOutWithNothingComing)
{
    open(200);
    uint64_t start = now_ms();
    EXPECT_EQ(receive(), TRANSPORT_ERR_RX_TIMEOUT);
    uint64_t took = now_ms() - start;
    EXPECT_GE(took, 200u);
    EXPECT_LE(took, 200 + SLACK_MS);
    // The socket stays usable after a timeout.
    device().send_to(library(), {7});
    EXPECT_EQ(receive(), 1);
}

TEST_F(UdpTransport, StraysDoNotStretchTheWait)
{
    const uint32_t timeout_ms = 400;
    open(timeout_ms);
    std::atomic<bool> stop{false};
    plat_endpoint to = library();
    std::thread strays([&] {
        test_peer stranger(LOOPBACK_OTHER);
        test_peer neighbour(LOOPBACK_DEVICE);
        while (!stop) {
            stranger.send_to(to, {0xEE});
            neighbour.send_to(to, {0xDD});
            std::this_thread::sleep_for(std::chrono::milliseconds(7));
        }
    });
    uint64_t start = now_ms();
    int32_t got = receive();
    uint64_t took = now_ms() - start;
    stop = true;
    strays.join();
    EXPECT_EQ(got, TRANSPORT_ERR_RX_TIMEOUT);
    // Each wait after a stray gets what is left to the microsecond, so the
    // whole never ends early.
    EXPECT_GE(took, timeout_ms);
    EXPECT_LE(took, timeout_ms + SLACK_MS);
}

// The receive straight through the table, keeping the handle's deadline as
// an exchange leaves it between two receives for the same reply.
int32_t receive_for_same_reply(olvadi_handle *h)
{
    return h->transport->receive(h, h->rx_buffer, HANDLE_BUFFER_SIZE);
}

TEST_F(UdpTransport, FirstReceiveSetsTheDeadlineAndALaterOneKeepsToIt)
{
    open(400);
    // The first receive for a reply sets the deadline a whole timeout on.
    ASSERT_EQ(handle()->rx_deadline_us, 0u);
    device().send_to(library(), {1, 2});
    uint64_t before = plat_monotonic_us();
    ASSERT_EQ(receive_for_same_reply(handle()), 2);
    uint64_t after = plat_monotonic_us();
    EXPECT_GE(handle()->rx_deadline_us, before + 400 * 1000);
    EXPECT_LE(handle()->rx_deadline_us, after + 400 * 1000);

    // A later receive for the same reply (the first took a stale one) waits
    // only for what is left: here 100 ms of the 400.
    handle()->rx_deadline_us = plat_monotonic_us() + 100 * 1000;
    uint64_t start = now_ms();
    EXPECT_EQ(receive_for_same_reply(handle()), TRANSPORT_ERR_RX_TIMEOUT);
    uint64_t took = now_ms() - start;
    EXPECT_GE(took, 98u); // the deadline was set a moment before the start
    EXPECT_LE(took, 100 + SLACK_MS);

    // One whose deadline has passed ends at once, having waited for nothing.
    handle()->rx_deadline_us = plat_monotonic_us() - 1;
    start = now_ms();
    EXPECT_EQ(receive_for_same_reply(handle()), TRANSPORT_ERR_RX_TIMEOUT);
    EXPECT_LE(now_ms() - start, SLACK_MS);
}

TEST_F(UdpTransport, TimeoutZeroWaitsWithoutLimit)
{
    open(0);
    EXPECT_EQ(handle()->rx_timeout_us, 0u);
    plat_endpoint to = library();
    std::thread late([&] {
        test_peer stranger(LOOPBACK_OTHER);
        stranger.send_to(to, {0xEE});
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        device().send_to(to, {1, 2});
    });
    uint64_t start = now_ms();
    int32_t got = receive();
    uint64_t took = now_ms() - start;
    late.join();
    EXPECT_EQ(got, 2);
    EXPECT_GE(took, 290u);
}

TEST_F(UdpTransport, LessThanAMillisecondLeftIsStillWaitedFor)
{
    // What a stray or stale datagram leaves of the timeout may be under a
    // millisecond: it is waited out (not taken for no limit, nor cut short),
    // and a reply within it is taken.
    open(1000);
    for (bool reply : {false, true}) {
        if (reply)
            device().send_to(library(), {9, 9});
        handle()->rx_timeout_us = 999;
        uint64_t start = plat_monotonic_us();
        int32_t got = receive();
        uint64_t took = plat_monotonic_us() - start;
        if (reply) {
            EXPECT_EQ(got, 2);
        } else {
            EXPECT_EQ(got, TRANSPORT_ERR_RX_TIMEOUT);
            EXPECT_GE(took, 999u);
        }
        EXPECT_LE(took, SLACK_MS * 1000);
    }
}

TEST_F(UdpTransport, SecondHandleForTheSamePortCannotBind)
{
    open(100);
    olvadi_handle *second = nullptr;
    EXPECT_EQ(olvadi_create(&second, "127.0.0.2", device().port(), 100), OLVADI_ERR_BIND);
    EXPECT_EQ(second, nullptr);
    // Once the first is gone the port is free again.
    ASSERT_EQ(olvadi_destroy(dh_.handle), OLVADI_OK);
    dh_.handle = nullptr;
    ASSERT_EQ(olvadi_create(&second, "127.0.0.2", device().port(), 100), OLVADI_OK);
    dh_.handle = second;
}

TEST_F(UdpTransport, DatagramLargerThanIpv4CarriesIsRefused)
{
    open(100);
    bytes largest(UDP_IPV4_DATAGRAM_MAX, 0x11);
    EXPECT_EQ(send(largest), static_cast<int32_t>(UDP_IPV4_DATAGRAM_MAX));
    bytes too_large(UDP_IPV4_DATAGRAM_MAX + 1, 0x22);
    EXPECT_EQ(send(too_large), TRANSPORT_ERR_SOCKET);
    datagram got;
    ASSERT_TRUE(device().receive(&got));
    EXPECT_EQ(got.data.size(), UDP_IPV4_DATAGRAM_MAX);
}

TEST_F(UdpTransport, OperationsWithoutContextAreRefused)
{
    open(100);
    EXPECT_EQ(handle()->transport->set_timeout(handle(), 5000), 0);
    ASSERT_EQ(handle()->transport->close(handle()), 0);
    EXPECT_EQ(send({1}), TRANSPORT_ERR_ARGUMENT);
    EXPECT_EQ(receive(), TRANSPORT_ERR_ARGUMENT);
    EXPECT_EQ(handle()->transport->set_timeout(handle(), 5000), TRANSPORT_ERR_ARGUMENT);
    EXPECT_EQ(handle()->transport->close(handle()), TRANSPORT_ERR_ARGUMENT);
    // The handle itself is still released by destroy.
}

TEST(DeviceTransport, OperationsWithoutContextAreRefused)
{
    alignas(olvadi_handle) static unsigned char block[sizeof(olvadi_handle)] = {};
    auto *h = reinterpret_cast<olvadi_handle *>(block);
    uint8_t byte = 0;
    EXPECT_EQ(device_transport.open(h, nullptr, 1, 0), TRANSPORT_ERR_ARGUMENT);
    EXPECT_EQ(device_transport.open(h, "\\\\.\\COM1", 1, 0), TRANSPORT_ERR_UNSUPPORTED);
    EXPECT_EQ(h->transport_ctx, nullptr);
    EXPECT_EQ(device_transport.send(h, &byte, 1), TRANSPORT_ERR_ARGUMENT);
    EXPECT_EQ(device_transport.receive(h, &byte, 1), TRANSPORT_ERR_ARGUMENT);
    EXPECT_EQ(device_transport.set_timeout(h, 1000), TRANSPORT_ERR_ARGUMENT);
    EXPECT_EQ(device_transport.close(h), TRANSPORT_ERR_ARGUMENT);
}
