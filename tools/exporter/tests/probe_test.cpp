// Probes against real simulated devices (olvadi-sim in this process): kept
// handles that stay kept when a probe waits or has less time than they do,
// late replies taken by the handle that asked, room counted in real handles,
// and the exporter's count of frames against what the device received.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "olvadi.h"
#include "probe.h"
#include "sim.h"

using namespace exporter;

namespace {

using clock_type = std::chrono::steady_clock;

module one_point(const char *name, uint32_t timeout_ms)
{
    module m;
    m.name = name;
    m.timeout_ms = timeout_ms;
    point p;
    p.id = 0x10;
    p.length = 2;
    p.name = "olvadi_supply_voltage";
    m.points.push_back(p);
    return m;
}

// A simulator on `address` whose port this host's handles can bind (the
// library binds the device's port number locally; another program may hold
// it, and then the device moves).
sim_device *start_device(uint32_t address, uint32_t late_ms, double late = 1)
{
    for (int attempt = 0; attempt < 20; ++attempt) {
        sim_options options;
        options.address = address;
        if (late_ms) {
            options.faults.late = late;
            options.faults.late_ms = late_ms;
            options.faults.seed = address;
        }
        std::string error;
        sim_device *d = sim_start(options, &error);
        if (d == nullptr) {
            ADD_FAILURE() << error;
            return nullptr;
        }
        olvadi_handle *h = nullptr;
        if (olvadi_create(&h, sim_address_text(address).c_str(), sim_port(d), 100) == OLVADI_OK) {
            olvadi_destroy(h);
            sim_value_set(d, 0x10, {0x03, 0xEB});
            return d;
        }
        sim_stop(d);
    }
    ADD_FAILURE() << "no port free for a device on " << sim_address_text(address);
    return nullptr;
}

struct probe_run {
    probe_outcome outcome;
    std::string trace;
    double seconds = 0;
};

probe_run probe(device_pool *pool, sim_device *d, const module &m, double budget, uint32_t handle_timeout_ms)
{
    probe_run r;
    target t{sim_address_text(sim_address(d)), sim_port(d)};
    const auto start = clock_type::now();
    EXPECT_EQ(probe_device(pool, t, m, budget, handle_timeout_ms, &r.outcome, &r.trace), probe_status::done);
    r.seconds = std::chrono::duration<double>(clock_type::now() - start).count();
    return r;
}

size_t count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

} // namespace

// Module "fast" (1 s) times out on a device that answers 1.5 s late; the
// next probe, with "patient" (3 s), must get its own reply: the first's
// late reply goes to the handle that asked, which is still the one kept.
TEST(ExporterProbe, LateReplyOfAShorterModuleIsTakenByTheHandleThatAsked)
{
    sim_device *d = start_device(0x7F002701, 1500); // 127.0.39.1
    ASSERT_NE(d, nullptr);
    config c;
    c.modules.emplace("fast", one_point("fast", 1000));
    c.modules.emplace("patient", one_point("patient", 3000));
    const uint32_t kept = kept_handle_timeout_ms(c);
    EXPECT_EQ(kept, 3000u);
    device_pool *pool = pool_create(10);

    probe_run fast = probe(pool, d, c.modules.at("fast"), 1.0, kept);
    EXPECT_EQ(fast.outcome.result_code, OLVADI_ERR_RX_TIMEOUT) << fast.trace;
    EXPECT_GE(fast.seconds, 0.95);
    EXPECT_LT(fast.seconds, 1.4) << "the probe must end by its own deadline";
    probe_run patient = probe(pool, d, c.modules.at("patient"), 3.0, kept);
    EXPECT_EQ(patient.outcome.result_code, OLVADI_OK) << fast.trace << patient.trace;
    EXPECT_LT(patient.seconds, 2.9);
    EXPECT_EQ(count(fast.trace + patient.trace, "olvadi_create("), 1u) << fast.trace << patient.trace;
    EXPECT_EQ(pool_handles_open(pool), 1u);
    pool_destroy(pool);
    // Both requests were answered, and both answers were taken.
    EXPECT_EQ(sim_counters_get(d).values_reads, 2u);
    sim_stop(d);
}

// Two probes at once (two Prometheus servers of a pair) and then a lone
// one: the one that waited uses the kept handle rather than making another
// with its shorter time, and so does the next.
TEST(ExporterProbe, AProbeThatWaitedKeepsTheHandle)
{
    sim_device *d = start_device(0x7F002702, 500); // 127.0.39.2
    ASSERT_NE(d, nullptr);
    config c;
    c.modules.emplace("m", one_point("m", 2000));
    const uint32_t kept = kept_handle_timeout_ms(c);
    const module &m = c.modules.at("m");
    device_pool *pool = pool_create(10);
    probe_run first, second;
    std::thread a([&] { first = probe(pool, d, m, 2.0, kept); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::thread b([&] { second = probe(pool, d, m, 2.0, kept); });
    a.join();
    b.join();
    probe_run third = probe(pool, d, m, 2.0, kept);
    const std::string all = first.trace + second.trace + third.trace;
    EXPECT_EQ(first.outcome.result_code, OLVADI_OK) << all;
    EXPECT_EQ(second.outcome.result_code, OLVADI_OK) << all;
    EXPECT_EQ(third.outcome.result_code, OLVADI_OK) << all;
    // Its own reply came 0.5 s after the first's, which came 0.5 s after the
    // first asked: it waited for its turn, with less than its 2 s left.
    EXPECT_GE(second.seconds, 0.6) << "the second waited for the first";
    EXPECT_EQ(count(all, "olvadi_create("), 1u) << all;
    EXPECT_EQ(count(all, "closing the kept handle"), 0u) << all;
    EXPECT_EQ(count(all, "kept handle, reply timeout 2000 ms"), 2u) << all;
    pool_destroy(pool);
    sim_stop(d);
}

// After a reload that changes the kept handles' timeout, a handle is remade
// only once its last exchange is over: here that exchange outlives the probe
// that started it, takes its late reply, and only then is the handle closed.
TEST(ExporterProbe, ANewTimeoutRemakesTheHandleOnceItsLastExchangeIsOver)
{
    sim_device *d = start_device(0x7F002703, 600); // 127.0.39.3
    ASSERT_NE(d, nullptr);
    const module m = one_point("m", 1000);
    device_pool *pool = pool_create(10);
    probe_run cut = probe(pool, d, m, 0.2, 1000); // a scrape timeout shorter than the device's delay
    EXPECT_EQ(cut.outcome.result_code, OLVADI_ERR_RX_TIMEOUT) << cut.trace;
    EXPECT_LT(cut.seconds, 0.5) << cut.trace;
    EXPECT_NE(cut.trace.find("the probe's time ran out"), std::string::npos) << cut.trace;
    probe_run after = probe(pool, d, m, 3.0, 2000);
    EXPECT_EQ(after.outcome.result_code, OLVADI_OK) << cut.trace << after.trace;
    EXPECT_NE(after.trace.find("closing the kept handle, whose reply timeout is 1000 ms"), std::string::npos)
        << after.trace;
    EXPECT_GE(after.seconds, 0.9) << "the remade handle's request went after the old one's reply";
    pool_destroy(pool);
    EXPECT_EQ(sim_counters_get(d).values_reads, 2u);
    sim_stop(d);
}

// Devices whose handle cannot be made (their port is held here without
// SO_REUSEPORT: 15) take no room: a good device still gets a handle, and
// only real handles are counted.
TEST(ExporterProbe, OnlyRealHandlesCountAgainstTheCap)
{
    sim_device *good = start_device(0x7F002704, 0); // 127.0.39.4
    ASSERT_NE(good, nullptr);
    int holder = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(holder, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    socklen_t n = sizeof a;
    getsockname(holder, reinterpret_cast<sockaddr *>(&a), &n);
    const uint16_t held = ntohs(a.sin_port);
    const module m = one_point("m", 500);
    device_pool *pool = pool_create(2);
    for (const char *address : {"127.0.39.5", "127.0.39.6", "127.0.39.5"}) {
        probe_outcome o;
        std::string trace;
        ASSERT_EQ(probe_device(pool, target{address, held}, m, 0.5, 500, &o, &trace), probe_status::done) << address;
        EXPECT_EQ(o.result_code, OLVADI_ERR_BIND) << trace;
    }
    EXPECT_EQ(pool_handles_open(pool), 0u);
    probe_run r = probe(pool, good, m, 0.5, 500);
    EXPECT_EQ(r.outcome.result_code, OLVADI_OK) << r.trace;
    EXPECT_EQ(pool_handles_open(pool), 1u);
    // The cap still holds for devices that do have handles.
    sim_device *other = start_device(0x7F002707, 0); // 127.0.39.7
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(probe(pool, other, m, 0.5, 500).outcome.result_code, OLVADI_OK);
    probe_outcome o;
    EXPECT_EQ(probe_device(pool, target{"127.0.39.8", sim_port(other)}, m, 0.5, 500, &o, nullptr),
              probe_status::no_room);
    pool_destroy(pool);
    close(holder);
    sim_stop(other);
    sim_stop(good);
}

// The exporter splits a probe's time by its own count of the frames a read
// takes; the library does the packing. The count must match the requests the
// device received, module by module, so that a change in the library's
// packing shows here.
TEST(ExporterProbe, FrameCountMatchesTheDevice)
{
    sim_device *d = start_device(0x7F002709, 0); // 127.0.39.9
    ASSERT_NE(d, nullptr);
    auto points = [](size_t n, uint16_t length) {
        module m;
        m.name = "t";
        m.timeout_ms = 4000;
        for (size_t i = 0; i < n; ++i) {
            point p;
            p.id = static_cast<uint32_t>(0x1000 + i);
            p.length = length;
            p.name = "x";
            m.points.push_back(p);
        }
        return m;
    };
    struct {
        const char *what;
        module m;
        bool timestamp;
    } cases[] = {
        {"one small point", points(1, 2), false},
        {"one small point and the timestamp", points(1, 2), true},
        {"8,187 one-byte points: a full request", points(8187, 1), false},
        {"8,188 one-byte points", points(8188, 1), true},
        {"10,000 one-byte points", points(10000, 1), false},
        {"two of 32,748 bytes: a full reply", points(2, 32748), false},
        {"two of 32,749 bytes", points(2, 32749), false},
        {"three of 30,000 bytes", points(3, 30000), true},
        {"one of 65,497 bytes, the largest", points(1, 65497), false},
        {"the timestamp alone", points(0, 1), true},
    };
    device_pool *pool = pool_create(10);
    for (auto &c : cases) {
        c.m.timestamp = c.timestamp;
        const sim_counters before = sim_counters_get(d);
        probe_run r = probe(pool, d, c.m, 4.0, 1000);
        ASSERT_EQ(r.outcome.result_code, OLVADI_OK) << c.what << "\n" << r.trace;
        const sim_counters after = sim_counters_get(d);
        EXPECT_EQ(after.values_reads - before.values_reads, read_frames(c.m, nullptr, 0)) << c.what;
        EXPECT_EQ(after.timestamp_reads - before.timestamp_reads, c.timestamp ? 1u : 0u) << c.what;
    }
    pool_destroy(pool);
    sim_stop(d);
}

// The debug view shows what the exporter asked for and what the library
// gave back, and no frame it did not see.
TEST(ExporterProbe, DebugViewShowsOnlyWhatTheExporterKnows)
{
    sim_device *d = start_device(0x7F00270A, 0); // 127.0.39.10
    ASSERT_NE(d, nullptr);
    module m = one_point("m", 1000);
    m.timestamp = true;
    device_pool *pool = pool_create(10);
    probe_run r = probe(pool, d, m, 1.0, 500);
    ASSERT_EQ(r.outcome.result_code, OLVADI_OK) << r.trace;
    EXPECT_NE(r.trace.find("olvadi_values_get(1 points): result 0 (success)"), std::string::npos) << r.trace;
    EXPECT_NE(r.trace.find("asked for (id and length), in 1 request(s) as the library packs them:\n    0x10 (2)\n"),
              std::string::npos)
        << r.trace;
    EXPECT_NE(r.trace.find("values the library returned:\n    0x10: 03eb\n"), std::string::npos) << r.trace;
    EXPECT_NE(r.trace.find("olvadi_timestamp_get: result 0 (success)"), std::string::npos) << r.trace;
    EXPECT_EQ(r.trace.find("received"), std::string::npos) << r.trace;
    EXPECT_EQ(r.trace.find("f0 5a"), std::string::npos) << r.trace;
    pool_destroy(pool);
    sim_stop(d);
}

// Probes whose exchanges go on a thread of their own (their time is shorter
// than the kept handle's timeout), from several threads at once over a
// few devices, some of whose replies are late: every value that comes back
// is its own device's, whether the probe took it inline or from the thread.
TEST(ExporterProbe, ExchangesHandedToAThreadAnswerTheirOwnDevice)
{
    constexpr int DEVICES = 12, THREADS = 8, PROBES = 150;
    std::vector<sim_device *> devices;
    for (int k = 0; k < DEVICES; ++k) {
        sim_device *d = start_device(0x7F002764 + static_cast<uint32_t>(k), 40, 0.1); // 127.0.39.100 on
        ASSERT_NE(d, nullptr);
        sim_value_set(d, 0x10, {0x01, static_cast<uint8_t>(k)});
        devices.push_back(d);
    }
    const module m = one_point("m", 1000);
    device_pool *pool = pool_create(DEVICES);
    std::atomic<int> good{0}, timed_out{0}, wrong{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < THREADS; ++w) {
        threads.emplace_back([&, w] {
            std::mt19937 random(static_cast<unsigned>(w));
            for (int i = 0; i < PROBES; ++i) {
                const int k = static_cast<int>(random() % DEVICES);
                // Mostly time for a late reply; now and then too little.
                const double budget = random() % 8 == 0 ? 0.01 : 0.3;
                probe_outcome o;
                target t{sim_address_text(sim_address(devices[k])), sim_port(devices[k])};
                if (probe_device(pool, t, m, budget, 1000, &o, nullptr) != probe_status::done) {
                    ++wrong;
                    continue;
                }
                if (o.result_code == OLVADI_ERR_RX_TIMEOUT) {
                    ++timed_out;
                } else if (o.result_code == OLVADI_OK && o.values.size() == 1 &&
                           o.values[0] == std::vector<uint8_t>{0x01, static_cast<uint8_t>(k)}) {
                    ++good;
                } else {
                    ++wrong;
                }
            }
        });
    }
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(good + timed_out, THREADS * PROBES);
    EXPECT_GT(good.load(), THREADS * PROBES / 2) << timed_out.load() << " timed out";
    EXPECT_EQ(pool_handles_open(pool), static_cast<size_t>(DEVICES));
    pool_destroy(pool);
    for (sim_device *d : devices)
        sim_stop(d);
}
