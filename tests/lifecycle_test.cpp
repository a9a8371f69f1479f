// Creating and destroying handles: argument checks, the choice of transport,
// and what a caller gets back on each path.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "handle.h"
#include "transport/transport.h"
#include "olvadi.h"
#include "support/items.h"
#include "support/peer.h"

namespace {

olvadi_handle *const SENTINEL = reinterpret_cast<olvadi_handle *>(static_cast<uintptr_t>(0x5E5E5E50));

} // namespace

TEST(Create, RefusesBadArgumentsAndWritesNothing)
{
    struct {
        const char *what;
        bool null_out;
        const char *target;
        uint16_t port;
        uint32_t timeout_ms;
    } const cases[] = {
        {"null out", true, "127.0.0.2", 5020, 100},
        {"null target", false, nullptr, 5020, 100},
        {"port 0", false, "127.0.0.2", 0, 100},
        {"timeout whose microseconds would wrap", false, "127.0.0.2", 5020, 4294968},
        {"largest timeout", false, "127.0.0.2", 5020, UINT32_MAX},
    };
    for (const auto &c : cases) {
        olvadi_handle *h = SENTINEL;
        EXPECT_EQ(olvadi_create(c.null_out ? nullptr : &h, c.target, c.port, c.timeout_ms), OLVADI_ERR_ARGUMENT)
            << c.what;
        EXPECT_EQ(h, SENTINEL) << c.what;
    }
}

TEST(Create, LargestTimeoutThatFitsIsKeptInMicroseconds)
{
    test_peer device;
    for (uint32_t timeout_ms : {0u, 250u, 4294967u}) {
        olvadi_handle *h = nullptr;
        ASSERT_EQ(olvadi_create(&h, "127.0.0.2", device.port(), timeout_ms), OLVADI_OK) << timeout_ms;
        EXPECT_EQ(h->rx_timeout_us, timeout_ms * 1000u);
        EXPECT_EQ(h->marker, OLVADI_HANDLE_MARKER);
        EXPECT_EQ(h->transport, &udp_transport);
        EXPECT_NE(h->transport_ctx, nullptr);
        EXPECT_EQ(olvadi_destroy(h), OLVADI_OK);
    }
}

TEST(Create, EachHandleStartsAtItsOwnSequenceByte)
{
    // Handles made one after another on the same port, as a program that
    // remakes its handle after a timeout does: were they to start alike, a
    // reply that came too late for one would match the next one's request.
    test_peer device;
    std::set<uint8_t> first_bytes;
    for (int i = 0; i < 64; ++i) {
        olvadi_handle *h = nullptr;
        ASSERT_EQ(olvadi_create(&h, "127.0.0.2", device.port(), 100), OLVADI_OK) << i;
        first_bytes.insert(h->sequence);
        EXPECT_EQ(olvadi_destroy(h), OLVADI_OK);
    }
    // 64 draws of a byte give about 56 distinct values; 16 is far below
    // anything chance would give.
    EXPECT_GE(first_bytes.size(), 16u);
}

TEST(Create, DevicePathIsRefusedAsUnsupported)
{
    olvadi_handle *h = SENTINEL;
    EXPECT_EQ(olvadi_create(&h, "\\\\.\\COM1", 5020, 100), OLVADI_ERR_GENERAL);
    EXPECT_EQ(h, SENTINEL);
    // The prefix alone is enough to choose the device transport.
    EXPECT_EQ(olvadi_create(&h, "\\\\.\\", 5020, 100), OLVADI_ERR_GENERAL);
    EXPECT_EQ(h, SENTINEL);
}

TEST(Create, EverythingElseGoesToUdpWhichWantsDottedDecimal)
{
    // None of these is a device path, and none is an IPv4 address.
    const char *const targets[] = {
        "\\\\.",       // three of the prefix's characters
        "\\\\",        // two backslashes
        "\\\\?\\COM1", // another namespace
        "abc",         "localhost",  "1.2.3",      "1.2.3.4.5",  "256.0.0.1", "",           " 127.0.0.2",
        "127.0.0.2 ",  "127.0.0.02", "127.0.0.-2", "127.0.0.+2", "127.0..2",  "0x7f.0.0.2",
    };
    for (const char *target : targets) {
        olvadi_handle *h = SENTINEL;
        EXPECT_EQ(olvadi_create(&h, target, 5020, 100), OLVADI_ERR_ARGUMENT) << '"' << target << '"';
        EXPECT_EQ(h, SENTINEL) << target;
    }
}

TEST(Destroy, ChecksPointerThenMarker)
{
    EXPECT_EQ(olvadi_destroy(nullptr), OLVADI_ERR_ARGUMENT);

    // The marker without a transport.
    alignas(olvadi_handle) static unsigned char block[sizeof(olvadi_handle)];
    std::memset(block, 0, sizeof block);
    auto *fake = reinterpret_cast<olvadi_handle *>(block);
    fake->marker = OLVADI_HANDLE_MARKER;
    fake->transport = nullptr;
    EXPECT_EQ(olvadi_destroy(fake), OLVADI_ERR_GENERAL);
}

// Every function that takes a handle answers 2 to what is not one, after
// the checks of its other arguments and before reading anything through the
// pointer: a block that never was a handle, one whose marker is off by one
// bit, and blocks at addresses no handle can have, whose marker is then never
// read (so one that holds the right marker gives 2, not the 13 of a marker
// without a transport). Nothing is written to any of them.
TEST(NotAHandle, EveryFunctionThatTakesOneAnswers2)
{
    struct {
        const char *what;
        size_t offset; // from a block aligned as a handle is
        uint32_t marker;
    } const cases[] = {
        {"a zeroed block", 0, 0},
        {"a marker off by one bit", 0, OLVADI_HANDLE_MARKER ^ 1u},
        {"one byte off alignment, a wrong marker", 1, 0x12345678},
        {"a word off alignment, zero", 4, 0},
        {"8 bytes off alignment, the right marker", 8, OLVADI_HANDLE_MARKER},
        {"32 bytes off alignment, the right marker", 32, OLVADI_HANDLE_MARKER},
    };
    alignas(olvadi_handle) static unsigned char storage[sizeof(olvadi_handle) + 64];
    static unsigned char before[sizeof storage];
    for (const auto &c : cases) {
        std::memset(storage, 0, sizeof storage);
        std::memcpy(storage + c.offset, &c.marker, sizeof c.marker);
        std::memcpy(before, storage, sizeof storage);
        auto *h = reinterpret_cast<olvadi_handle *>(storage + c.offset);

        olvadi_value it = item(0x10, 2);
        uint32_t a = 7, b = 7;
        EXPECT_EQ(olvadi_values_get(h, nullptr, 1), OLVADI_ERR_ARGUMENT) << c.what;
        EXPECT_EQ(olvadi_values_set(h, &it, 0, 1), OLVADI_ERR_ARGUMENT) << c.what;
        EXPECT_EQ(olvadi_timestamp_get(h, &a, nullptr), OLVADI_ERR_ARGUMENT) << c.what;

        EXPECT_EQ(olvadi_destroy(h), OLVADI_ERR_HANDLE) << c.what;
        EXPECT_EQ(olvadi_timestamp_get(h, &a, &b), OLVADI_ERR_HANDLE) << c.what;
        EXPECT_EQ(olvadi_values_get(h, &it, 1), OLVADI_ERR_HANDLE) << c.what;
        EXPECT_EQ(olvadi_values_set(h, &it, 1, 1), OLVADI_ERR_HANDLE) << c.what;
        EXPECT_EQ(olvadi_values_set(h, &it, 1, 0), OLVADI_ERR_HANDLE) << c.what;
        EXPECT_EQ(a, 7u) << c.what;
        EXPECT_EQ(std::memcmp(storage, before, sizeof storage), 0) << c.what;
    }
}

TEST(Destroy, HandleWhoseTransportIsAlreadyClosedIsStillReleased)
{
    // What a failed close leaves behind: the marker set, the context gone.
    // Destroying it must free the block rather than refuse forever.
    test_peer device;
    olvadi_handle *h = nullptr;
    ASSERT_EQ(olvadi_create(&h, "127.0.0.2", device.port(), 100), OLVADI_OK);
    ASSERT_EQ(h->transport->close(h), 0);
    ASSERT_EQ(h->transport_ctx, nullptr);
    EXPECT_EQ(olvadi_destroy(h), OLVADI_OK);
}

TEST(Version, Reports2Point1)
{
    uint32_t v = 0;
    EXPECT_EQ(olvadi_version_get(&v), OLVADI_OK);
    EXPECT_EQ(v, 513u);
    EXPECT_EQ(olvadi_version_get(nullptr), OLVADI_ERR_ARGUMENT);
}
