// The three device operations end to end against a scripted device on
// 127.0.0.2: what goes on the wire, what comes back, and how late,
// duplicated and foreign replies are handled.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "handle.h"
#include "protocol/frame.h"
#include "transport/transport.h"
#include "support/frames.h"
#include "support/peer.h"
#include "support/items.h"

namespace {

// How far past its timeout an exchange may still end in the timing tests: with a timeout of 200
// ms, anything from 200 to 350 ms passes.
constexpr uint64_t SLACK_MS = 150;

void sleep_ms(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// The payload of a read reply for a read request: each entry's id repeated
// into its length (low byte of the id, plus the byte's position), so every
// value is distinct and checkable.
bytes read_reply_payload(const bytes &request)
{
    // Entries start after the 8 header bytes and the last 2 bytes are the end marker, so the
    // request has to be a complete frame. A read entry takes 8 bytes: a big-endian id in 4, a
    // length in 2, and 2 more that are not used here. Id 0x42 with length 2 gives 0x42, 0x43,
    // which a caller gets back as the value 0x4243.
    bytes payload;
    for (size_t at = 8; at + 8 <= request.size() - 2; at += 8) {
        uint8_t id_low = request[at + 3];
        uint16_t length = static_cast<uint16_t>(request[at + 4] << 8 | request[at + 5]);
        for (uint16_t i = 0; i < length; ++i)
            payload.push_back(static_cast<uint8_t>(id_low + i));
    }
    return payload;
}

uint16_t command_of(const bytes &frame)
{
    // Byte 4 is the high half of the wire order but the low half of the number: 0x83, 0x12 gives
    // 0x1283. The top two bits of byte 5 are masked off, so 0x45 there counts as 0x05.
    return static_cast<uint16_t>(((frame[5] & 0x3F) << 8) | frame[4]);
}

// The answer a well-behaved device gives to a request.
bytes answer(const bytes &request)
{
    // The request's own sequence byte is sent back, since that is how the handle tells the reply
    // it waits for from an older one. A command that is neither of the two reads, such as a write,
    // gets a reply with an empty payload.
    uint16_t command = command_of(request);
    uint8_t seq = request[6];
    if (command == CMD_TIMESTAMP_READ)
        return make_reply(command, seq, {0, 0, 0, 1, 0, 0, 0, 2});
    if (command == CMD_VALUES_READ)
        return make_reply(command, seq, read_reply_payload(request));
    return make_reply(command, seq, {});
}

// Fixture with a device and a handle of its own for each test. A test calls open() first, then
// device_script() if the device is to answer, then the library on the test's thread. Anything the
// script stores in the test's variables is read only after join(), because the script runs on
// another thread.
class Exchanges : public ::testing::Test {
protected:
    void open(uint32_t timeout_ms)
    {
        // The first sequence byte is noted before any frame is sent, so that seq(0) is the byte of
        // the first request. The handle's field holds the byte that its next frame will carry.
        dh_ = open_device_and_handle(timeout_ms);
        ASSERT_NE(dh_.handle, nullptr);
        first_ = dh_.handle->sequence;
    }
    // The sequence byte of the handle's nth frame: a new handle starts at a
    // random one and counts up from there.
    uint8_t seq(int n) const { return static_cast<uint8_t>(first_ + n); }
    void TearDown() override
    {
        // The script uses the device, so it must have ended before the device is closed.
        // Destroying a thread that is still joinable would also end the whole program; a test that
        // has already joined skips this.
        if (script_.joinable())
            script_.join();
        close_device_and_handle(&dh_);
    }

    // Runs the device's side on its own thread.
    void device_script(std::function<void(test_peer &, const plat_endpoint &)> script)
    {
        // The script object is copied into the thread, but what it captured by reference still
        // belongs to the test. The previous script must be joined before another is started, as
        // assigning to a joinable thread terminates the program.
        script_ = std::thread([this, script] { script(*dh_.device, library_endpoint(dh_.device->port())); });
    }
    void join() { script_.join(); }

    // True when the device receives nothing within ms.
    bool device_hears_nothing(uint32_t ms = 200)
    {
        // Receives on the test's own thread, so no script may be reading from the device at the
        // same time. When the check passes it costs the full wait.
        datagram d;
        return !dh_.device->receive(&d, ms);
    }

    olvadi_handle *handle() { return dh_.handle; }

    device_and_handle dh_;
    std::thread script_;
    uint8_t first_ = 0;
};

// `frame` with its sequence byte set to `s`.
bytes with_sequence(bytes frame, uint8_t s)
{
    // The frame is taken by value, so the expected frames can be written with 0 or any other byte
    // at offset 6 and adjusted to the handle's random start.
    frame[6] = s;
    return frame;
}

} // namespace

// The reply carries no ids: its ten payload bytes are cut up by the lengths asked for, in request
// order. The first two become the number 0x1234 in the item itself, the other eight go to the
// caller's buffer.
TEST_F(Exchanges, TypicalReadOfTwoItems)
{
    open(1000);
    bytes request;
    device_script([&](test_peer &device, const plat_endpoint &library) {
        datagram d;
        ASSERT_TRUE(device.receive(&d));
        request = d.data;
        device.send_to(library, make_reply(CMD_VALUES_READ, d.data[6], {0x12, 0x34, 1, 2, 3, 4, 5, 6, 7, 8}));
    });
    uint8_t eight[8] = {};
    olvadi_value items[] = {item(0x10, 2), item(0x20, 8, eight)};
    EXPECT_EQ(olvadi_values_get(handle(), items, 2), OLVADI_OK);
    join();
    // The length field counts the whole frame: 0x001A is 26, which is 8 header bytes, two entries
    // of 8 and the 2 bytes of the end marker.
    EXPECT_EQ(request, with_sequence({0xF0, 0x5A, 0x00, 0x1A, 0x83, 0x12, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                      0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x20, 0x00, 0x08, 0x00, 0x00, 0xA5, 0x0F},
                                     seq(0)));
    EXPECT_EQ(items[0].value, 0x1234u);
    EXPECT_EQ(bytes(eight, eight + 8), (bytes{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(handle()->sequence, seq(1));
}

// Here the size of the replies sets the split. 65 items of 1000 bytes make a reply of 65,010
// bytes; a 66th would exceed the 65,507 bytes that a UDP datagram over IPv4 can carry.
TEST_F(Exchanges, LongReadIsSplitIntoFramesEachWithItsOwnReply)
{
    open(2000);
    std::vector<size_t> items_per_frame;
    std::vector<uint8_t> sequences;
    device_script([&](test_peer &device, const plat_endpoint &library) {
        datagram d;
        // The script does not know how many frames will come, so it serves until 500 ms pass
        // without one. The join below therefore takes at least that long.
        while (device.receive(&d, 500)) {
            items_per_frame.push_back((d.data.size() - 10) / 8);
            sequences.push_back(d.data[6]);
            device.send_to(library, answer(d.data));
        }
    });
    std::vector<bytes> buffers(100, bytes(1000));
    std::vector<olvadi_value> items;
    for (uint32_t i = 0; i < 100; ++i)
        items.push_back(item(i, 1000, buffers[i].data()));
    EXPECT_EQ(olvadi_values_get(handle(), items.data(), 100), OLVADI_OK);
    join();
    EXPECT_EQ(items_per_frame, (std::vector<size_t>{65, 35}));
    EXPECT_EQ(sequences, (std::vector<uint8_t>{seq(0), seq(1)}));
    // The samples 0, 33, 66 and 99 fall in both frames, the first of which ends at item 64. The
    // byte expected wraps at 256: for item 33 the last one is 33 + 999 = 1032, which is 8.
    for (uint32_t i = 0; i < 100; i += 33) {
        EXPECT_EQ(buffers[i][0], static_cast<uint8_t>(i)) << i;
        EXPECT_EQ(buffers[i][999], static_cast<uint8_t>(i + 999)) << i;
    }
}

// Here the request sets the split, not the reply: 8187 entries of 8 bytes plus 10 make 65,506
// bytes, and one more entry would not fit. The remaining 1813 go into the second frame.
TEST_F(Exchanges, TenThousandOneByteReadsFitDatagrams)
{
    open(2000);
    std::vector<size_t> frame_sizes;
    device_script([&](test_peer &device, const plat_endpoint &library) {
        datagram d;
        while (device.receive(&d, 500)) {
            frame_sizes.push_back(d.data.size());
            device.send_to(library, answer(d.data));
        }
    });
    std::vector<olvadi_value> items;
    for (uint32_t i = 0; i < 10000; ++i)
        items.push_back(item(i, 1));
    EXPECT_EQ(olvadi_values_get(handle(), items.data(), 10000), OLVADI_OK);
    join();
    EXPECT_EQ(frame_sizes, (std::vector<size_t>{10 + 8 * 8187, 10 + 8 * 1813}));
    EXPECT_EQ(items[9999].value, static_cast<uint8_t>(9999 & 0xFF));
}

// No script runs, so a call that waited for a reply would use up its 2000 ms timeout. The frames
// stay queued at the device and are read afterwards. Two items of 40,000 bytes cannot share a
// datagram, and the small third one travels with the second.
TEST_F(Exchanges, WriteWithoutReplyNeverWaits)
{
    open(2000);
    static uint8_t big[40000];
    std::memset(big, 0x77, sizeof big);
    olvadi_value items[] = {item(1, 40000, big), item(2, 40000, big), item(3, 2)};
    items[2].value = 0xBEEF;
    uint64_t start = now_ms();
    EXPECT_EQ(olvadi_values_set(handle(), items, 3, 0), OLVADI_OK);
    EXPECT_LT(now_ms() - start, 1000u) << "returned only after a reply timeout";
    std::vector<uint8_t> no_reply;
    datagram d;
    while (dh_.device->receive(&d, 300))
        no_reply.push_back(d.data[7]);
    EXPECT_EQ(no_reply, (std::vector<uint8_t>{1, 1}));
    EXPECT_EQ(handle()->sequence, seq(2));
}

// The two items need two frames, so a count of one shows that the bad reply to the first ended the
// whole call. The script listens for another 300 ms, which gives a wrongly sent second frame time
// to arrive.
TEST_F(Exchanges, AcknowledgedWriteStopsAtAForeignSequenceByte)
{
    open(1000);
    int frames = 0;
    device_script([&](test_peer &device, const plat_endpoint &library) {
        datagram d;
        while (device.receive(&d, 300)) {
            ++frames;
            EXPECT_EQ(d.data[7], 0) << "a reply is wanted";
            device.send_to(library, make_reply(CMD_VALUES_WRITE, static_cast<uint8_t>(d.data[6] + 1), {}));
        }
    });
    static uint8_t big[40000];
    olvadi_value items[] = {item(1, 40000, big), item(2, 40000, big)};
    EXPECT_EQ(olvadi_values_set(handle(), items, 2, 1), OLVADI_ERR_SEQUENCE);
    join();
    EXPECT_EQ(frames, 1) << "no further frame after the failure";
}

// Nothing answers here. The outputs start at 11 and 22 so that a write to them on the failing path
// would show.
TEST_F(Exchanges, TimestampTimesOutAndLeavesItsOutputs)
{
    open(200);
    uint32_t first = 11, second = 22;
    uint64_t start = now_ms();
    EXPECT_EQ(olvadi_timestamp_get(handle(), &first, &second), OLVADI_ERR_RX_TIMEOUT);
    uint64_t took = now_ms() - start;
    EXPECT_GE(took, 200u);
    EXPECT_LE(took, 200 + SLACK_MS);
    EXPECT_EQ(first, 11u);
    EXPECT_EQ(second, 22u);
}

TEST_F(Exchanges, TimestampReadsBothWords)
{
    open(1000);
    device_script([&](test_peer &device, const plat_endpoint &library) {
        datagram d;
        // A failed assertion in a script only leaves the script; the test's thread goes on, gets
        // no reply and fails by its own timeout.
        ASSERT_TRUE(device.receive(&d));
        EXPECT_EQ(d.data, with_sequence({0xF0, 0x5A, 0x00, 0x0A, 0x83, 0x05, 0x00, 0x00, 0xA5, 0x0F}, seq(0)));
        device.send_to(library,
                       make_reply(CMD_TIMESTAMP_READ, d.data[6], {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0}));
    });
    uint32_t first = 0, second = 0;
    EXPECT_EQ(olvadi_timestamp_get(handle(), &first, &second), OLVADI_OK);
    EXPECT_EQ(first, 0x12345678u);
    EXPECT_EQ(second, 0x9ABCDEF0u);
}

TEST_F(Exchanges, FailedSendStillConsumesASequenceByte)
{
    open(100);
    // A transport already closed refuses the send.
    ASSERT_EQ(handle()->transport->close(handle()), 0);
    uint32_t first = 0, second = 0;
    EXPECT_EQ(olvadi_timestamp_get(handle(), &first, &second), OLVADI_ERR_ARGUMENT);
    // The byte is used up although the send failed. Items refused before any send leave it
    // unchanged, as ItemsNoDatagramCanHoldAreRefusedBeforeSending checks.
    EXPECT_EQ(handle()->sequence, seq(1));
}

TEST_F(Exchanges, LateReplyDoesNotFailTheNextExchange)
{
    const int timeout_ms = 150;
    open(timeout_ms);
    device_script([&](test_peer &device, const plat_endpoint &library) {
        datagram first;
        ASSERT_TRUE(device.receive(&first));
        // Answer the first request only once its exchange has given up and
        // the next request is already waiting for its own reply.
        datagram second;
        // Waiting for the second request guarantees that the first exchange is over. The two
        // pauses after it add up to 60 ms, well inside the 150 ms that the second exchange waits,
        // so the late reply arrives first and the right one still in time.
        ASSERT_TRUE(device.receive(&second));
        sleep_ms(30);
        device.send_to(library, answer(first.data));
        sleep_ms(30);
        device.send_to(library, answer(second.data));
    });
    uint32_t a = 0, b = 0;
    EXPECT_EQ(olvadi_timestamp_get(handle(), &a, &b), OLVADI_ERR_RX_TIMEOUT);
    olvadi_value it = item(0x42, 2);
    EXPECT_EQ(olvadi_values_get(handle(), &it, 1), OLVADI_OK);
    EXPECT_EQ(it.value, 0x4243u);
}

// Each exchange leaves a second copy of its reply queued, which the next one meets before its own.
// Reads and timestamps alternate, so the leftover also has the wrong command: it must be dropped
// for its old sequence byte and not reported as OLVADI_ERR_COMMAND.
TEST_F(Exchanges, DuplicatedRepliesDoNotPutTheHandleOutOfStep)
{
    open(1000);
    device_script([&](test_peer &device, const plat_endpoint &library) {
        datagram d;
        while (device.receive(&d, 300)) {
            bytes reply = answer(d.data);
            device.send_to(library, reply);
            device.send_to(library, reply);
        }
    });
    for (uint32_t id = 1; id <= 5; ++id) {
        olvadi_value it = item(id, 1);
        EXPECT_EQ(olvadi_values_get(handle(), &it, 1), OLVADI_OK) << id;
        EXPECT_EQ(it.value, id) << id;
        uint32_t a = 0, b = 0;
        EXPECT_EQ(olvadi_timestamp_get(handle(), &a, &b), OLVADI_OK) << id;
    }
}

TEST_F(Exchanges, SequenceByteNotUsedRecentlyIsStillAFault)
{
    open(1000);
    // Relative to the request's own byte, which a fresh handle draws at
    // random: one back, though a fresh handle has sent no frame before; then
    // 128 back, one beyond the previous frames the handle passes over.
    for (int back : {1, 128}) {
        int foreign = -1;
        device_script([&](test_peer &device, const plat_endpoint &library) {
            datagram d;
            ASSERT_TRUE(device.receive(&d));
            // The cast wraps below zero: if the request carries 6, then 128 back is 134. Command
            // and payload are those of a good reply, so only the sequence byte can cause the
            // error.
            foreign = uint8_t(d.data[6] - back);
            device.send_to(library, make_reply(CMD_TIMESTAMP_READ, uint8_t(foreign), bytes(8, 0)));
        });
        uint32_t a = 0, b = 0;
        EXPECT_EQ(olvadi_timestamp_get(handle(), &a, &b), OLVADI_ERR_SEQUENCE) << back << " back: " << foreign;
        // Also needed before the next round, which starts a new script in the same thread object.
        join();
    }
}

TEST_F(Exchanges, StaleRepliesDoNotStretchTheWait)
{
    const uint32_t timeout_ms = 300;
    open(timeout_ms);
    device_script([&](test_peer &device, const plat_endpoint &library) {
        datagram d;
        ASSERT_TRUE(device.receive(&d));
        bytes old_reply = answer(d.data);
        device.send_to(library, old_reply);
        // The second request gets nothing but copies of the first reply.
        ASSERT_TRUE(device.receive(&d));
        // Copies arrive every 5 ms or so until 200 ms after the timeout. If each one restarted the
        // wait, the call would last beyond the flood, over 500 ms, and miss the limit of 450 ms
        // below.
        for (uint64_t until = now_ms() + timeout_ms + 200; now_ms() < until; sleep_ms(5))
            device.send_to(library, old_reply);
    });
    uint32_t a = 0, b = 0;
    ASSERT_EQ(olvadi_timestamp_get(handle(), &a, &b), OLVADI_OK);
    uint64_t start = now_ms();
    EXPECT_EQ(olvadi_timestamp_get(handle(), &a, &b), OLVADI_ERR_RX_TIMEOUT);
    uint64_t took = now_ms() - start;
    EXPECT_GE(took, timeout_ms);
    EXPECT_LE(took, timeout_ms + SLACK_MS);
}

// A read reply of 65,498 bytes would need 65,508 with its frame, one more than a datagram holds.
// The oversized items follow a good one, to show that the call is refused as a whole and the good
// item is not sent ahead. Values of more than 4 bytes do not fit in the item and need a buffer.
TEST_F(Exchanges, ItemsNoDatagramCanHoldAreRefusedBeforeSending)
{
    open(200);
    static uint8_t big[65535];
    struct {
        const char *what;
        bool write;
        std::vector<olvadi_value> items;
    } const cases[] = {
        {"read of 65,498 bytes", false, {item(1, 4), item(2, 65498, big)}},
        {"write of 65,491 bytes", true, {item(1, 4), item(2, 65491, big)}},
        {"read of more than 4 bytes into no buffer", false, {item(1, 8)}},
        {"write of more than 4 bytes from no buffer", true, {item(1, 8)}},
    };
    for (const auto &c : cases) {
        uint8_t before = handle()->sequence;
        if (c.write) {
            EXPECT_EQ(olvadi_values_set(handle(), c.items.data(), static_cast<uint16_t>(c.items.size()), 1),
                      OLVADI_ERR_ARGUMENT)
                << c.what;
        } else {
            std::vector<olvadi_value> items = c.items;
            EXPECT_EQ(olvadi_values_get(handle(), items.data(), static_cast<uint16_t>(items.size())),
                      OLVADI_ERR_ARGUMENT)
                << c.what;
        }
        EXPECT_EQ(handle()->sequence, before) << c.what;
    }
    // One check at the end covers all the cases, since a frame sent by any of them would still be
    // queued at the device.
    EXPECT_TRUE(device_hears_nothing());
}

// The counterpart to the refusals: each length is one less than the one refused there. The read
// fills the datagram exactly, 65,497 + 10 = 65,507 bytes. Its last byte is 3 + 65,496 cut to 8
// bits, which is 219.
TEST_F(Exchanges, LargestItemsADatagramHoldsGoThrough)
{
    open(2000);
    device_script([&](test_peer &device, const plat_endpoint &library) {
        datagram d;
        while (device.receive(&d, 300))
            device.send_to(library, answer(d.data));
    });
    static uint8_t big[65497];
    olvadi_value read_it = item(3, 65497, big);
    EXPECT_EQ(olvadi_values_get(handle(), &read_it, 1), OLVADI_OK);
    EXPECT_EQ(big[65496], static_cast<uint8_t>(3 + 65496));
    olvadi_value write_it = item(3, 65490, big);
    EXPECT_EQ(olvadi_values_set(handle(), &write_it, 1, 1), OLVADI_OK);
}

TEST_F(Exchanges, PrologueChecksArgumentsThenMarker)
{
    open(200);
    olvadi_value it = item(1, 2);
    uint32_t a = 0, b = 0;
    EXPECT_EQ(olvadi_values_get(handle(), &it, 0), OLVADI_ERR_ARGUMENT);
    EXPECT_EQ(olvadi_values_set(handle(), &it, 0, 1), OLVADI_ERR_ARGUMENT);
    EXPECT_EQ(olvadi_values_get(handle(), nullptr, 1), OLVADI_ERR_ARGUMENT);
    EXPECT_EQ(olvadi_values_set(handle(), nullptr, 1, 0), OLVADI_ERR_ARGUMENT);
    EXPECT_EQ(olvadi_values_get(nullptr, &it, 1), OLVADI_ERR_ARGUMENT);
    EXPECT_EQ(olvadi_timestamp_get(handle(), nullptr, &b), OLVADI_ERR_ARGUMENT);
    EXPECT_EQ(olvadi_timestamp_get(handle(), &a, nullptr), OLVADI_ERR_ARGUMENT);
    EXPECT_EQ(olvadi_timestamp_get(nullptr, &a, &b), OLVADI_ERR_ARGUMENT);
    EXPECT_TRUE(device_hears_nothing());

    // Zeroed memory with the size and alignment of a handle stands for a pointer to something
    // else. With the marker still 0 it is refused as no handle; once the marker is set, the rest
    // is still zero and the result is OLVADI_ERR_GENERAL.
    alignas(olvadi_handle) static unsigned char block[sizeof(olvadi_handle)] = {};
    auto *not_a_handle = reinterpret_cast<olvadi_handle *>(block);
    EXPECT_EQ(olvadi_values_get(not_a_handle, &it, 1), OLVADI_ERR_HANDLE);
    EXPECT_EQ(olvadi_timestamp_get(not_a_handle, &a, &b), OLVADI_ERR_HANDLE);
    not_a_handle->marker = OLVADI_HANDLE_MARKER;
    EXPECT_EQ(olvadi_values_set(not_a_handle, &it, 1, 1), OLVADI_ERR_GENERAL);
    // A null pointer is reported before a bad marker.
    EXPECT_EQ(olvadi_values_get(not_a_handle, nullptr, 1), OLVADI_ERR_ARGUMENT);
}

// All the cases run on one handle, so each also shows that the fault before it did not upset the
// next exchange. Apart from its one fault a reply is meant to be correct: the 9-byte one even
// gives 9 as its length.
TEST_F(Exchanges, EveryReplyFaultGivesItsCode)
{
    open(1000);
    // Each fault is built from the request as it arrives: `reply` gets the
    // request's sequence byte.
    struct {
        const char *what;
        bool timestamp; // else a read of one 2-byte item
        std::function<bytes(uint8_t)> reply;
        int32_t result;
    } const cases[] = {
        {"an empty datagram", true, [](uint8_t) { return bytes{}; }, OLVADI_ERR_ARGUMENT},
        {"9 bytes", true, [](uint8_t s) { return bytes{0xF0, 0x5A, 0, 9, 0x83, 0x45, s, 0, 0xA5}; },
         OLVADI_ERR_FRAME},
        {"a wrong end marker", true,
         [](uint8_t s) {
             bytes b = make_reply(CMD_TIMESTAMP_READ, s, bytes(8, 0));
             b.back() = 0x0E;
             return b;
         },
         OLVADI_ERR_FRAME},
        {"a request, not a reply", true,
         [](uint8_t s) { return make_frame(CMD_TIMESTAMP_READ, 0, s, 0, bytes(8, 0)); }, OLVADI_ERR_NOT_REPLY},
        {"another command", true, [](uint8_t s) { return make_reply(CMD_VALUES_READ, s, bytes(8, 0)); },
         OLVADI_ERR_COMMAND},
        {"a timestamp of 7 bytes", true, [](uint8_t s) { return make_reply(CMD_TIMESTAMP_READ, s, bytes(7, 0)); },
         OLVADI_ERR_GENERAL},
        {"values too short", false, [](uint8_t s) { return make_reply(CMD_VALUES_READ, s, {0x12}); },
         OLVADI_ERR_VALUES},
        {"a future sequence byte", false,
         [](uint8_t s) {
             // One ahead is the byte that the next request would carry, so it cannot belong to an
             // earlier frame and is not passed over as stale.
             return make_reply(CMD_VALUES_READ, uint8_t(s + 1), {1, 2});
         },
         OLVADI_ERR_SEQUENCE},
    };
    for (const auto &c : cases) {
        device_script([&](test_peer &device, const plat_endpoint &library) {
            datagram d;
            ASSERT_TRUE(device.receive(&d));
            device.send_to(library, c.reply(d.data[6]));
        });
        int32_t rc;
        if (c.timestamp) {
            uint32_t a = 7, b = 7;
            rc = olvadi_timestamp_get(handle(), &a, &b);
            EXPECT_EQ(a, 7u) << c.what;
        } else {
            olvadi_value it = item(0x10, 2);
            rc = olvadi_values_get(handle(), &it, 1);
        }
        // The script holds a reference to the current case and must end before the loop moves on.
        join();
        EXPECT_EQ(rc, c.result) << c.what;
    }
}

TEST_F(Exchanges, RequestsOnTheWireAreTheDocumentedFrames)
{
    open(1000);
    std::vector<bytes> requests;
    device_script([&](test_peer &device, const plat_endpoint &library) {
        datagram d;
        while (device.receive(&d, 300)) {
            requests.push_back(d.data);
            // A write that asks for no reply gets none, as an unwanted one would be left queued at
            // the handle.
            if (d.data[7] == 0)
                device.send_to(library, answer(d.data));
        }
    });
    // Five frames before the read, so that it carries the handle's sixth sequence byte.
    uint32_t a = 0, b = 0;
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(olvadi_timestamp_get(handle(), &a, &b), OLVADI_OK);
    uint8_t six[6];
    olvadi_value read_items[] = {item(0x01020304, 2), item(0xA0B0C0D0, 6, six), item(7, 0)};
    ASSERT_EQ(olvadi_values_get(handle(), read_items, 3), OLVADI_OK);
    olvadi_value write_item = item(0x01020304, 2);
    write_item.value = 0x1234;
    ASSERT_EQ(olvadi_values_set(handle(), &write_item, 1, 1), OLVADI_OK);
    ASSERT_EQ(olvadi_values_set(handle(), &write_item, 1, 0), OLVADI_OK);
    // The last write returns without waiting for the device, so the list is complete only when the
    // script has ended.
    join();
    ASSERT_EQ(requests.size(), 8u);
    // One byte more for each frame, wrapping from 255 to 0.
    for (size_t i = 0; i < requests.size(); ++i)
        EXPECT_EQ(requests[i][6], seq(static_cast<int>(i))) << "frame " << i;
    EXPECT_EQ(requests[0], with_sequence({0xF0, 0x5A, 0x00, 0x0A, 0x83, 0x05, 0x00, 0x00, 0xA5, 0x0F}, seq(0)));
    EXPECT_EQ(requests[5], with_sequence({0xF0, 0x5A, 0x00, 0x22, 0x83, 0x12, 0x05, 0x00, 0x01, 0x02, 0x03, 0x04,
                                          0x00, 0x02, 0x00, 0x00, 0xA0, 0xB0, 0xC0, 0xD0, 0x00, 0x06, 0x00, 0x00,
                                          0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x00, 0xA5, 0x0F},
                                         seq(5)));
    // A write entry has its data directly after the length, without the two zero bytes of a read
    // entry: 8 + 4 + 2 + 2 + 2 is 18, the 0x12 in the length field.
    EXPECT_EQ(requests[6], with_sequence({0xF0, 0x5A, 0x00, 0x12, 0x83, 0x11, 0x06, 0x00, 0x01, 0x02, 0x03, 0x04,
                                          0x00, 0x02, 0x12, 0x34, 0xA5, 0x0F},
                                         seq(6)));
    EXPECT_EQ(requests[7][7], 1) << "no_reply when not waiting";
    EXPECT_EQ(read_items[0].value, 0x0405u);
}
