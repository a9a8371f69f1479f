// The library against a simulator that spoils every reply the same way: what
// each fault alone does to a call, and to the calls after it.
#include <gtest/gtest.h>

#include <set>

#include "olvadi.h"
#include "sim_handle.h"
#include "support/peer.h"

namespace {

// A simulator with the sample values that spoils its replies as `faults`
// says, and a handle to it.
sim_and_handle open_faulty(const sim_fault_options &faults, uint32_t timeout_ms)
{
    sim_options options;
    options.values_path = OLVADI_SIM_SAMPLE_VALUES;
    options.faults = faults;
    std::string error;
    sim_and_handle s = open_sim_and_handle(options, timeout_ms, &error);
    if (s.handle == nullptr)
        ADD_FAILURE() << error;
    return s;
}

struct fault_case {
    const char *name;
    double sim_fault_options::*probability;
    std::set<int32_t> results; // what every call may return
};

TEST(LibraryUnderFaults, EachFaultGivesItsCodeAndNothingElse)
{
    const fault_case cases[] = {
        {"drop", &sim_fault_options::drop, {OLVADI_ERR_RX_TIMEOUT}},
        {"duplicate", &sim_fault_options::duplicate, {OLVADI_OK}},
        {"stray", &sim_fault_options::stray, {OLVADI_OK}},
        {"wrong_sequence", &sim_fault_options::wrong_sequence, {OLVADI_ERR_SEQUENCE}},
        // A prefix of a reply: short, no end marker, or (ending by chance in
        // A5 0F) too short for its values.
        {"truncate", &sim_fault_options::truncate, {OLVADI_ERR_FRAME, OLVADI_ERR_VALUES}},
        {"garbage", &sim_fault_options::garbage, {OLVADI_ERR_FRAME}},
    };
    for (const fault_case &c : cases) {
        SCOPED_TRACE(c.name);
        sim_fault_options faults;
        faults.*c.probability = 1;
        sim_and_handle s = open_faulty(faults, 200);
        ASSERT_NE(s.handle, nullptr);
        for (int i = 0; i < 10; ++i) {
            olvadi_value items[2] = {};
            items[0].id = 0x10, items[0].length = 2;
            items[1].id = 0x11, items[1].length = 4;
            int32_t rc = olvadi_values_get(s.handle, items, 2);
            EXPECT_TRUE(c.results.count(rc)) << "call " << i << " gave " << rc;
            if (rc == OLVADI_OK) {
                EXPECT_EQ(items[0].value, 1234u);
                EXPECT_EQ(items[1].value, 123456u);
            }
        }
        EXPECT_EQ(sim_counters_get(s.device).faults[SIM_FAULT_NONE], 0u);
        EXPECT_EQ(close_sim_and_handle(&s), OLVADI_OK);
    }
}

TEST(LibraryUnderFaults, LateRepliesArePassedOverWithinTheNextTimeout)
{
    // Every reply comes 120 ms late to a client that waits 50 ms: each call
    // times out, and the late reply of the one before, arriving in the middle
    // of its wait, neither fails it with a sequence error nor stretches it.
    sim_fault_options faults;
    faults.late = 1;
    faults.late_ms = 120;
    sim_and_handle s = open_faulty(faults, 50);
    ASSERT_NE(s.handle, nullptr);
    for (int i = 0; i < 6; ++i) {
        uint32_t first = 0, second = 0;
        uint64_t start = plat_monotonic_us();
        EXPECT_EQ(olvadi_timestamp_get(s.handle, &first, &second), OLVADI_ERR_RX_TIMEOUT) << "call " << i;
        uint64_t took_ms = (plat_monotonic_us() - start) / 1000;
        EXPECT_GE(took_ms, 49u);
        EXPECT_LT(took_ms, 50u + 100u) << "call " << i;
    }
    // The simulator sent the late replies meanwhile: the library read and passed over them.
    EXPECT_GE(sim_counters_get(s.device).replies_sent, 4u);
    EXPECT_EQ(close_sim_and_handle(&s), OLVADI_OK);
}

TEST(LibraryUnderFaults, WrongSequenceDoesNotPutTheHandleOutOfStep)
{
    // Every other reply carries the next sequence byte; the calls in between
    // still succeed, because the frame after an error has that very byte.
    sim_fault_options faults;
    faults.wrong_sequence = 0.5;
    faults.seed = 11;
    faults.record_events = true;
    sim_and_handle s = open_faulty(faults, 200);
    ASSERT_NE(s.handle, nullptr);
    for (int i = 0; i < 60; ++i) {
        olvadi_value item{};
        item.id = 0x10, item.length = 2;
        int32_t rc = olvadi_values_get(s.handle, &item, 1);
        std::vector<sim_fault_event> events = sim_fault_events_take(s.device);
        ASSERT_EQ(events.size(), 1u);
        if (events[0].fault == SIM_FAULT_WRONG_SEQUENCE) {
            EXPECT_EQ(rc, OLVADI_ERR_SEQUENCE) << "call " << i;
        } else {
            EXPECT_EQ(rc, OLVADI_OK) << "call " << i;
            EXPECT_EQ(item.value, 1234u);
        }
    }
    EXPECT_EQ(close_sim_and_handle(&s), OLVADI_OK);
}

} // namespace
