// The simulator in-process, spoken to byte by byte from a client socket on
// loopback: the frames here are written out by hand, not by the library.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "sim.h"
#include "support/peer.h"

namespace {

// A frame around `payload`, its length field right.
bytes frame(uint8_t cmd_low, uint8_t cmd_high, uint8_t sequence, uint8_t no_reply, const bytes &payload)
{
    // Eight bytes come before the payload and two after it. The length field counts the whole
    // frame, high byte first: an empty payload gives 00 0A, one 8-byte entry 00 12. A payload
    // above 65,525 bytes would not fit the field.
    size_t n = payload.size() + 10;
    bytes f(n);
    f[0] = 0xF0;
    f[1] = 0x5A;
    f[2] = static_cast<uint8_t>(n >> 8);
    f[3] = static_cast<uint8_t>(n);
    f[4] = cmd_low;
    f[5] = cmd_high;
    f[6] = sequence;
    f[7] = no_reply;
    for (size_t i = 0; i < payload.size(); ++i)
        f[8 + i] = payload[i];
    f[n - 2] = 0xA5;
    f[n - 1] = 0x0F;
    return f;
}

// The shortest valid frame, 10 bytes with no payload. The tests also use it as a probe: its reply
// shows that the simulator has got past whatever was sent before.
bytes timestamp_request(uint8_t sequence)
{
    return {0xF0, 0x5A, 0x00, 0x0A, 0x83, 0x05, sequence, 0x00, 0xA5, 0x0F};
}

// Reads four bytes, high byte first, with no bounds check, so callers assert the datagram's size
// beforehand. The casts matter: a byte of 0x80 or more, promoted to int and shifted by 24, would
// not fit a signed 32-bit int.
uint32_t be32(const bytes &b, size_t at)
{
    return (static_cast<uint32_t>(b[at]) << 24) | (static_cast<uint32_t>(b[at + 1]) << 16) |
           (static_cast<uint32_t>(b[at + 2]) << 8) | b[at + 3];
}

// Each test gets a new simulator and a new client socket, so counters start from zero and can be
// compared exactly, and no stored value carries over from another test.
class Sim : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        device = sim_start(sim_options{}, &error);
        ASSERT_NE(device, nullptr) << error;
        // The port is asked from the running simulator, so this must follow a successful start.
        to_device = plat_endpoint{true, sim_port(device), LOOPBACK_DEVICE};
    }
    void TearDown() override { sim_stop(device); }

    // Sends a request and returns the next datagram (empty data when none came).
    datagram exchange(const bytes &request, test_peer *from = nullptr)
    {
        test_peer *c = from ? from : &client;
        c->send_to(to_device, request);
        datagram d{};
        // A function that returns a value cannot use ASSERT, so after a timeout the test goes on
        // with empty data; check the size before indexing into it.
        EXPECT_TRUE(c->receive(&d)) << "no reply";
        return d;
    }

    // True when the next datagram is the reply to a timestamp request of
    // `sequence`: everything sent before it got no reply.
    void expect_next_reply_is_timestamp(uint8_t sequence)
    {
        // An unwanted reply to an earlier request would be first in the client's queue and be
        // received here instead. This proves silence without waiting for a timeout, provided
        // `sequence` differs from those used before.
        datagram d = exchange(timestamp_request(sequence));
        // A failed ASSERT leaves only this helper, not the test that called it. The size is 10
        // bytes of framing and two 4-byte numbers.
        ASSERT_EQ(d.data.size(), 18u);
        // The request's 0x05 with the reply bit 0x40 added.
        EXPECT_EQ(d.data[5], 0x45);
        EXPECT_EQ(d.data[6], sequence) << "a reply came to something sent before";
    }

    sim_device *device = nullptr;
    plat_endpoint to_device{};
    test_peer client{LOOPBACK_LIBRARY};
};

TEST_F(Sim, TimestampReplyIsSecondsAndMicrosecondsSinceStart)
{
    // 0xFF here and 0 in the second request are the two ends of the sequence byte's range; the
    // simulator must simply echo each.
    datagram first = exchange(timestamp_request(0xFF));
    ASSERT_EQ(first.data.size(), 18u);
    // Only the header and the end marker can be compared exactly; the eight bytes between them
    // depend on the time.
    bytes head(first.data.begin(), first.data.begin() + 8);
    EXPECT_EQ(head, (bytes{0xF0, 0x5A, 0x00, 0x12, 0x83, 0x45, 0xFF, 0x00}));
    EXPECT_EQ(first.data[16], 0xA5);
    EXPECT_EQ(first.data[17], 0x0F);
    // From the very address and port it is bound to.
    EXPECT_TRUE(first.from.ipv4);
    EXPECT_EQ(first.from.address, LOOPBACK_DEVICE);
    EXPECT_EQ(first.from.port, sim_port(device));

    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    datagram second = exchange(timestamp_request(0));
    ASSERT_EQ(second.data.size(), 18u);
    // Widened to 64 bits before multiplying, as 32 bits of microseconds overflow after about 4,294
    // seconds.
    uint64_t t1 = uint64_t{be32(first.data, 8)} * 1000000 + be32(first.data, 12);
    uint64_t t2 = uint64_t{be32(second.data, 8)} * 1000000 + be32(second.data, 12);
    EXPECT_LT(be32(first.data, 12), 1000000u);
    EXPECT_LT(be32(second.data, 12), 1000000u);
    // The sleep lasts at least 50 ms; the limit is 5 ms lower so that small differences between
    // the two clocks do not fail the test.
    EXPECT_GE(t2 - t1, 45000u) << "the clock must advance with time";
    EXPECT_LT(t1, 60u * 1000000) << "seconds count from the simulator's start";

    sim_counters c = sim_counters_get(device);
    EXPECT_EQ(c.timestamp_reads, 2u);
    EXPECT_EQ(c.replies_sent, 2u);
    EXPECT_EQ(c.malformed, 0u);
}

TEST_F(Sim, ReadFitsStoredValuesToTheRequestedLengths)
{
    sim_value_set(device, 0x01020304, {0xAA, 0xBB, 0xCC});       // longer: loses its leading byte
    sim_value_set(device, 0xA0B0C0D0, {0x01, 0x02, 0x03, 0x04}); // shorter: zeros in front
    sim_value_set(device, 7, {0x99});                            // length 0: nothing
    bytes request = {0xF0, 0x5A, 0x00, 0x22, 0x83, 0x12, 0x05, 0x00, 0x01, 0x02, 0x03, 0x04,
                     0x00, 0x02, 0x00, 0x00, 0xA0, 0xB0, 0xC0, 0xD0, 0x00, 0x06, 0x00, 0x00,
                     0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x00, 0xA5, 0x0F};
    datagram d = exchange(request);
    // A reply carries the bare values in request order, with no ids, lengths or padding: 2 + 6 + 0
    // bytes here, which with 10 of framing makes 0x12. The client can split them only by the
    // lengths it asked for.
    EXPECT_EQ(d.data, (bytes{0xF0, 0x5A, 0x00, 0x12, 0x83, 0x52, 0x05, 0x00, 0xBB, 0xCC, 0x00, 0x00, 0x01, 0x02, 0x03,
                             0x04, 0xA5, 0x0F}));

    // The same id at several lengths, and an id that was never written.
    sim_value_set(device, 0x10, {0x04, 0xD2});
    d = exchange(frame(0x83, 0x12, 6, 0, {0, 0, 0, 0x10, 0, 1, 0, 0, 0,    0,    0,    0x10, 0, 2, 0, 0,
                                          0, 0, 0, 0x10, 0, 4, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 3, 0, 0}));
    // 04 D2 is fitted to D2, 04 D2 and 00 00 04 D2. The unknown id reads as three zeros, not as an
    // error, so the values after it would keep their places.
    EXPECT_EQ(d.data, frame(0x83, 0x52, 6, 0, {0xD2, 0x04, 0xD2, 0x00, 0x00, 0x04, 0xD2, 0x00, 0x00, 0x00}));

    sim_counters c = sim_counters_get(device);
    EXPECT_EQ(c.values_reads, 2u);
    EXPECT_EQ(c.replies_sent, 2u);
}

TEST_F(Sim, ReadReplyIsBoundByTheLargestDatagram)
{
    // 10 + 65,497 bytes is the largest reply one UDP/IPv4 datagram carries.
    datagram d = exchange(frame(0x83, 0x12, 1, 0, {0, 0, 0, 1, 0xFF, 0xD9, 0, 0}));
    // 0xFFD9 is 65,497, and the ten bytes of framing bring it to 65,507, which is the FF E3 in the
    // length field. The id was never written, so an absent value is padded to full length too.
    ASSERT_EQ(d.data.size(), 65507u);
    EXPECT_EQ(d.data[6], 1);
    EXPECT_EQ(d.data[2], 0xFF);
    EXPECT_EQ(d.data[3], 0xE3);

    // One byte more, also made of two entries, is dropped.
    client.send_to(to_device, frame(0x83, 0x12, 2, 0, {0, 0, 0, 1, 0xFF, 0xD9, 0, 0, 0, 0, 0, 2, 0, 1, 0, 0}));
    // 0xFFFF and ten more bytes make 65,545, which would not even fit the 16-bit length field.
    client.send_to(to_device, frame(0x83, 0x12, 3, 0, {0, 0, 0, 1, 0xFF, 0xFF, 0, 0}));
    expect_next_reply_is_timestamp(4);
    sim_counters c = sim_counters_get(device);
    EXPECT_EQ(c.dropped[DROP_REPLY_TOO_LARGE], 2u);
    // Both requests were well formed, so they count as dropped but not as malformed, and
    // values_reads counts only the one that was answered.
    EXPECT_EQ(c.malformed, 0u);
    EXPECT_EQ(c.values_reads, 1u);
}

TEST_F(Sim, WriteStoresEntriesAndAcknowledges)
{
    // An entry is a 4-byte id, a 2-byte length and the value, padded with zeros to a multiple of
    // 4. Two value bytes make 8 and need no padding; below, three make 9 and are padded to 12.
    datagram d = exchange(
        {0xF0, 0x5A, 0x00, 0x12, 0x83, 0x11, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04, 0x00, 0x02, 0x12, 0x34, 0xA5, 0x0F});
    // The acknowledgement is a frame without payload: the same sequence and 0x11 with the reply
    // bit, 0x51.
    EXPECT_EQ(d.data, (bytes{0xF0, 0x5A, 0x00, 0x0A, 0x83, 0x51, 0x00, 0x00, 0xA5, 0x0F}));
    bytes stored;
    ASSERT_TRUE(sim_value_get(device, 0x01020304, &stored));
    EXPECT_EQ(stored, (bytes{0x12, 0x34}));

    // Padded entries of lengths 3, 5 and 0, and a value replaced by a shorter one.
    d = exchange(frame(0x83, 0x11, 1, 0, {0,    0,    0,    0x11, 0, 3, 0xAB, 0xCD, 0xEF, 0, 0, 0, //
                                          0,    0,    0,    0x33, 0, 5, 1,    2,    3,    4, 5, 0, //
                                          0,    0,    0,    0x44, 0, 0, 0,    0,                   //
                                          0x01, 0x02, 0x03, 0x04, 0, 1, 0x56, 0}));
    EXPECT_EQ(d.data, frame(0x83, 0x51, 1, 0, {}));
    ASSERT_TRUE(sim_value_get(device, 0x11, &stored));
    EXPECT_EQ(stored, (bytes{0xAB, 0xCD, 0xEF}));
    ASSERT_TRUE(sim_value_get(device, 0x33, &stored));
    EXPECT_EQ(stored, (bytes{1, 2, 3, 4, 5}));
    // A write of length 0 stores an empty value: the id is found afterwards, unlike one that was
    // never written.
    ASSERT_TRUE(sim_value_get(device, 0x44, &stored));
    EXPECT_TRUE(stored.empty());
    ASSERT_TRUE(sim_value_get(device, 0x01020304, &stored));
    // A write replaces the whole value; nothing of the earlier 12 34 remains.
    EXPECT_EQ(stored, (bytes{0x56}));

    // What was written reads back, fitted.
    d = exchange(frame(0x83, 0x12, 2, 0, {0, 0, 0, 0x11, 0, 4, 0, 0}));
    EXPECT_EQ(d.data, frame(0x83, 0x52, 2, 0, {0x00, 0xAB, 0xCD, 0xEF}));

    sim_counters c = sim_counters_get(device);
    EXPECT_EQ(c.values_writes, 2u);
    // One entry from the first write and four from the second; replacing an existing value counts
    // as well.
    EXPECT_EQ(c.entries_stored, 5u);
}

TEST_F(Sim, WriteWithNoReplyStoresAndSendsNothing)
{
    // The eighth byte, 01, asks for no reply.
    client.send_to(to_device, {0xF0, 0x5A, 0x00, 0x12, 0x83, 0x11, 0x00, 0x01, 0x01, 0x02, 0x03, 0x04, 0x00, 0x02,
                               0x12, 0x34, 0xA5, 0x0F});
    // This has to come before the store is inspected: without an acknowledgement, the timestamp's
    // reply is the only sign that the write has been handled.
    expect_next_reply_is_timestamp(1);
    bytes stored;
    ASSERT_TRUE(sim_value_get(device, 0x01020304, &stored));
    EXPECT_EQ(stored, (bytes{0x12, 0x34}));
    sim_counters c = sim_counters_get(device);
    EXPECT_EQ(c.values_writes, 1u);
    EXPECT_EQ(c.entries_stored, 1u);
    EXPECT_EQ(c.replies_sent, 1u); // the timestamp's
}

TEST_F(Sim, RepliesGoToEachSender)
{
    // Both requests are sent before either reply is read, and the sequences differ, so a reply
    // sent to the wrong peer would show.
    test_peer other{LOOPBACK_OTHER};
    other.send_to(to_device, timestamp_request(0x21));
    client.send_to(to_device, timestamp_request(0x11));
    datagram d{};
    ASSERT_TRUE(other.receive(&d));
    EXPECT_EQ(d.data[6], 0x21);
    ASSERT_TRUE(client.receive(&d));
    EXPECT_EQ(d.data[6], 0x11);
}

struct malformed_case {
    const char *name;
    bytes datagram;
    // Also the index into the `dropped` counters.
    drop_reason reason;
};

TEST_F(Sim, MalformedRequestsAreDroppedAndCounted)
{
    const bytes ts_payload4 = {1, 2, 3, 4};
    // The reasons fix the order of the checks. With two bytes after the frame, the length field is
    // wrong for the datagram as well, yet a bad marker is expected: the end marker is sought at
    // the datagram's end before the length is compared.
    const malformed_case cases[] = {
        {"empty datagram", {}, DROP_TOO_SHORT},
        {"nine bytes", {0xF0, 0x5A, 0x00, 0x09, 0x83, 0x05, 0x00, 0xA5, 0x0F}, DROP_TOO_SHORT},
        {"bad start marker", {0xF0, 0x5B, 0x00, 0x0A, 0x83, 0x05, 0x00, 0x00, 0xA5, 0x0F}, DROP_BAD_MARKER},
        {"bad end marker", {0xF0, 0x5A, 0x00, 0x0A, 0x83, 0x05, 0x00, 0x00, 0x0F, 0xA5}, DROP_BAD_MARKER},
        {"length field one more", {0xF0, 0x5A, 0x00, 0x0B, 0x83, 0x05, 0x00, 0x00, 0xA5, 0x0F}, DROP_BAD_LENGTH},
        {"length field zero", {0xF0, 0x5A, 0x00, 0x00, 0x83, 0x05, 0x00, 0x00, 0xA5, 0x0F}, DROP_BAD_LENGTH},
        {"two zero bytes after the frame",
         {0xF0, 0x5A, 0x00, 0x0A, 0x83, 0x05, 0x00, 0x00, 0xA5, 0x0F, 0x00, 0x00},
         DROP_BAD_MARKER},
        {"reply flag set", {0xF0, 0x5A, 0x00, 0x0A, 0x83, 0x45, 0x00, 0x00, 0xA5, 0x0F}, DROP_REPLY_FLAG},
        {"bit 7 of byte 5 set", {0xF0, 0x5A, 0x00, 0x0A, 0x83, 0x85, 0x00, 0x00, 0xA5, 0x0F}, DROP_UNKNOWN_COMMAND},
        {"unknown command", {0xF0, 0x5A, 0x00, 0x0A, 0x84, 0x05, 0x00, 0x00, 0xA5, 0x0F}, DROP_UNKNOWN_COMMAND},
        {"command bytes swapped", {0xF0, 0x5A, 0x00, 0x0A, 0x05, 0x83, 0x00, 0x00, 0xA5, 0x0F}, DROP_UNKNOWN_COMMAND},
        {"no_reply 2", {0xF0, 0x5A, 0x00, 0x0A, 0x83, 0x05, 0x00, 0x02, 0xA5, 0x0F}, DROP_BAD_NO_REPLY},
        {"timestamp with a payload", frame(0x83, 0x05, 0, 0, ts_payload4), DROP_BAD_PAYLOAD},
        {"read entry cut short", frame(0x83, 0x12, 0, 0, {0, 0, 0, 1, 0, 2, 0}), DROP_BAD_PAYLOAD},
        {"read entry and a half", frame(0x83, 0x12, 0, 0, {0, 0, 0, 1, 0, 2, 0, 0, 0, 0, 0, 1}), DROP_BAD_PAYLOAD},
        {"read entry reserved bytes not zero", frame(0x83, 0x12, 0, 0, {0, 0, 0, 1, 0, 2, 0, 1}), DROP_BAD_PAYLOAD},
        {"write header cut short", frame(0x83, 0x11, 0, 0, {0, 0, 0, 0x77, 0}), DROP_BAD_PAYLOAD},
        {"write value cut short", frame(0x83, 0x11, 0, 0, {0, 0, 0, 0x77, 0, 4, 1, 2}), DROP_BAD_PAYLOAD},
        {"write padding missing", frame(0x83, 0x11, 0, 0, {0, 0, 0, 0x77, 0, 1, 9}), DROP_BAD_PAYLOAD},
        {"write padding not zero", frame(0x83, 0x11, 0, 0, {0, 0, 0, 0x77, 0, 1, 9, 1}), DROP_BAD_PAYLOAD},
        {"write length beyond the frame", frame(0x83, 0x11, 0, 0, {0, 0, 0, 0x77, 0xFF, 0xFF, 0, 0}),
         DROP_BAD_PAYLOAD},
        {"good write entry then a partial one",
         frame(0x83, 0x11, 0, 0, {0, 0, 0, 0x77, 0, 2, 1, 2, 0, 0, 0, 0x78, 0, 3}), DROP_BAD_PAYLOAD},
    };
    // The malformed frames that have a sequence byte use 0, so a reply to one of them could not be
    // taken for the probe's, which counts up from 0x40.
    uint8_t sequence = 0x40;
    // Several cases share a reason, so a running tally is kept for each one.
    uint64_t expected[DROP_REASON_COUNT]{};
    for (const malformed_case &m : cases) {
        SCOPED_TRACE(m.name);
        client.send_to(to_device, m.datagram);
        // The probe must be answered before the counters are read; otherwise the drop might not
        // have been counted yet.
        expect_next_reply_is_timestamp(sequence++);
        ++expected[m.reason];
        sim_counters c = sim_counters_get(device);
        EXPECT_EQ(c.dropped[m.reason], expected[m.reason]);
    }
    sim_counters c = sim_counters_get(device);
    EXPECT_EQ(c.malformed, std::size(cases));
    EXPECT_EQ(c.values_reads + c.values_writes, 0u);
    EXPECT_EQ(c.entries_stored, 0u);
    bytes stored;
    // The last case begins with a complete entry for 0x77, so the whole payload has to be checked
    // before anything is stored.
    EXPECT_FALSE(sim_value_get(device, 0x77, &stored)) << "a malformed write stores nothing";
}

TEST(SimStart, ReportsBindFailureAndBadValuesFile)
{
    std::string error;
    sim_device *first = sim_start(sim_options{}, &error);
    ASSERT_NE(first, nullptr) << error;
    sim_options same;
    // The first simulator is still running on this port, so the second bind must fail.
    same.port = sim_port(first);
    EXPECT_EQ(sim_start(same, &error), nullptr);
    EXPECT_NE(error.find("could not bind 127.0.0.2:" + std::to_string(same.port)), std::string::npos) << error;

    sim_options missing;
    missing.values_path = "/nonexistent/values.txt";
    EXPECT_EQ(sim_start(missing, &error), nullptr);
    EXPECT_NE(error.find("values.txt: cannot be read"), std::string::npos) << error;

    // The simulator is idle at this point, so stopping must not depend on another datagram
    // arriving.
    auto started = std::chrono::steady_clock::now();
    sim_stop(first);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2)) << "stopping must be prompt";
}

} // namespace
