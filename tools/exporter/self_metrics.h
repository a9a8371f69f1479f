// The exporter's own metrics, for /metrics: probes by result code, probes
// in flight, a histogram of probe durations, handles open, requests turned
// away, and configuration reloads.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace exporter {

inline constexpr double DURATION_BUCKETS[] = {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
                                              0.05,   0.1,     0.25,   0.5,   1,      2.5,   5,    10};
inline constexpr size_t DURATION_BUCKET_COUNT = sizeof DURATION_BUCKETS / sizeof DURATION_BUCKETS[0];
// The buckets' le labels, as Prometheus's own clients spell them.
inline constexpr const char *DURATION_BUCKET_LABELS[DURATION_BUCKET_COUNT] = {"0.0001", "0.00025", "0.0005", "0.001",
                                                                              "0.0025", "0.005",   "0.01",   "0.025",
                                                                              "0.05",   "0.1",     "0.25",   "0.5",
                                                                              "1",      "2.5",     "5",      "10"};
// Result codes 0 to 17 have a counter each; any other code counts as 18.
inline constexpr size_t RESULT_CODE_SLOTS = 19;

struct self_metrics {
    std::atomic<uint64_t> probes[RESULT_CODE_SLOTS]{};
    std::atomic<int64_t> in_flight{0};
    std::atomic<uint64_t> buckets[DURATION_BUCKET_COUNT]{}; // not cumulative; summed when shown
    std::atomic<uint64_t> duration_count{0};
    std::atomic<uint64_t> duration_sum_ns{0};
    std::atomic<uint64_t> bad_requests{0};  // answered 400
    std::atomic<uint64_t> over_capacity{0}; // answered 503
    std::atomic<uint64_t> reloads{0};       // configurations taken
    std::atomic<uint64_t> config_errors{0}; // configurations refused on reload
    std::atomic<int> last_reload_ok{1};
    std::atomic<double> last_reload_success_time{0}; // seconds since the epoch
};

void record_probe(self_metrics *m, int32_t result_code, double seconds);

// The exposition text of every metric; handles_open and modules are read
// by the caller.
std::string self_metrics_text(const self_metrics &m, size_t handles_open, size_t modules);

} // namespace exporter
