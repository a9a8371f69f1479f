// How long an exchange that gets no reply waits: never less than the
// handle's timeout, and only a little more, whether the device is silent,
// strangers keep sending to the library's port, or a stale reply arrives in
// the middle of the wait. Scripted devices on 127.0.0.2.
//
// Each case makes a run of exchanges that time out and prints the
// distribution of how long each outlived its timeout (run the program
// directly to see it). Every call must end after its timeout. The other
// bounds leave room for a busy 2-core CI machine: the median within 1 ms of
// the timeout, nine calls in ten within 5 ms and the worst within 10 ms,
// where the wait itself takes a few tenths of a millisecond more than its
// timeout; the rest is a thread that is ready waiting for a core, which no
// way of waiting can help. The cases run alone (RUN_SERIAL): beside other
// tests on two cores, the median alone came out at up to 3.4 ms.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "handle.h"
#include "protocol/frame.h"
#include "support/frames.h"
#include "support/items.h"
#include "support/peer.h"

namespace {

#ifdef _WIN32
// Windows ends timed waits on its timer tick, about 15.6 ms unless the host
// has raised the timer resolution (the library does not: that setting is
// the whole process's), so a wait may end up to a tick late there.
constexpr int64_t TICK_US = 15625;
#else
// A wait itself ends within a few tenths of a millisecond after its
// timeout; the rest is room for a scheduler with other work.
constexpr int64_t TICK_US = 0;
#endif
constexpr int64_t MEDIAN_US = TICK_US + 1000;
constexpr int64_t NINE_IN_TEN_US = TICK_US + 5000;
constexpr int64_t WORST_US = TICK_US + 10000;

enum class traffic {
    silent, // the device takes the request and says nothing
    strays, // strangers (another port, another address) send a datagram every 3 ms
    stale,  // the device sends the previous request's reply halfway through the wait
};

const char *name_of(traffic t)
{
    switch (t) {
    case traffic::silent:
        return "silent";
    case traffic::strays:
        return "strays";
    case traffic::stale:
        return "stale";
    }
    return "?";
}

struct wait_case {
    traffic what;
    uint32_t timeout_ms;
};

// Enough calls for a median, fewer for the long timeouts, so that no case
// takes more than about a second.
int calls_for(uint32_t timeout_ms)
{
    return std::clamp(1000 / static_cast<int>(timeout_ms), 10, 40);
}

bytes timestamp_reply(uint8_t sequence)
{
    return make_reply(CMD_TIMESTAMP_READ, sequence, bytes(8, 0));
}

class WaitEnds : public ::testing::TestWithParam<wait_case> {
protected:
    void SetUp() override
    {
        dh_ = open_device_and_handle(GetParam().timeout_ms);
        ASSERT_NE(dh_.handle, nullptr);
    }
    void TearDown() override
    {
        stop_ = true;
        for (std::thread &t : threads_)
            t.join();
        close_device_and_handle(&dh_);
    }

    // The device answers no request; it sends only what the case sends.
    void start_device()
    {
        const wait_case c = GetParam();
        test_peer *device = dh_.device;
        const plat_endpoint library = library_endpoint(device->port());
        threads_.emplace_back([this, c, device, library] {
            while (!stop_) {
                datagram d;
                // Requests that want a reply only; the byte after the
                // sequence byte says whether one is wanted.
                if (!device->receive(&d, 50) || d.data.size() < 10 || d.data[7] != 0)
                    continue;
                const uint8_t sequence = d.data[6];
                if (c.what == traffic::stale) {
                    std::this_thread::sleep_for(std::chrono::microseconds(c.timeout_ms * 500));
                    device->send_to(library, timestamp_reply(static_cast<uint8_t>(sequence - 1)));
                }
            }
        });
        if (c.what == traffic::strays) {
            threads_.emplace_back([this, library] {
                test_peer neighbour(LOOPBACK_DEVICE);
                test_peer stranger(LOOPBACK_OTHER);
                while (!stop_) {
                    neighbour.send_to(library, timestamp_reply(0));
                    stranger.send_to(library, {0xEE});
                    std::this_thread::sleep_for(std::chrono::milliseconds(3));
                }
            });
        }
    }

    device_and_handle dh_;
    std::vector<std::thread> threads_;
    std::atomic<bool> stop_{false};
};

} // namespace

TEST_P(WaitEnds, AfterTheTimeoutAndSoonAfter)
{
    const wait_case c = GetParam();
    start_device();
    // A frame before the first timed one, so that its sequence byte is one
    // the handle has used: a reply carrying it is stale.
    olvadi_value setting = item(1, 1, 1u);
    ASSERT_EQ(olvadi_values_set(dh_.handle, &setting, 1, 0), OLVADI_OK);

    uint32_t first = 0, second = 0;

    const uint64_t timeout_us = uint64_t{c.timeout_ms} * 1000;
    // Signed: a call that ended early shows as a negative overshoot.
    std::vector<int64_t> over;
    for (int i = 0; i < calls_for(c.timeout_ms); ++i) {
        uint64_t start = plat_monotonic_us();
        int32_t rc = olvadi_timestamp_get(dh_.handle, &first, &second);
        uint64_t took = plat_monotonic_us() - start;
        EXPECT_EQ(rc, OLVADI_ERR_RX_TIMEOUT) << "call " << i;
        EXPECT_GE(took, timeout_us) << "call " << i << " ended before its timeout";
        over.push_back(static_cast<int64_t>(took) - static_cast<int64_t>(timeout_us));
    }
    std::sort(over.begin(), over.end());
    const int64_t median = over[over.size() / 2];
    const int64_t nine_in_ten = over[over.size() * 9 / 10 - 1];
    const int64_t worst = over.back();
    std::printf("overshoot %-6s %3u ms: %2zu calls, earliest %+7lld us, median %+7lld us, 90%% %+7lld us, "
                "worst %+7lld us\n",
                name_of(c.what), static_cast<unsigned>(c.timeout_ms), over.size(),
                static_cast<long long>(over.front()), static_cast<long long>(median),
                static_cast<long long>(nine_in_ten), static_cast<long long>(worst));
    EXPECT_LE(median, MEDIAN_US);
    EXPECT_LE(nine_in_ten, NINE_IN_TEN_US);
    EXPECT_LE(worst, WORST_US);
}

namespace {

std::vector<wait_case> all_cases()
{
    std::vector<wait_case> cases;
    for (traffic t : {traffic::silent, traffic::strays, traffic::stale})
        for (uint32_t ms : {1u, 2u, 5u, 20u, 100u})
            cases.push_back({t, ms});
    return cases;
}

std::string case_name(const ::testing::TestParamInfo<wait_case> &info)
{
    return std::string(name_of(info.param.what)) + "_" + std::to_string(info.param.timeout_ms) + "ms";
}

} // namespace

INSTANTIATE_TEST_SUITE_P(Timeouts, WaitEnds, ::testing::ValuesIn(all_cases()), case_name);
