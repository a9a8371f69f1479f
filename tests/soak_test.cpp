// A soak of the library against a simulator that drops, delays, duplicates,
// strays, truncates, garbles and mis-sequences its replies: tens of thousands
// of exchanges (reads, acknowledged and unacknowledged writes, timestamps,
// some split over two frames), each call's result held against the fault the
// simulator says its reply met, every value read against a model of what the
// device holds, and every timed-out call against its timeout.
//
// The simulator records each reply's fault with its request's sequence byte,
// so a call's result can be checked against the fault of the very frame that
// ended it: a call that fails must fail with a code that fault explains, and
// one whose frames met only harmless faults (a duplicate, a stray copy, or a
// late reply for an earlier exchange arriving meanwhile) must succeed.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "handle.h"
#include "olvadi.h"
#include "sim_handle.h"
#include "support/peer.h"

namespace {

// A 20 ms timeout and replies 50 ms late: a late reply always misses its own
// exchange and reaches a later one. About 8% of the awaited frames time out
// (drops and late replies), which sets the run's length: some 25 s of waiting
// for 20,000 exchanges.
constexpr uint32_t TIMEOUT_MS = 20;
constexpr uint32_t LATE_MS = 50;
constexpr uint64_t EXCHANGES = 20000;
// A timed-out call may outlast its timeout (per frame) by this much on a busy machine.
constexpr uint64_t OVERSHOOT_SLACK_US = 100000;

// The library knows a reply as stale for 127 frames after its request. A host
// that built more frames than that while a late reply is on its way would see
// it as foreign (11), or after 256 frames even as the reply to a new request:
// the sequence byte is all the protocol has. The soak stays within what the
// library promises by building at most 100 frames in any window of the late
// delay plus a margin; on loopback it could otherwise build hundreds.
constexpr size_t PACE_FRAMES = 100;
constexpr uint64_t PACE_WINDOW_US = (LATE_MS + 2 * TIMEOUT_MS) * 1000ull;

constexpr uint64_t CLIENT_SEED = 0x5EED0001;
constexpr uint64_t SIM_SEED = 20240611;

// The device's values in three pools, each id with a fixed length.
constexpr uint32_t INT_BASE = 0x100, INT_COUNT = 64;      // 1 to 4 bytes
constexpr uint32_t SMALL_BASE = 0x2000, SMALL_COUNT = 32; // 5 to 64 bytes
constexpr uint32_t BIG_BASE = 0x10000, BIG_COUNT = 256;   // 1,000 bytes: 100 of them take two frames
constexpr uint16_t BIG_LENGTH = 1000;
constexpr uint16_t BIG_CALL_ITEMS = 100;

uint16_t length_of(uint32_t id)
{
    if (id >= BIG_BASE)
        return BIG_LENGTH;
    if (id >= SMALL_BASE)
        return static_cast<uint16_t>(5 + ((id - SMALL_BASE) * 7) % 60);
    return static_cast<uint16_t>(1 + (id - INT_BASE) % 4);
}

enum call_kind { TIMESTAMP, READ, READ_BIG, WRITE_ACKED, WRITE_ACKED_BIG, WRITE_UNACKED, WRITE_UNACKED_BIG };

struct totals {
    uint64_t calls = 0;
    uint64_t exchanges = 0; // frames built, with or without a reply
    uint64_t awaited = 0;   // frames that waited for a reply
    std::map<int32_t, uint64_t> by_result;
    uint64_t wrong_values = 0;
    uint64_t unexplained_11 = 0;
    uint64_t unexplained_other = 0;
    uint64_t late_timed_out = 0; // late replies that missed their exchange
    uint64_t late_in_time = 0;   // late replies that a busy client still caught
    uint64_t slow_device = 0;    // timeouts of a reply the simulator made only in the last half of the wait
    uint64_t duplicates = 0;
    uint64_t strays = 0;
    uint64_t max_overshoot_us = 0;
    std::vector<std::string> notes; // the first few faults found, for the log
};

class soak {
public:
    soak() : rng_(CLIENT_SEED) {}

    void run()
    {
        ASSERT_TRUE(open());
        uint64_t start = plat_monotonic_us();
        while (t_.exchanges < EXCHANGES && !::testing::Test::HasFatalFailure())
            one_call(pick_kind());
        // Whatever late replies are still on their way arrive now, and the
        // next awaited exchange reads and passes over them all.
        std::this_thread::sleep_for(std::chrono::milliseconds(LATE_MS + 2 * TIMEOUT_MS));
        final_call_ = true;
        one_call(TIMESTAMP);
        double seconds = static_cast<double>(plat_monotonic_us() - start) / 1e6;
        check_device_state();
        report(seconds);
        close();
    }

private:
    bool open()
    {
        sim_options options;
        sim_fault_options &f = options.faults;
        f.drop = 0.05;
        f.late = 0.03;
        f.late_ms = LATE_MS;
        f.duplicate = 0.05;
        f.wrong_sequence = 0.01;
        f.stray = 0.05;
        f.truncate = 0.02;
        f.garbage = 0.02;
        f.seed = SIM_SEED;
        f.record_events = true;
        share_[SIM_FAULT_DROP] = f.drop;
        share_[SIM_FAULT_LATE] = f.late;
        share_[SIM_FAULT_DUPLICATE] = f.duplicate;
        share_[SIM_FAULT_WRONG_SEQUENCE] = f.wrong_sequence;
        share_[SIM_FAULT_STRAY] = f.stray;
        share_[SIM_FAULT_TRUNCATE] = f.truncate;
        share_[SIM_FAULT_GARBAGE] = f.garbage;
        std::string error;
        sim_and_handle s = open_sim_and_handle(options, TIMEOUT_MS, &error);
        device_ = s.device;
        handle_ = s.handle;
        if (handle_ == nullptr)
            ADD_FAILURE() << error;
        return handle_ != nullptr;
    }

    void close()
    {
        EXPECT_EQ(olvadi_destroy(handle_), OLVADI_OK);
        sim_stop(device_);
    }

    call_kind pick_kind()
    {
        uint32_t r = static_cast<uint32_t>(rng_() % 100);
        if (r < 15)
            return TIMESTAMP;
        if (r < 50)
            return READ;
        if (r < 57)
            return READ_BIG;
        if (r < 77)
            return WRITE_ACKED;
        if (r < 80)
            return WRITE_ACKED_BIG;
        if (r < 97)
            return WRITE_UNACKED;
        return WRITE_UNACKED_BIG;
    }

    // `n` ids, all different, from the small pools or the big one.
    std::vector<uint32_t> pick_ids(size_t n, bool big)
    {
        std::vector<uint32_t> ids;
        while (ids.size() < n) {
            uint32_t id;
            if (big) {
                id = BIG_BASE + static_cast<uint32_t>(rng_() % BIG_COUNT);
            } else {
                uint32_t r = static_cast<uint32_t>(rng_() % (INT_COUNT + SMALL_COUNT));
                id = r < INT_COUNT ? INT_BASE + r : SMALL_BASE + (r - INT_COUNT);
            }
            if (std::find(ids.begin(), ids.end(), id) == ids.end())
                ids.push_back(id);
        }
        return ids;
    }

    bytes model_of(uint32_t id) const
    {
        auto it = model_.find(id);
        return it != model_.end() ? it->second : bytes(length_of(id), 0);
    }

    // Builds no more than PACE_FRAMES frames in any PACE_WINDOW_US.
    void pace()
    {
        if (frame_times_.size() < PACE_FRAMES)
            return;
        uint64_t oldest = frame_times_[frame_times_.size() - PACE_FRAMES];
        uint64_t now = plat_monotonic_us();
        if (now < oldest + PACE_WINDOW_US)
            std::this_thread::sleep_for(std::chrono::microseconds(oldest + PACE_WINDOW_US - now));
        while (frame_times_.size() > PACE_FRAMES)
            frame_times_.pop_front();
    }

    uint64_t device_requests() const
    {
        sim_counters c = sim_counters_get(device_);
        return c.timestamp_reads + c.values_reads + c.values_writes;
    }

    // Waits until the simulator has carried out every frame built so far.
    void wait_for_device()
    {
        uint64_t deadline = plat_monotonic_us() + 5000000;
        while (device_requests() < t_.exchanges && plat_monotonic_us() < deadline)
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        ASSERT_EQ(device_requests(), t_.exchanges) << "the simulator did not receive every request";
    }

    // The fault records of the next `n` replies, waiting for the simulator if needed.
    std::vector<sim_fault_event> take_events(size_t n)
    {
        uint64_t deadline = plat_monotonic_us() + 5000000;
        for (;;) {
            std::vector<sim_fault_event> more = sim_fault_events_take(device_);
            pending_.insert(pending_.end(), more.begin(), more.end());
            if (pending_.size() >= n || plat_monotonic_us() >= deadline)
                break;
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        std::vector<sim_fault_event> taken;
        for (size_t i = 0; i < n && !pending_.empty(); ++i) {
            taken.push_back(pending_.front());
            pending_.pop_front();
        }
        return taken;
    }

    void note(const std::string &what)
    {
        if (t_.notes.size() < 20)
            t_.notes.push_back("call " + std::to_string(t_.calls) + ": " + what);
    }

    void one_call(call_kind kind)
    {
        pace();
        bool big = kind == READ_BIG || kind == WRITE_ACKED_BIG || kind == WRITE_UNACKED_BIG;
        bool write = kind == WRITE_ACKED || kind == WRITE_ACKED_BIG || kind == WRITE_UNACKED ||
                     kind == WRITE_UNACKED_BIG;
        bool acked = kind != WRITE_UNACKED && kind != WRITE_UNACKED_BIG;
        size_t n = big ? BIG_CALL_ITEMS : 1 + static_cast<size_t>(rng_() % (write ? 10 : 20));
        std::vector<uint32_t> ids = kind == TIMESTAMP ? std::vector<uint32_t>{} : pick_ids(n, big);

        // Items, their buffers, and for writes the new values.
        std::vector<olvadi_value> items(ids.size());
        std::vector<bytes> buffers(ids.size());
        for (size_t i = 0; i < ids.size(); ++i) {
            items[i].id = ids[i];
            items[i].length = length_of(ids[i]);
            buffers[i].assign(items[i].length, 0);
            if (write) {
                for (uint8_t &b : buffers[i])
                    b = static_cast<uint8_t>(rng_());
            }
            if (items[i].length > 4) {
                items[i].data = buffers[i].data();
            } else {
                uint32_t v = 0;
                for (uint8_t b : buffers[i])
                    v = (v << 8) | b;
                items[i].value = write ? v : 0xA5A5A5A5u;
            }
        }

        uint8_t first_sequence = handle_->sequence;
        uint32_t seconds = 0, micros = 0;
        uint64_t start = plat_monotonic_us();
        int32_t rc;
        if (kind == TIMESTAMP)
            rc = olvadi_timestamp_get(handle_, &seconds, &micros);
        else if (write)
            rc = olvadi_values_set(handle_, items.data(), static_cast<uint16_t>(items.size()), acked ? 1 : 0);
        else
            rc = olvadi_values_get(handle_, items.data(), static_cast<uint16_t>(items.size()));
        uint64_t end = plat_monotonic_us();
        uint32_t frames = static_cast<uint8_t>(handle_->sequence - first_sequence);

        ++t_.calls;
        t_.exchanges += frames;
        ++t_.by_result[rc];
        for (uint32_t i = 0; i < frames; ++i)
            frame_times_.push_back(start);

        if (!acked) {
            // Nothing comes back; let the simulator catch up so that a burst of
            // large frames cannot overflow its socket's buffer.
            if (rc != OLVADI_OK) {
                ++t_.unexplained_other;
                note("unacknowledged write gave " + std::to_string(rc));
            }
            wait_for_device();
            for (size_t i = 0; i < ids.size(); ++i)
                model_[ids[i]] = buffers[i];
            return;
        }

        t_.awaited += frames;
        std::vector<sim_fault_event> events = take_events(frames);
        ASSERT_EQ(events.size(), frames) << "the simulator answered fewer frames than were sent";
        for (uint32_t i = 0; i < frames; ++i)
            ASSERT_EQ(events[i].sequence, static_cast<uint8_t>(first_sequence + i))
                << "out of step with the simulator";
        check_result(rc, events, end, frames);
        if (rc == OLVADI_ERR_RX_TIMEOUT) {
            uint64_t limit = static_cast<uint64_t>(frames) * TIMEOUT_MS * 1000;
            uint64_t took = end - start;
            if (took > limit)
                t_.max_overshoot_us = std::max(t_.max_overshoot_us, took - limit);
        }

        if (kind == TIMESTAMP) {
            if (rc == OLVADI_OK) {
                uint64_t at = static_cast<uint64_t>(seconds) * 1000000 + micros;
                if (micros >= 1000000 || at < last_timestamp_us_) {
                    ++t_.wrong_values;
                    note("timestamp " + std::to_string(seconds) + "." + std::to_string(micros) + " went back");
                }
                last_timestamp_us_ = std::max(last_timestamp_us_, at);
            }
        } else if (!write) {
            if (rc == OLVADI_OK)
                check_read(items);
        } else if (rc == OLVADI_OK) {
            for (size_t i = 0; i < ids.size(); ++i)
                model_[ids[i]] = buffers[i];
        } else {
            // The frames up to the one that failed were carried out, the rest not
            // sent: each id now holds its old value or its new one, nothing else.
            for (size_t i = 0; i < ids.size(); ++i) {
                bytes held;
                if (!sim_value_get(device_, ids[i], &held))
                    held = bytes(length_of(ids[i]), 0);
                if (held != buffers[i] && held != model_of(ids[i])) {
                    ++t_.wrong_values;
                    note("after a failed write, id " + std::to_string(ids[i]) + " holds neither value");
                }
                model_[ids[i]] = held;
            }
        }
    }

    void check_read(const std::vector<olvadi_value> &items)
    {
        for (const olvadi_value &item : items) {
            bytes want = model_of(item.id);
            bool same;
            if (item.length > 4) {
                same = std::memcmp(item.data, want.data(), item.length) == 0;
            } else {
                uint32_t v = 0;
                for (uint8_t b : want)
                    v = (v << 8) | b;
                same = item.value == v;
            }
            if (!same) {
                ++t_.wrong_values;
                note("id " + std::to_string(item.id) + " read a value the device does not hold");
            }
        }
    }

    // Every frame but the last was answered well enough to go on; the last one
    // decided the call's result.
    void check_result(int32_t rc, const std::vector<sim_fault_event> &events, uint64_t end, uint32_t frames)
    {
        for (uint32_t i = 0; i < frames; ++i) {
            sim_fault f = events[i].fault;
            bool last = i + 1 == frames;
            if (f == SIM_FAULT_DUPLICATE && !final_call_)
                ++t_.duplicates;
            if (f == SIM_FAULT_STRAY)
                ++t_.strays;
            bool harmless = f == SIM_FAULT_NONE || f == SIM_FAULT_DUPLICATE || f == SIM_FAULT_STRAY;
            if (!last) {
                if (f == SIM_FAULT_LATE) {
                    ++t_.late_in_time;
                } else if (!harmless) {
                    ++t_.unexplained_other;
                    note(std::string("a frame met ") + sim_fault_name(f) + " and the call went on");
                }
                continue;
            }
            bool explained = false;
            switch (rc) {
            case OLVADI_OK:
                explained = harmless || f == SIM_FAULT_LATE;
                if (f == SIM_FAULT_LATE)
                    ++t_.late_in_time;
                break;
            case OLVADI_ERR_RX_TIMEOUT:
                if (f == SIM_FAULT_DROP) {
                    explained = true;
                } else if (f == SIM_FAULT_LATE) {
                    explained = true;
                    if (!final_call_)
                        ++t_.late_timed_out;
                } else if (harmless && events[i].decided_us + TIMEOUT_MS * 500ull > end) {
                    // The simulator made the reply only in the last half of the
                    // wait: the device was slow (a busy machine), not the client wrong.
                    explained = true;
                    if (!final_call_)
                        ++t_.slow_device;
                }
                break;
            case OLVADI_ERR_FRAME:
                explained = f == SIM_FAULT_TRUNCATE || f == SIM_FAULT_GARBAGE;
                break;
            case OLVADI_ERR_VALUES:
                explained = f == SIM_FAULT_TRUNCATE && events[i].command == CMD_VALUES_READ;
                break;
            case OLVADI_ERR_GENERAL:
                explained = f == SIM_FAULT_TRUNCATE && events[i].command == CMD_TIMESTAMP_READ;
                break;
            case OLVADI_ERR_SEQUENCE:
                explained = f == SIM_FAULT_WRONG_SEQUENCE;
                if (!explained)
                    ++t_.unexplained_11;
                break;
            default:
                break;
            }
            if (!explained) {
                if (rc != OLVADI_ERR_SEQUENCE)
                    ++t_.unexplained_other;
                note("result " + std::to_string(rc) + " after " + sim_fault_name(f));
            }
        }
    }

    // Every request reached the device: what it holds is what the model says,
    // unacknowledged writes included.
    void check_device_state()
    {
        wait_for_device();
        sim_counters c = sim_counters_get(device_);
        EXPECT_EQ(c.malformed, 0u);
        auto check = [&](uint32_t id) {
            bytes held;
            if (!sim_value_get(device_, id, &held))
                held = bytes(length_of(id), 0);
            if (held != model_of(id)) {
                ++t_.wrong_values;
                note("at the end, id " + std::to_string(id) + " differs from the model");
            }
        };
        for (uint32_t i = 0; i < INT_COUNT; ++i)
            check(INT_BASE + i);
        for (uint32_t i = 0; i < SMALL_COUNT; ++i)
            check(SMALL_BASE + i);
        for (uint32_t i = 0; i < BIG_COUNT; ++i)
            check(BIG_BASE + i);
    }

    void report(double seconds)
    {
        sim_counters c = sim_counters_get(device_);
        std::string results;
        // Appended piece by piece: a literal + std::string temporary makes
        // GCC 12 at -O3 report a false -Wrestrict inside std::string.
        for (const auto &[code, n] : t_.by_result) {
            if (!results.empty())
                results += ',';
            results += std::to_string(code);
            results += ':';
            results += std::to_string(n);
        }
        // Stale replies the library read and passed over: every second copy of
        // a duplicate, and every reply that came after its exchange had timed
        // out (the late ones and those of a slow device). The library does not
        // count them; these are the ones the simulator sent that no exchange
        // took as its own, all read by the final exchange at the latest.
        uint64_t stale = t_.duplicates + t_.late_timed_out + t_.slow_device;
        std::printf("soak: exchanges=%" PRIu64 " calls=%" PRIu64 " awaited=%" PRIu64 " successes=%" PRIu64
                    " results=%s wrong_values=%" PRIu64 " stale_discarded=%" PRIu64 " strays_ignored=%" PRIu64
                    " unexplained_11=%" PRIu64 " unexplained_other=%" PRIu64 " late_in_time=%" PRIu64
                    " slow_device=%" PRIu64 " max_overshoot_ms=%.1f faults: drop=%" PRIu64 " late=%" PRIu64
                    " duplicate=%" PRIu64 " wrong_sequence=%" PRIu64 " stray=%" PRIu64 " truncate=%" PRIu64
                    " garbage=%" PRIu64 " none=%" PRIu64 " seconds=%.1f\n",
                    t_.exchanges, t_.calls, t_.awaited, t_.by_result[OLVADI_OK], results.c_str(), t_.wrong_values,
                    stale, t_.strays, t_.unexplained_11, t_.unexplained_other, t_.late_in_time, t_.slow_device,
                    static_cast<double>(t_.max_overshoot_us) / 1000.0, c.faults[SIM_FAULT_DROP],
                    c.faults[SIM_FAULT_LATE], c.faults[SIM_FAULT_DUPLICATE], c.faults[SIM_FAULT_WRONG_SEQUENCE],
                    c.faults[SIM_FAULT_STRAY], c.faults[SIM_FAULT_TRUNCATE], c.faults[SIM_FAULT_GARBAGE],
                    c.faults[SIM_FAULT_NONE], seconds);
        std::fflush(stdout);
        for (const std::string &n : t_.notes)
            ADD_FAILURE() << n;

        EXPECT_GE(t_.exchanges, EXCHANGES);
        EXPECT_EQ(t_.wrong_values, 0u);
        EXPECT_EQ(t_.unexplained_11, 0u);
        EXPECT_EQ(t_.unexplained_other, 0u);
        EXPECT_LE(t_.max_overshoot_us, OVERSHOOT_SLACK_US);
        // Every wrong sequence byte the simulator sent is one 11, and no other.
        EXPECT_EQ(c.faults[SIM_FAULT_WRONG_SEQUENCE], t_.by_result[OLVADI_ERR_SEQUENCE]);
        // Every reply has its record, and every awaited frame had one reply made.
        uint64_t made = 0;
        for (uint64_t n : c.faults)
            made += n;
        EXPECT_EQ(made, t_.awaited);
        // Every fault really happened, in about the share asked for.
        for (int f = SIM_FAULT_DROP; f < SIM_FAULT_COUNT; ++f) {
            double expected = share_[f] * static_cast<double>(made);
            EXPECT_NEAR(static_cast<double>(c.faults[f]), expected, 0.4 * expected)
                << sim_fault_name(static_cast<sim_fault>(f));
        }
    }

    std::mt19937_64 rng_;
    sim_device *device_ = nullptr;
    olvadi_handle *handle_ = nullptr;
    std::unordered_map<uint32_t, bytes> model_;
    std::deque<uint64_t> frame_times_;
    std::deque<sim_fault_event> pending_;
    uint64_t last_timestamp_us_ = 0;
    bool final_call_ = false;
    double share_[SIM_FAULT_COUNT]{};
    totals t_;
};

TEST(Soak, TwentyThousandExchangesUnderFaults)
{
    soak s;
    s.run();
}

} // namespace
