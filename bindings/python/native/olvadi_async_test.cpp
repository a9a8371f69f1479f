// The native pool of AsyncDevice's helper, driven as the Python package drives
// it but from plain threads, against in-process simulators and silent peers:
// every result checked against its own device, withdrawn calls that send
// nothing, a thread that cannot start, and one wake-up per batch. Built with
// the library's own objects, so the sanitizer builds (tsan) see both sides.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "olvadi.h"
#include "support/peer.h"
#include "sim.h"

extern "C" {
#include "olvadi_async.h"
struct oa_port;
struct oa_lane;
int32_t olvadi_async_init(void *, void *, void *, void *, int32_t, int32_t);
void olvadi_async_fail_thread_starts(int32_t);
int32_t olvadi_async_threads(void);
oa_port *olvadi_async_port_create(int32_t);
int32_t olvadi_async_port_take(oa_port *, uint64_t *, int32_t *, uint32_t *, int32_t);
int32_t olvadi_async_port_wait(oa_port *, int32_t);
void olvadi_async_port_close(oa_port *);
oa_lane *olvadi_async_lane_create(void *);
void olvadi_async_lane_release(oa_lane *);
int32_t olvadi_async_submit(oa_lane *, oa_port *, uint64_t, int32_t, void *, uint16_t, uint8_t);
int32_t olvadi_async_withdraw(oa_lane *, uint64_t);
}

namespace {

constexpr int DEVICES = 16;
constexpr int SILENT = 3;
constexpr int THREADS = 6; // fewer than the devices
constexpr uint32_t SILENT_TIMEOUT_MS = 40;

void init(int32_t limit, int32_t idle_ms)
{
    ASSERT_EQ(olvadi_async_init(reinterpret_cast<void *>(&olvadi_values_get),
                                reinterpret_cast<void *>(&olvadi_values_set),
                                reinterpret_cast<void *>(&olvadi_timestamp_get),
                                reinterpret_cast<void *>(&olvadi_destroy), limit, idle_ms),
              0);
}

bytes be(uint32_t value, int length)
{
    bytes out(length);
    for (int i = 0; i < length; ++i)
        out[i] = static_cast<uint8_t>(value >> (8 * (length - 1 - i)));
    return out;
}

uint32_t short_value(int i)
{
    return 0x1000u + i;
}

// One device: an in-process simulator (or a silent peer) and a handle to it.
struct device {
    sim_device *sim = nullptr;
    test_peer *peer = nullptr;
    olvadi_handle *handle = nullptr;
    oa_lane *lane = nullptr;
};

device open_device(int i, bool silent, uint32_t timeout_ms)
{
    device d;
    for (int attempt = 0; attempt < 20; ++attempt) {
        uint16_t port;
        if (silent) {
            d.peer = new test_peer();
            port = d.peer->port();
        } else {
            std::string error;
            d.sim = sim_start(sim_options{}, &error);
            if (d.sim == nullptr) {
                ADD_FAILURE() << error;
                return d;
            }
            sim_value_set(d.sim, 0x10, be(short_value(i), 2));
            port = sim_port(d.sim);
        }
        int32_t rc = olvadi_create(&d.handle, "127.0.0.2", port, timeout_ms);
        if (rc == OLVADI_OK) {
            d.lane = olvadi_async_lane_create(d.handle);
            return d;
        }
        sim_stop(d.sim);
        delete d.peer;
        d = device{};
        if (rc != OLVADI_ERR_BIND) {
            ADD_FAILURE() << "olvadi_create gave " << rc;
            return d;
        }
    }
    ADD_FAILURE() << "no free port pair for a test device";
    return d;
}

void close_device(device *d)
{
    // The lane destroys the handle after its last call.
    olvadi_async_lane_release(d->lane);
    sim_stop(d->sim);
    delete d->peer;
    *d = device{};
}

struct finished {
    int32_t code;
    uint32_t first, second;
};

// Takes from port until `want` tickets came back or `ms` passed, as the
// Python waiter thread and the loop's drain do between them.
void collect(oa_port *port, std::map<uint64_t, finished> *got, size_t want, int32_t ms)
{
    uint64_t tickets[16];
    int32_t codes[16];
    uint32_t words[32];
    uint64_t until = now_ms() + static_cast<uint64_t>(ms);
    while (got->size() < want && now_ms() < until) {
        if (olvadi_async_port_wait(port, 50) <= 0)
            continue;
        int32_t n;
        do {
            n = olvadi_async_port_take(port, tickets, codes, words, 16);
            for (int32_t k = 0; k < n; ++k)
                (*got)[tickets[k]] = finished{codes[k], words[2 * k], words[2 * k + 1]};
        } while (n == 16);
    }
}

// The calls one "event loop" (a thread here) makes on every device per round,
// and what each must give.
struct call {
    int device;
    int32_t kind;
    std::unique_ptr<olvadi_value[]> items;
    uint16_t count = 0;
    uint32_t expect_0x40 = 0; // for a read: the value this loop wrote last
};

TEST(AsyncPool, SixteenDevicesAndSilentOnesOverFewerThreadsEachGetTheirOwnResults)
{
    init(THREADS, 5000);
    std::vector<device> devices;
    for (int i = 0; i < DEVICES; ++i)
        devices.push_back(open_device(i, false, 5000));
    for (int i = 0; i < SILENT; ++i)
        devices.push_back(open_device(DEVICES + i, true, SILENT_TIMEOUT_MS));
    for (const device &d : devices)
        ASSERT_NE(d.lane, nullptr);

    // Two loops, each with its port, submitting to every lane; loop t writes
    // 0x40 + t, so that its read after its write on a lane must see its own.
    std::atomic<uint64_t> next_ticket{1};
    std::atomic<int> wrong{0}, reads{0}, timeouts{0}, timestamps{0};
    auto loop = [&](int t) {
        oa_port *port = olvadi_async_port_create(0);
        ASSERT_NE(port, nullptr);
        uint64_t until = now_ms() + 1500;
        for (uint32_t round = 1; now_ms() < until; ++round) {
            std::map<uint64_t, call> calls;
            for (int i = 0; i < static_cast<int>(devices.size()); ++i) {
                bool silent = i >= DEVICES;
                uint32_t value = (static_cast<uint32_t>(i) << 24) | (static_cast<uint32_t>(t) << 20) |
                                 (round & 0xFFFFF);
                std::vector<call> mine;
                if (!silent) {
                    call w{i, OLVADI_ASYNC_WRITE, std::make_unique<olvadi_value[]>(1)};
                    w.items[0] = olvadi_value{};
                    w.items[0].id = 0x40 + t;
                    w.items[0].length = 4;
                    w.items[0].value = value;
                    w.count = 1;
                    mine.push_back(std::move(w));
                    call ts{i, OLVADI_ASYNC_TIMESTAMP, nullptr};
                    mine.push_back(std::move(ts));
                }
                call r{i, OLVADI_ASYNC_READ, std::make_unique<olvadi_value[]>(2)};
                r.items[0] = olvadi_value{};
                r.items[0].id = 0x10;
                r.items[0].length = 2;
                r.items[1] = olvadi_value{};
                r.items[1].id = 0x40 + t;
                r.items[1].length = 4;
                r.count = 2;
                r.expect_0x40 = value;
                mine.push_back(std::move(r));
                for (call &c : mine) {
                    uint64_t ticket = next_ticket++;
                    ASSERT_EQ(olvadi_async_submit(devices[i].lane, port, ticket, c.kind, c.items.get(), c.count, 1),
                              0);
                    calls.emplace(ticket, std::move(c));
                }
            }
            std::map<uint64_t, finished> got;
            collect(port, &got, calls.size(), 20000);
            ASSERT_EQ(got.size(), calls.size());
            for (auto &[ticket, c] : calls) {
                const finished &f = got.at(ticket);
                bool silent = c.device >= DEVICES;
                if (silent) {
                    wrong += f.code != OLVADI_ERR_RX_TIMEOUT;
                    timeouts += f.code == OLVADI_ERR_RX_TIMEOUT;
                } else if (c.kind == OLVADI_ASYNC_READ) {
                    wrong += f.code != 0 || c.items[0].value != short_value(c.device) ||
                             c.items[1].value != c.expect_0x40;
                    ++reads;
                } else if (c.kind == OLVADI_ASYNC_TIMESTAMP) {
                    wrong += f.code != 0 || f.second > 999999;
                    ++timestamps;
                } else {
                    wrong += f.code != 0;
                }
            }
        }
        olvadi_async_port_close(port);
    };
    std::thread first(loop, 0), second(loop, 1);
    first.join();
    second.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GT(reads.load(), 2 * DEVICES);
    EXPECT_GT(timeouts.load(), 0);
    EXPECT_GT(timestamps.load(), 0);
    EXPECT_LE(olvadi_async_threads(), THREADS);
    for (device &d : devices)
        close_device(&d);
}

TEST(AsyncPool, AWithdrawnCallSendsNothing)
{
    init(0, 5000);
    device d = open_device(0, true, 200);
    ASSERT_NE(d.lane, nullptr);
    oa_port *port = olvadi_async_port_create(0);
    olvadi_value items[1] = {};
    items[0].id = 0x10;
    items[0].length = 2;
    ASSERT_EQ(olvadi_async_submit(d.lane, port, 1, OLVADI_ASYNC_TIMESTAMP, nullptr, 0, 1), 0);
    datagram first;
    ASSERT_TRUE(d.peer->receive(&first, 2000)); // the first call is under way
    for (uint64_t t = 2; t < 12; ++t)
        ASSERT_EQ(olvadi_async_submit(d.lane, port, t, OLVADI_ASYNC_READ, items, 1, 1), 0);
    EXPECT_EQ(olvadi_async_withdraw(d.lane, 1), 0); // under way: not withdrawn
    for (uint64_t t = 2; t < 12; ++t)
        EXPECT_EQ(olvadi_async_withdraw(d.lane, t), 1);
    EXPECT_EQ(olvadi_async_withdraw(d.lane, 5), 0); // gone already
    std::map<uint64_t, finished> got;
    collect(port, &got, 1, 3000);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got.at(1).code, OLVADI_ERR_RX_TIMEOUT);
    datagram more;
    EXPECT_FALSE(d.peer->receive(&more, 300)); // nothing else was sent
    got.clear();
    collect(port, &got, 1, 300);
    EXPECT_TRUE(got.empty()); // and no withdrawn ticket comes back
    olvadi_async_port_close(port);
    close_device(&d);
}

TEST(AsyncPool, AThreadThatCannotStartFailsItsCallsInsteadOfLeavingThemWaiting)
{
    init(0, 20);
    uint64_t until = now_ms() + 3000;
    while (olvadi_async_threads() != 0 && now_ms() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(olvadi_async_threads(), 0);
    device d = open_device(0, true, 200);
    ASSERT_NE(d.lane, nullptr);
    oa_port *port = olvadi_async_port_create(0);
    olvadi_async_fail_thread_starts(1000);
    ASSERT_EQ(olvadi_async_submit(d.lane, port, 1, OLVADI_ASYNC_TIMESTAMP, nullptr, 0, 1), 0);
    ASSERT_EQ(olvadi_async_submit(d.lane, port, 2, OLVADI_ASYNC_TIMESTAMP, nullptr, 0, 1), 0);
    std::map<uint64_t, finished> got;
    collect(port, &got, 2, 1000);
    olvadi_async_fail_thread_starts(0);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got.at(1).code, OLVADI_ASYNC_NO_THREAD);
    EXPECT_EQ(got.at(2).code, OLVADI_ASYNC_NO_THREAD);
    datagram none;
    EXPECT_FALSE(d.peer->receive(&none, 100)); // nothing was sent
    // Threads start again: the next call is made (and times out).
    got.clear();
    ASSERT_EQ(olvadi_async_submit(d.lane, port, 3, OLVADI_ASYNC_TIMESTAMP, nullptr, 0, 1), 0);
    collect(port, &got, 1, 3000);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got.at(3).code, OLVADI_ERR_RX_TIMEOUT);
    olvadi_async_port_close(port);
    close_device(&d);
    init(0, 5000);
}

TEST(AsyncPool, CallsThatFinishTogetherWakeTheLoopOnce)
{
    init(0, 5000);
    device d = open_device(0, false, 2000);
    ASSERT_NE(d.lane, nullptr);
    oa_port *port = olvadi_async_port_create(0);
    olvadi_value items[1] = {};
    items[0].id = 0x10;
    items[0].length = 2;
    for (uint64_t t = 1; t <= 40; ++t)
        ASSERT_EQ(olvadi_async_submit(d.lane, port, t, OLVADI_ASYNC_READ, items, 1, 1), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(500)); // all finish meanwhile
    EXPECT_EQ(olvadi_async_port_wait(port, 1000), 1);
    EXPECT_EQ(olvadi_async_port_wait(port, 50), 0); // one wake-up for the lot
    uint64_t tickets[64];
    int32_t codes[64];
    uint32_t words[128];
    EXPECT_EQ(olvadi_async_port_take(port, tickets, codes, words, 64), 40);
    for (int k = 0; k < 40; ++k)
        EXPECT_EQ(tickets[k], static_cast<uint64_t>(k + 1)); // in the order they were made
    olvadi_async_port_close(port);
    close_device(&d);
}

} // namespace
