// The simulator's fault injection, seen from a scripted client socket: each
// fault alone with probability 1, then the generator's determinism.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <thread>

#include "faults.h"
#include "sim.h"
#include "support/peer.h"

namespace {

// Read of 0x10, 2 bytes, sequence 9, and the simulator's reply with the sample values.
const bytes READ_REQUEST = {0xF0, 0x5A, 0x00, 0x12, 0x83, 0x12, 0x09, 0x00, 0x00,
                            0x00, 0x00, 0x10, 0x00, 0x02, 0x00, 0x00, 0xA5, 0x0F};
// Ten bytes of frame around the two value bytes 0x04 0xD2, hence the length 0x0C. Byte 5 is the
// request's 0x12 with the reply flag 0x40 set, and byte 6 repeats the sequence.
const bytes READ_REPLY = {0xF0, 0x5A, 0x00, 0x0C, 0x83, 0x52, 0x09, 0x00, 0x04, 0xD2, 0xA5, 0x0F};

// The same read with another sequence byte.
bytes read_request(uint8_t sequence)
{
    bytes r = READ_REQUEST;
    // No other byte depends on the sequence, so the frame stays well formed.
    r[6] = sequence;
    return r;
}

// Runs a simulator for the length of a test. A failed start is reported but leaves device null, so
// each test must assert on device before it uses the simulator.
struct faulty_sim {
    explicit faulty_sim(const sim_fault_options &faults)
    {
        sim_options options;
        options.values_path = OLVADI_SIM_SAMPLE_VALUES;
        options.faults = faults;
        std::string error;
        device = sim_start(options, &error);
        EXPECT_NE(device, nullptr) << error;
        // The port is known only after the start, because options.port stays 0 and the system
        // picks one.
        if (device)
            to = plat_endpoint{true, sim_port(device), LOOPBACK_DEVICE};
    }
    // Also runs after a failed start, which is fine because sim_stop ignores null.
    ~faulty_sim() { sim_stop(device); }
    // Counts replies by the fault they met, not datagrams: a duplicated reply counts once here and
    // twice in replies_sent.
    uint64_t count(sim_fault f) const { return sim_counters_get(device).faults[f]; }

    sim_device *device = nullptr;
    plat_endpoint to{};
};

TEST(SimFaults, DropSendsNothing)
{
    sim_fault_options o;
    o.drop = 1;
    faulty_sim sim(o);
    ASSERT_NE(sim.device, nullptr);
    test_peer client{LOOPBACK_LIBRARY};
    client.send_to(sim.to, READ_REQUEST);
    datagram d{};
    // Silence can only be shown by waiting; the 300 ms also give the simulator time to carry out
    // the request before the counters are read.
    EXPECT_FALSE(client.receive(&d, 300));
    EXPECT_EQ(sim.count(SIM_FAULT_DROP), 1u);
    sim_counters c = sim_counters_get(sim.device);
    EXPECT_EQ(c.values_reads, 1u) << "the request was still carried out";
    EXPECT_EQ(c.replies_sent, 0u);
}

TEST(SimFaults, DuplicateSendsTheReplyTwice)
{
    sim_fault_options o;
    o.duplicate = 1;
    faulty_sim sim(o);
    ASSERT_NE(sim.device, nullptr);
    test_peer client{LOOPBACK_LIBRARY};
    client.send_to(sim.to, READ_REQUEST);
    datagram first{}, second{}, third{};
    ASSERT_TRUE(client.receive(&first));
    ASSERT_TRUE(client.receive(&second));
    EXPECT_EQ(first.data, READ_REPLY);
    EXPECT_EQ(second.data, READ_REPLY);
    EXPECT_EQ(second.from.port, sim.to.port);
    // A short wait shows that no third copy follows.
    EXPECT_FALSE(client.receive(&third, 100));
    EXPECT_EQ(sim.count(SIM_FAULT_DUPLICATE), 1u);
    EXPECT_EQ(sim_counters_get(sim.device).replies_sent, 2u);
}

TEST(SimFaults, WrongSequenceIsTheRequestsPlusOne)
{
    sim_fault_options o;
    o.wrong_sequence = 1;
    faulty_sim sim(o);
    ASSERT_NE(sim.device, nullptr);
    test_peer client{LOOPBACK_LIBRARY};
    // 9 is the plain case and 255 the one where adding 1 overflows the byte.
    for (uint8_t sequence : {uint8_t{9}, uint8_t{255}}) {
        client.send_to(sim.to, read_request(sequence));
        datagram d{};
        ASSERT_TRUE(client.receive(&d));
        bytes expected = READ_REPLY;
        expected[6] = static_cast<uint8_t>(sequence + 1); // 255 wraps to 0
        EXPECT_EQ(d.data, expected);
    }
    EXPECT_EQ(sim.count(SIM_FAULT_WRONG_SEQUENCE), 2u);
}

TEST(SimFaults, StrayComesFirstFromAnotherPortOfTheSameAddress)
{
    sim_fault_options o;
    o.stray = 1;
    faulty_sim sim(o);
    ASSERT_NE(sim.device, nullptr);
    test_peer client{LOOPBACK_LIBRARY};
    client.send_to(sim.to, READ_REQUEST);
    datagram stray{}, reply{}, more{};
    ASSERT_TRUE(client.receive(&stray));
    ASSERT_TRUE(client.receive(&reply));
    EXPECT_EQ(stray.data, READ_REPLY) << "a copy right in every byte";
    EXPECT_EQ(stray.from.address, LOOPBACK_DEVICE);
    // The port is what tells the stray from the real reply, since address and bytes are the same.
    EXPECT_NE(stray.from.port, sim.to.port);
    EXPECT_EQ(reply.data, READ_REPLY);
    EXPECT_EQ(reply.from.port, sim.to.port);
    EXPECT_FALSE(client.receive(&more, 100));
    EXPECT_EQ(sim.count(SIM_FAULT_STRAY), 1u);
    EXPECT_EQ(sim_counters_get(sim.device).replies_sent, 1u) << "the stray copy is not one of the device's replies";
}

TEST(SimFaults, TruncateSendsAStrictPrefix)
{
    sim_fault_options o;
    o.truncate = 1;
    // If the draws are even, 40 of them miss a given one of the 11 lengths about 2 percent of the
    // time, (10/11)^40. The fixed seed makes the outcome the same on each run.
    o.seed = 3;
    faulty_sim sim(o);
    ASSERT_NE(sim.device, nullptr);
    test_peer client{LOOPBACK_LIBRARY};
    std::vector<size_t> lengths;
    for (int i = 0; i < 40; ++i) {
        client.send_to(sim.to, READ_REQUEST);
        datagram d{};
        ASSERT_TRUE(client.receive(&d));
        ASSERT_GE(d.data.size(), 1u);
        // The reply has 12 bytes, so the lengths allowed are 1 to 11: never empty and never the
        // whole frame.
        ASSERT_LT(d.data.size(), READ_REPLY.size());
        EXPECT_EQ(d.data, bytes(READ_REPLY.begin(), READ_REPLY.begin() + static_cast<std::ptrdiff_t>(d.data.size())));
        lengths.push_back(d.data.size());
    }
    std::sort(lengths.begin(), lengths.end());
    EXPECT_EQ(lengths.front(), 1u) << "40 draws over 11 lengths reach both ends";
    EXPECT_EQ(lengths.back(), READ_REPLY.size() - 1);
    EXPECT_EQ(sim.count(SIM_FAULT_TRUNCATE), 40u);
}

TEST(SimFaults, GarbageHasTheRepliesLengthAndNeverAStartMarker)
{
    sim_fault_options o;
    o.garbage = 1;
    faulty_sim sim(o);
    ASSERT_NE(sim.device, nullptr);
    test_peer client{LOOPBACK_LIBRARY};
    bytes previous;
    // One reply would say little about the first byte. If it were drawn evenly from all 256
    // values, 300 replies would include 0xF0 in about two runs out of three.
    for (int i = 0; i < 300; ++i) {
        client.send_to(sim.to, READ_REQUEST);
        datagram d{};
        ASSERT_TRUE(client.receive(&d));
        ASSERT_EQ(d.data.size(), READ_REPLY.size());
        EXPECT_NE(d.data[0], 0xF0);
        // Successive replies must differ, so a fixed filler would fail. The first pass compares
        // with an empty previous and holds by itself.
        EXPECT_NE(d.data, previous);
        previous = d.data;
    }
    EXPECT_EQ(sim.count(SIM_FAULT_GARBAGE), 300u);
}

TEST(SimFaults, LateRepliesGoOutWhenDueWithoutHoldingUpOthers)
{
    sim_fault_options o;
    o.late = 1;
    o.late_ms = 300;
    faulty_sim sim(o);
    ASSERT_NE(sim.device, nullptr);
    test_peer client{LOOPBACK_LIBRARY};
    // Taken before the first send, so time spent on the way only adds to the measured delays and
    // cannot break the lower bounds.
    uint64_t start = now_ms();
    client.send_to(sim.to, read_request(1));
    // A second request while the first reply waits: it is served at once and
    // its reply is due 300 ms after it, not 300 ms after the first one left.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    client.send_to(sim.to, read_request(2));
    datagram first{}, second{};
    ASSERT_TRUE(client.receive(&first, 2000));
    uint64_t first_at = now_ms() - start;
    ASSERT_TRUE(client.receive(&second, 2000));
    uint64_t second_at = now_ms() - start;
    // The sequence bytes show which reply is which: the one that fell due first also arrives
    // first.
    EXPECT_EQ(first.data[6], 1);
    EXPECT_EQ(second.data[6], 2);
    bytes expected = READ_REPLY;
    expected[6] = 1;
    EXPECT_EQ(first.data, expected);
    EXPECT_GE(first_at, 300u);
    // The second request leaves at least 100 ms after the start and its reply waits another 300
    // ms.
    EXPECT_GE(second_at, 400u);
    // Generous: a blocking delay would put the second at 600 ms or later.
    EXPECT_LT(second_at, 580u);
    EXPECT_EQ(sim.count(SIM_FAULT_LATE), 2u);
}

TEST(SimFaults, LateRepliesNotYetDueAreDroppedAtStop)
{
    sim_fault_options o;
    o.late = 1;
    o.late_ms = 60000;
    // On the heap so that the test chooses when the destructor runs and can time it.
    faulty_sim *sim = new faulty_sim(o);
    ASSERT_NE(sim->device, nullptr);
    test_peer client{LOOPBACK_LIBRARY};
    client.send_to(sim->to, READ_REQUEST);
    // Waits up to 500 ms until the reply has met its fault. Stopping earlier could end the
    // simulator before it read the request, and the test would then pass with no late reply
    // pending.
    for (int i = 0; i < 100 && sim->count(SIM_FAULT_LATE) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    uint64_t start = now_ms();
    delete sim; // must not wait for the reply that is due in a minute
    EXPECT_LT(now_ms() - start, 2000u);
}

// Many requests through a mix of faults, with the fault record on.
std::vector<sim_fault_event> run_mix(uint64_t seed, std::vector<bytes> *received)
{
    // Five faults at 0.1 each leave 0.5 for an untouched reply. Late replies are left out because
    // their arrival order would depend on timing, and the received bytes are compared in order.
    sim_fault_options o;
    o.drop = 0.1;
    o.duplicate = 0.1;
    o.wrong_sequence = 0.1;
    o.truncate = 0.1;
    o.garbage = 0.1;
    o.seed = seed;
    // Without this the list returned at the end would be empty.
    o.record_events = true;
    faulty_sim sim(o);
    // The caller sees an empty list and fails its check for 200 events.
    if (sim.device == nullptr)
        return {};
    test_peer client{LOOPBACK_LIBRARY};
    // In batches small enough for the client's receive buffer; each batch is
    // read once the simulator has carried it out (a drop leaves nothing to wait for).
    for (int batch = 0; batch < 10; ++batch) {
        // Sequences run from 0 to 9 * 20 + 19 = 199, so they fit a byte without wrapping and each
        // equals the index of its event.
        for (int i = 0; i < 20; ++i)
            client.send_to(sim.to, read_request(static_cast<uint8_t>(batch * 20 + i)));
        // The counter runs over all batches, so the batch with index 3 waits for 80. Reads whose
        // reply is dropped count as well.
        uint64_t want = static_cast<uint64_t>(batch + 1) * 20;
        for (int wait = 0; wait < 400 && sim_counters_get(sim.device).values_reads < want; ++wait)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        datagram d{};
        // A request is counted before its reply leaves, so the last replies may still be on their
        // way here; the batch ends after 20 ms without a datagram.
        while (client.receive(&d, 20))
            received->push_back(d.data);
    }
    return sim_fault_events_take(sim.device);
}

TEST(SimFaults, SameSeedSameFaultsSameBytes)
{
    std::vector<bytes> a_bytes, b_bytes, c_bytes;
    std::vector<sim_fault_event> a = run_mix(1234, &a_bytes);
    std::vector<sim_fault_event> b = run_mix(1234, &b_bytes);
    std::vector<sim_fault_event> c = run_mix(99, &c_bytes);
    // These must stop the test on failure, because the loop below indexes all three lists by the
    // size of the first.
    ASSERT_EQ(a.size(), 200u);
    ASSERT_EQ(b.size(), 200u);
    ASSERT_EQ(c.size(), 200u);
    int by_fault[SIM_FAULT_COUNT]{};
    bool seeds_differ = false;
    for (size_t i = 0; i < a.size(); ++i) {
        // The record keeps the request's own sequence, even where the reply went out with a wrong
        // one.
        EXPECT_EQ(a[i].sequence, static_cast<uint8_t>(i));
        EXPECT_EQ(a[i].command, CMD_VALUES_READ);
        EXPECT_EQ(a[i].fault, b[i].fault) << "reply " << i;
        seeds_differ = seeds_differ || a[i].fault != c[i].fault;
        ++by_fault[a[i].fault];
    }
    // Stricter than comparing faults: truncated lengths and garbage bytes must repeat too.
    EXPECT_EQ(a_bytes, b_bytes);
    EXPECT_TRUE(seeds_differ);
    // Half the replies meet no fault, a tenth each of the rest; loose bounds.
    EXPECT_GT(by_fault[SIM_FAULT_NONE], 70);
    EXPECT_LT(by_fault[SIM_FAULT_NONE], 130);
    for (sim_fault f :
         {SIM_FAULT_DROP, SIM_FAULT_DUPLICATE, SIM_FAULT_WRONG_SEQUENCE, SIM_FAULT_TRUNCATE, SIM_FAULT_GARBAGE}) {
        // About 20 of the 200 replies are expected for each of these faults.
        EXPECT_GT(by_fault[f], 5) << sim_fault_name(f);
        EXPECT_LT(by_fault[f], 40) << sim_fault_name(f);
    }
    EXPECT_EQ(by_fault[SIM_FAULT_LATE] + by_fault[SIM_FAULT_STRAY], 0);
}

TEST(SimFaults, RefusesOptionsThatCannotHold)
{
    sim_fault_options too_much;
    too_much.drop = 0.6;
    too_much.garbage = 0.5;
    sim_fault_options late_without_delay;
    late_without_delay.late = 0.1;
    sim_fault_options negative;
    negative.stray = -0.1;
    // The probabilities add up to 1.1 in the first case, the second has a late probability but
    // sets no delay, and the third is below zero.
    for (const sim_fault_options &o : {too_much, late_without_delay, negative}) {
        sim_options options;
        options.faults = o;
        std::string error;
        sim_device *device = sim_start(options, &error);
        EXPECT_EQ(device, nullptr);
        EXPECT_FALSE(error.empty());
        // Does nothing for the expected null, and cleans up if a start succeeded after all.
        sim_stop(device);
    }
    sim_fault_options all_of_it;
    all_of_it.drop = 0.3;
    // The limit is inclusive: a total of 1 leaves no reply without a fault but is accepted.
    all_of_it.duplicate = 0.7; // exactly 1 together
    EXPECT_EQ(sim_fault_options_error(all_of_it), "");
}

TEST(SimFaults, ParsesProbabilitiesDelaysAndSeeds)
{
    // The value is compared only where ok is true. Among the cases, nine decimals are accepted and
    // ten refused, and exponents, signs, spaces and trailing characters are refused.
    struct probability_case {
        const char *text;
        bool ok;
        double value;
    } probabilities[] = {
        {"0", true, 0},     {"1", true, 1},     {"0.05", true, 0.05},
        {".5", true, 0.5},  {"1.0", true, 1},   {"0.000000001", true, 1e-9},
        {"1.5", false, 0},  {"2", false, 0},    {"-0.1", false, 0},
        {"0.", false, 0},   {".", false, 0},    {"", false, 0},
        {"0,5", false, 0},  {"5e-2", false, 0}, {"0.0000000001", false, 0},
        {" 0.1", false, 0}, {"0.1x", false, 0},
    };
    for (const probability_case &c : probabilities) {
        // Starts outside the valid range, so a parser that reports success without storing a
        // result fails the comparison.
        double p = -1;
        EXPECT_EQ(parse_probability(c.text, &p), c.ok) << c.text;
        if (c.ok) {
            EXPECT_DOUBLE_EQ(p, c.value) << c.text;
        }
    }
    uint32_t ms = 0;
    double p = 0;
    // The delay in milliseconds comes before the colon and the probability after it.
    EXPECT_TRUE(parse_late("60:0.03", &ms, &p));
    EXPECT_EQ(ms, 60u);
    EXPECT_DOUBLE_EQ(p, 0.03);
    for (const char *bad : {"60", "0:0.1", "600001:0.1", ":0.1", "60:", "60:1.1", "x:0.1", "60:0.1:2"})
        EXPECT_FALSE(parse_late(bad, &ms, &p)) << bad;
    uint64_t seed = 0;
    // The largest 64-bit value; the first bad case below is one more and must be refused rather
    // than wrap to 0.
    EXPECT_TRUE(parse_seed("18446744073709551615", &seed));
    EXPECT_EQ(seed, UINT64_MAX);
    for (const char *bad : {"18446744073709551616", "-1", "", "0x10", "1 "})
        EXPECT_FALSE(parse_seed(bad, &seed)) << bad;
}

} // namespace
