// A reply that came too late for one handle, received by the next handle on
// the same port: the case of a program that remakes its handle after a
// timeout, or of each run of the command-line client. The late reply must
// not be taken for the new handle's answer.
//
// Each cycle: handle A reads 0x10 and times out, A is destroyed, handle B on
// the same port reads 0x11 while A's reply arrives. B must fail (11, or 16
// when the reply was lost), never return 0x10's value. With a sequence byte
// of 8 bits a late reply still matches B's first byte by chance about once in
// 256 cycles; the test counts those and bounds them far below what a fixed
// first byte gives (every cycle).
//
// OLVADI_LATE_CYCLES sets the number of cycles (default 100), for a longer
// measurement; the counts are printed either way.
#include <gtest/gtest.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "olvadi.h"
#include "sim.h"

namespace {

constexpr uint32_t TIMEOUT_MS = 10;
// Later than the end of A's wait (a few milliseconds past its timeout at
// most) and before the end of B's, which begins right after it.
constexpr uint32_t LATE_MS = 18;
constexpr uint16_t A_VALUE = 0x1111;
constexpr uint16_t B_VALUE = 0x2222;

int cycles_wanted()
{
    const char *text = std::getenv("OLVADI_LATE_CYCLES");
    int n = text != nullptr ? std::atoi(text) : 0;
    return n > 0 ? n : 100;
}

struct counts {
    int wrong_value = 0; // B returned 0 with A's value: the fault
    int right_value = 0; // B returned 0 with its own value (not expected: its reply is late too)
    int sequence = 0;    // B refused A's reply: 11
    int timeout = 0;     // B saw nothing in time: 16
    int other = 0;
};

uint16_t read_one(olvadi_handle *h, uint32_t id, int32_t *rc)
{
    olvadi_value item{};
    item.id = id;
    item.length = 2;
    item.value = 0;
    *rc = olvadi_values_get(h, &item, 1);
    return static_cast<uint16_t>(item.value);
}

TEST(FreshHandle, NeverTakesAPreviousHandlesLateReply)
{
    sim_device *device = nullptr;
    olvadi_handle *a = nullptr;
    // The library binds the device's port number on 127.0.0.1; should
    // another program hold it, the device moves to another port.
    for (int attempt = 0; attempt < 20 && a == nullptr; ++attempt) {
        sim_options options;
        options.faults.late = 1;
        options.faults.late_ms = LATE_MS;
        std::string error;
        device = sim_start(options, &error);
        ASSERT_NE(device, nullptr) << error;
        int32_t rc = olvadi_create(&a, "127.0.0.2", sim_port(device), TIMEOUT_MS);
        if (rc == OLVADI_ERR_BIND) {
            sim_stop(device);
            device = nullptr;
            continue;
        }
        ASSERT_EQ(rc, OLVADI_OK);
    }
    ASSERT_NE(a, nullptr) << "no free port for the device";
    ASSERT_EQ(olvadi_destroy(a), OLVADI_OK);
    sim_value_set(device, 0x10, {A_VALUE >> 8, A_VALUE & 0xFF});
    sim_value_set(device, 0x11, {B_VALUE >> 8, B_VALUE & 0xFF});
    const uint16_t port = sim_port(device);

    counts n;
    const int cycles = cycles_wanted();
    for (int i = 0; i < cycles; ++i) {
        int32_t rc = 0;
        ASSERT_EQ(olvadi_create(&a, "127.0.0.2", port, TIMEOUT_MS), OLVADI_OK) << i;
        read_one(a, 0x10, &rc);
        ASSERT_EQ(olvadi_destroy(a), OLVADI_OK);
        if (rc != OLVADI_ERR_RX_TIMEOUT) {
            // A busy machine delayed the first read past its reply; the
            // cycle shows nothing.
            ++n.other;
            std::this_thread::sleep_for(std::chrono::milliseconds(2 * LATE_MS));
            continue;
        }

        olvadi_handle *b = nullptr;
        ASSERT_EQ(olvadi_create(&b, "127.0.0.2", port, TIMEOUT_MS), OLVADI_OK) << i;
        uint16_t value = read_one(b, 0x11, &rc);
        ASSERT_EQ(olvadi_destroy(b), OLVADI_OK);
        if (rc == OLVADI_OK && value == A_VALUE)
            ++n.wrong_value;
        else if (rc == OLVADI_OK && value == B_VALUE)
            ++n.right_value;
        else if (rc == OLVADI_ERR_SEQUENCE)
            ++n.sequence;
        else if (rc == OLVADI_ERR_RX_TIMEOUT)
            ++n.timeout;
        else
            ++n.other;
        // B's own reply is late as well: let it arrive while no socket holds
        // the port, so that it cannot reach the next cycle.
        std::this_thread::sleep_for(std::chrono::milliseconds(LATE_MS + 10));
    }
    sim_stop(device);

    std::printf("late replies: cycles=%d wrong_value=%d right_value=%d refused_11=%d timed_out_16=%d other=%d\n",
                cycles, n.wrong_value, n.right_value, n.sequence, n.timeout, n.other);
    // About cycles / 256 by chance; a handle that always started at the same
    // byte would give one in every cycle whose late reply arrived.
    EXPECT_LE(n.wrong_value, 3 + cycles / 50) << "a late reply was taken for a new handle's answer";
    EXPECT_GT(n.sequence, cycles / 2) << "the late replies did not reach the second handle: the test shows nothing";
}

} // namespace
