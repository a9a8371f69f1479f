/*
 * Counts finished probes in shared atomic counters and renders all the exporter's metrics as
 * exposition text. record_probe updates the result code and duration counters, while the other
 * counters are only read here. Buckets are stored separately and summed into the cumulative form
 * when shown, so recording a probe touches one bucket at most. Updates to different counters
 * aren't ordered among themselves, so a text made during a probe's recording may show it in some
 * metrics and not yet in others.
 */
#include "self_metrics.h"

#include <cmath>

#include "exposition.h"

namespace exporter {

void record_probe(self_metrics *m, int32_t result_code, double seconds)
{
    // Codes 0 to 17 map to their own slot. A negative code, or one from 18 up, goes to slot 18, so
    // no code can index outside the array.
    size_t slot = result_code >= 0 && result_code < static_cast<int32_t>(RESULT_CODE_SLOTS) - 1
                      ? static_cast<size_t>(result_code)
                      : RESULT_CODE_SLOTS - 1;
    m->probes[slot].fetch_add(1, std::memory_order_relaxed);
    // Finds the first bucket whose bound is not below the duration, since a bound includes its own
    // value: 0.003 s passes 0.0025 and lands in the 0.005 bucket. A probe longer than 10 s enters
    // no bucket and shows up only in the count, and so in +Inf.
    size_t b = 0;
    while (b < DURATION_BUCKET_COUNT && seconds > DURATION_BUCKETS[b])
        ++b;
    if (b < DURATION_BUCKET_COUNT)
        m->buckets[b].fetch_add(1, std::memory_order_relaxed);
    // The sum is kept in whole nanoseconds and divided back when shown. A negative duration adds
    // 0, because converted to unsigned it would add a huge number.
    m->duration_sum_ns.fetch_add(static_cast<uint64_t>(std::llround(std::max(seconds, 0.0) * 1e9)),
                                 std::memory_order_relaxed);
    m->duration_count.fetch_add(1, std::memory_order_relaxed);
}

std::string self_metrics_text(const self_metrics &m, size_t handles_open, size_t modules)
{
    std::string out;
    write_family(&out, "olvadi_exporter_probes_total", "Probes made, by the library's result code", "counter");
    // Codes with no probes yet are still written as 0, so their series exist before the first such
    // result.
    for (size_t c = 0; c < RESULT_CODE_SLOTS; ++c) {
        uint64_t n = m.probes[c].load(std::memory_order_relaxed);
        // Code 5 is not assigned, and "other" only once one was seen.
        if ((c == 5 || c == RESULT_CODE_SLOTS - 1) && n == 0)
            continue;
        write_sample(&out, "olvadi_exporter_probes_total",
                     {{"result_code", c == RESULT_CODE_SLOTS - 1 ? std::string("other") : std::to_string(c)}},
                     static_cast<double>(n));
    }
    write_family(&out, "olvadi_exporter_probes_in_flight", "Probes being made now", "gauge");
    write_sample(&out, "olvadi_exporter_probes_in_flight", {},
                 static_cast<double>(m.in_flight.load(std::memory_order_relaxed)));

    write_family(&out, "olvadi_exporter_probe_duration_seconds", "How long probes took", "histogram");
    // The count is read first and bounds every bucket: a probe recorded
    // meanwhile may reach the buckets read after it, and no bucket may
    // exceed +Inf.
    uint64_t cumulative = 0;
    uint64_t count = m.duration_count.load(std::memory_order_relaxed);
    for (size_t b = 0; b < DURATION_BUCKET_COUNT; ++b) {
        // Each step adds one bucket to the running total: with 3 and 2 in the first two buckets
        // and a count of 4, the samples are 3 and then 4, not 5. The total itself stays uncapped.
        cumulative += m.buckets[b].load(std::memory_order_relaxed);
        write_sample(&out, "olvadi_exporter_probe_duration_seconds_bucket", {{"le", DURATION_BUCKET_LABELS[b]}},
                     static_cast<double>(std::min(cumulative, count)));
    }
    // Uses the same loaded count as the _count sample below. The two must be equal in a histogram,
    // and a second load could differ.
    write_sample(&out, "olvadi_exporter_probe_duration_seconds_bucket", {{"le", "+Inf"}}, static_cast<double>(count));
    write_sample(&out, "olvadi_exporter_probe_duration_seconds_sum", {},
                 static_cast<double>(m.duration_sum_ns.load(std::memory_order_relaxed)) / 1e9);
    write_sample(&out, "olvadi_exporter_probe_duration_seconds_count", {}, static_cast<double>(count));

    write_family(&out, "olvadi_exporter_handles_open", "Device handles kept open between probes", "gauge");
    // The number of handles and, further down, of modules are passed in as values, so rendering
    // needs neither the pool nor the configuration.
    write_sample(&out, "olvadi_exporter_handles_open", {}, static_cast<double>(handles_open));
    write_family(&out, "olvadi_exporter_requests_refused_total",
                 "Probe requests answered without a probe: 400 for a bad request, 503 over the cap", "counter");
    // Both refusal codes are written even at 0.
    write_sample(&out, "olvadi_exporter_requests_refused_total", {{"code", "400"}},
                 static_cast<double>(m.bad_requests.load(std::memory_order_relaxed)));
    write_sample(&out, "olvadi_exporter_requests_refused_total", {{"code", "503"}},
                 static_cast<double>(m.over_capacity.load(std::memory_order_relaxed)));
    write_family(&out, "olvadi_exporter_config_reloads_total", "Configurations taken, at start and on reload",
                 "counter");
    write_sample(&out, "olvadi_exporter_config_reloads_total", {}, static_cast<double>(m.reloads.load()));
    write_family(&out, "olvadi_exporter_config_errors_total",
                 "Reloads refused for a bad file, the previous configuration kept", "counter");
    write_sample(&out, "olvadi_exporter_config_errors_total", {}, static_cast<double>(m.config_errors.load()));
    write_family(&out, "olvadi_exporter_config_last_reload_successful", "Whether the last reload was taken", "gauge");
    // Starts at 1, so before any reload this reads as successful. The timestamp below starts at 0
    // until it is set.
    write_sample(&out, "olvadi_exporter_config_last_reload_successful", {}, m.last_reload_ok.load());
    write_family(&out, "olvadi_exporter_config_last_reload_success_timestamp_seconds",
                 "When a configuration was last taken, at start or on reload", "gauge");
    write_sample(&out, "olvadi_exporter_config_last_reload_success_timestamp_seconds", {},
                 m.last_reload_success_time.load());
    write_family(&out, "olvadi_exporter_modules", "Modules in the configuration", "gauge");
    write_sample(&out, "olvadi_exporter_modules", {}, static_cast<double>(modules));
    return out;
}

} // namespace exporter
