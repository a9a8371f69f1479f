// The C++ wrapper against a scripted device on 127.0.0.2. Built twice, as
// C++17 and as C++20 (where the std::span overloads exist).
#include <gtest/gtest.h>

#include <array>
#include <thread>
#include <vector>

#include "olvadi.hpp"
#include "support/frames.h"
#include "support/items.h"
#include "support/peer.h"

namespace {

// Checks the wrapper's error codes, ownership of the handle and exchanges by running a real handle
// against a peer in the same process. Calls on dev_ block until a reply comes, so a test starts
// answer() with the exact number of requests first, makes the calls, then joins before it looks at
// the recorded frames. Tests that expect no reply leave the script out and read the peer's socket
// themselves.
constexpr uint16_t TIMESTAMP_READ = 0x0583;
constexpr uint16_t VALUES_WRITE = 0x1183;
constexpr uint16_t VALUES_READ = 0x1283;

// The command sits low byte first in bytes 4 and 5, and the top two bits of byte 5 are masked off:
// 0x83, 0x05 gives 0x0583.
uint16_t command_of(const bytes &frame)
{
    return static_cast<uint16_t>(((frame[5] & 0x3F) << 8) | frame[4]);
}

// True when a handle to the device on 127.0.0.2 at `port` is open: a second
// one is then refused.
bool device_has_handle(uint16_t port)
{
    olvadi_handle *h = nullptr;
    int32_t rc = olvadi_create(&h, "127.0.0.2", port, 100);
    // When the probe does get the port it must give it back at once, or it would itself block the
    // next open.
    if (rc == OLVADI_OK)
        olvadi_destroy(h);
    return rc == OLVADI_ERR_BIND;
}

class Wrapper : public ::testing::Test {
protected:
    void SetUp() override
    {
        plat_net_start();
        // The library binds the peer's port number on its own loopback address, where another
        // program may already hold it. Each retry builds the new peer before the old one is
        // released, so it comes up on a different port. An error other than a failed bind ends the
        // setup at once.
        for (int attempt = 0; attempt < 20 && !dev_; ++attempt) {
            peer_ = std::make_unique<test_peer>();
            std::error_code ec;
            dev_ = olvadi::device::open(std::string("127.0.0.2"), peer_->port(), 2000, ec);
            if (ec && ec != OLVADI_ERR_BIND)
                FAIL() << ec.message();
        }
        ASSERT_TRUE(dev_);
    }
    void TearDown() override
    {
        // A test that stops at a failed ASSERT never reaches its own join, and destroying a
        // joinable std::thread would terminate the whole program.
        if (script_.joinable())
            script_.join();
        plat_net_stop();
    }

    // The device answers `count` requests as a device does: the timestamp
    // 7, 9; each read value filled with its id's low byte; writes kept.
    void answer(int count)
    {
        // This thread appends to requests_ without a lock, so the test may read it only after
        // join(). A failed ASSERT in here leaves just the lambda, and the remaining requests then
        // go unanswered.
        script_ = std::thread([this, count] {
            for (int i = 0; i < count; ++i) {
                datagram d;
                ASSERT_TRUE(peer_->receive(&d));
                requests_.push_back(d.data);
                uint16_t command = command_of(d.data);
                bytes payload;
                if (command == TIMESTAMP_READ)
                    payload = {0, 0, 0, 7, 0, 0, 0, 9};
                // Items start at byte 8 and take eight bytes each: a four-byte id, then a two-byte
                // length, both high byte first. The frame's last two bytes are not item data. Two
                // items make 26 bytes, so the loop runs at 8 and 16 and stops at 24. Id 0x22 with
                // length 6 adds six bytes of 0x22.
                for (size_t at = 8; command == VALUES_READ && at + 8 <= d.data.size() - 2; at += 8)
                    payload.insert(payload.end(), static_cast<size_t>(d.data[at + 4] << 8 | d.data[at + 5]),
                                   d.data[at + 3]);
                // The request's byte 6 is echoed as the sequence, and a write is answered with an
                // empty payload.
                peer_->send_to(library_endpoint(peer_->port()), make_reply(command, d.data[6], payload));
            }
        });
    }
    void join() { script_.join(); }

    std::unique_ptr<test_peer> peer_;
    olvadi::device dev_;
    std::thread script_;
    std::vector<bytes> requests_;
};

} // namespace

TEST(WrapperCodes, CategoryAndComparisons)
{
    const std::error_category &cat = olvadi::category();
    EXPECT_STREQ(cat.name(), "olvadi");
    // std::error_code compares categories by address, so there must be a single instance for equal
    // codes to match.
    EXPECT_EQ(&cat, &olvadi::category());
    for (int32_t code = 0; code <= 18; ++code)
        EXPECT_EQ(cat.message(code), olvadi_result_text(code));

    std::error_code ok = OLVADI_OK;
    EXPECT_FALSE(ok);
    std::error_code timeout = olvadi::make_error_code(16);
    EXPECT_TRUE(timeout);
    EXPECT_EQ(timeout, OLVADI_ERR_RX_TIMEOUT);
    EXPECT_NE(timeout, OLVADI_ERR_TX_TIMEOUT);
    EXPECT_EQ(timeout.message(), "no reply from the device within the timeout");
    // Another category's 16 is another error.
    EXPECT_NE(timeout, std::error_code(16, std::generic_category()));

    uint32_t version = 0;
    EXPECT_FALSE(olvadi::version_get(version));
    EXPECT_EQ(version, 0x0201u);
}

TEST(WrapperOpen, FailureLeavesAnEmptyDevice)
{
    std::error_code ec;
    // A host name is refused, since the address has to be numeric.
    olvadi::device dev = olvadi::device::open("localhost", 5020, 100, ec);
    EXPECT_EQ(ec, OLVADI_ERR_ARGUMENT);
    EXPECT_FALSE(dev);
    EXPECT_EQ(dev.native_handle(), nullptr);
    uint32_t a = 0, b = 0;
    EXPECT_EQ(dev.timestamp_get(a, b), OLVADI_ERR_ARGUMENT);
    // Closing a device that holds nothing is not an error, unlike an exchange on it.
    EXPECT_FALSE(dev.close());

    dev = olvadi::device::open("127.0.0.2", 0, 100, ec);
    EXPECT_EQ(ec, OLVADI_ERR_ARGUMENT);
    // In microseconds this is 4294968000, just over the 32-bit maximum of 4294967295; 4294967 ms
    // would still fit.
    dev = olvadi::device::open("127.0.0.2", 5020, 4294968, ec);
    EXPECT_EQ(ec, OLVADI_ERR_ARGUMENT);
}

TEST_F(Wrapper, ExchangesReturnErrorCodes)
{
    answer(3);
    uint32_t first = 0, second = 0;
    EXPECT_FALSE(dev_.timestamp_get(first, second));
    EXPECT_EQ(first, 7u);
    EXPECT_EQ(second, 9u);

    std::vector<olvadi_value> written = {item(0x0102, 2, 0xBEEF)};
    EXPECT_FALSE(dev_.values_set(written.data(), written.size()));

    uint8_t six[6] = {};
    std::vector<olvadi_value> read = {item(0x11, 2), item(0x22, 6)};
    read[1].data = six;
    EXPECT_FALSE(dev_.values_get(read.data(), read.size()));
    join();
    // Id 0x11 with length 2 is answered with 0x11, 0x11, which reads as 0x1111. The six-byte value
    // lands in the caller's buffer instead.
    EXPECT_EQ(read[0].value, 0x1111u);
    EXPECT_EQ(bytes(six, six + 6), bytes(6, 0x22));
    ASSERT_EQ(requests_.size(), 3u);
    // The second frame of a handle that started at a random sequence byte.
    auto second_sequence = static_cast<uint8_t>(requests_[0][6] + 1);
    EXPECT_EQ(requests_[1], make_frame(VALUES_WRITE, 0, second_sequence, 0, {0, 0, 1, 2, 0, 2, 0xBE, 0xEF}));
}

TEST_F(Wrapper, UnacknowledgedWriteAndTimeout)
{
    std::vector<olvadi_value> written = {item(1, 1, 0x5A)};
    // With false the call returns without waiting for a reply, so no script is needed here.
    EXPECT_FALSE(dev_.values_set(written.data(), written.size(), false));
    datagram d;
    ASSERT_TRUE(peer_->receive(&d));
    EXPECT_EQ(d.data[7], 1); // no reply asked for

    // The old handle holds the port until it is closed.
    ASSERT_FALSE(dev_.close());
    std::error_code ec;
    dev_ = olvadi::device::open("127.0.0.2", peer_->port(), 100, ec);
    ASSERT_FALSE(ec) << ec.message();
    uint32_t first = 1, second = 2;
    EXPECT_EQ(dev_.timestamp_get(first, second), OLVADI_ERR_RX_TIMEOUT);
    // A timed-out call leaves the caller's variable as it was.
    EXPECT_EQ(first, 1u);
}

TEST_F(Wrapper, MoreItemsThanOneCallTakesSendNothing)
{
    // One more than 16 bits can count; cut to that width it would become 0.
    std::vector<olvadi_value> many(65536, item(1, 1));
    EXPECT_EQ(dev_.values_get(many.data(), many.size()), OLVADI_ERR_ARGUMENT);
    EXPECT_EQ(dev_.values_set(many.data(), many.size()), OLVADI_ERR_ARGUMENT);
    datagram d;
    EXPECT_FALSE(peer_->receive(&d, 200));
}

TEST_F(Wrapper, MovingHandsOverTheHandleAndDestroyingFreesIt)
{
    uint16_t port = peer_->port();
    // Kept to show that each move passes on this same handle rather than opening another.
    olvadi_handle *h = dev_.native_handle();
    EXPECT_TRUE(device_has_handle(port));

    olvadi::device moved(std::move(dev_));
    EXPECT_FALSE(dev_);
    EXPECT_EQ(moved.native_handle(), h);
    answer(1);
    uint32_t a = 0, b = 0;
    EXPECT_FALSE(moved.timestamp_get(a, b));
    join();

    olvadi::device assigned;
    assigned = std::move(moved);
    EXPECT_EQ(assigned.native_handle(), h);
    EXPECT_FALSE(moved);
    {
        // The inner scope ends the last owner's life, so its destructor has to free the port
        // before the probe below.
        olvadi::device gone(std::move(assigned));
    }
    EXPECT_FALSE(device_has_handle(port));
    EXPECT_FALSE(assigned.close());
}

#if defined(__cpp_lib_span)
TEST_F(Wrapper, SpanOverloads)
{
    answer(2);
    std::array<olvadi_value, 2> written = {item(0x10, 1, 0x42), item(0x11, 4, 0x01020304)};
    EXPECT_FALSE(dev_.values_set(std::span<const olvadi_value>(written)));
    std::array<olvadi_value, 2> read = {item(0x33, 1), item(0x44, 3)};
    EXPECT_FALSE(dev_.values_get(read));
    join();
    EXPECT_EQ(read[0].value, 0x33u);
    // Three bytes of 0x44 fill the low end of the value, leaving the top byte zero.
    EXPECT_EQ(read[1].value, 0x444444u);
}
#endif
