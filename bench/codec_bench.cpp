// The three encoders and the reply decoder on full frames, each run beside a
// memcpy of the same number of frame bytes, so that the cost of building or
// taking apart a frame reads as a multiple of merely moving its bytes.
//
// After Google Benchmark's own table, a summary pairs each case with its
// memcpy and prints the ratio of their median times (with --summary, only
// that). Use --benchmark_repetitions=N for medians over N runs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "handle.h"
#include "protocol/decode.h"
#include "protocol/encode.h"
#include "workloads.h"

namespace {

// 64-byte aligned, as the handle's own buffers are.
struct aligned_block {
    // The block owns its memory alone: std::aligned_alloc pairs with std::free, which the
    // destructor calls.
    explicit aligned_block(size_t size) : bytes(static_cast<uint8_t *>(std::aligned_alloc(64, size))) {}
    ~aligned_block() { std::free(bytes); }
    // A copy would hold the same pointer, and the second destructor would free it again, so
    // copying is ruled out.
    aligned_block(const aligned_block &) = delete;
    aligned_block &operator=(const aligned_block &) = delete;
    uint8_t *bytes;
};

// Zeroed storage the size of an olvadi_handle, for the encoders to build frames in. No create call
// runs on it, so no field holds anything but zero until an encoder writes there, and no destroy
// call is due: the storage goes with raw.
struct handle_block {
    handle_block() : raw(sizeof(olvadi_handle)) { std::memset(raw.bytes, 0, sizeof(olvadi_handle)); }
    olvadi_handle *get() { return reinterpret_cast<olvadi_handle *>(raw.bytes); }
    aligned_block raw;
};

// Call this after the timed loop, when iterations() is the full count. With items 0, as for the
// timestamp cases, the item rate is 0 and the summary prints "-" for it.
void count_work(benchmark::State &state, size_t items, size_t frame_bytes)
{
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * items));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame_bytes));
    // A plain counter without a rate flag, so the reporter reads back the frame size itself and
    // not a figure per second.
    state.counters["frame_bytes"] = static_cast<double>(frame_bytes);
}

// The baseline: frame_bytes moved from one 64 KiB buffer to another.
void run_memcpy(benchmark::State &state, size_t items, size_t frame_bytes)
{
    aligned_block from(FRAME_MAX);
    aligned_block to(FRAME_MAX);
    // Writing both buffers first brings their pages in, so page faults stay out of the timed loop.
    std::memset(from.bytes, 0x5A, FRAME_MAX);
    std::memset(to.bytes, 0, FRAME_MAX);
    for (auto _ : state) {
        // The compiler must assume that the source may have changed and that the copy is read
        // afterwards. Otherwise it could drop a memcpy whose result nothing uses.
        benchmark::DoNotOptimize(from.bytes);
        std::memcpy(to.bytes, from.bytes, frame_bytes);
        benchmark::DoNotOptimize(to.bytes);
        benchmark::ClobberMemory();
    }
    count_work(state, items, frame_bytes);
}

// The length comes from the encoder itself, as its last call in the loop left it, and gives the
// byte rate.
void run_encode_timestamp(benchmark::State &state)
{
    handle_block h;
    uint16_t length = 0;
    for (auto _ : state) {
        build_timestamp_request(h.get(), &length);
        benchmark::DoNotOptimize(h.get()->tx_buffer);
        benchmark::ClobberMemory();
    }
    count_work(state, 0, length);
}

// Encodes the same items into the same buffer on each iteration, so after the first pass the cost
// is that of a warm cache.
void run_encode_read(benchmark::State &state, const workload *w)
{
    handle_block h;
    uint16_t length = 0;
    const auto count = static_cast<uint16_t>(w->items.size());
    for (auto _ : state) {
        uint16_t packed = build_read_request(w->items.data(), count, h.get(), &length);
        benchmark::DoNotOptimize(packed);
        benchmark::DoNotOptimize(h.get()->tx_buffer);
        benchmark::ClobberMemory();
    }
    // One more call outside the timing checks that the whole workload was packed. If not, the run
    // is marked as failed, the reporter drops it, and the case gets no row in the summary.
    if (build_read_request(w->items.data(), count, h.get(), &length) != count)
        state.SkipWithError("not every item fitted one frame");
    count_work(state, count, length);
}

// Works as run_encode_read does, but the item values are also copied into the frame, so its cost
// grows with the value sizes.
void run_encode_write(benchmark::State &state, const workload *w)
{
    handle_block h;
    uint16_t length = 0;
    const auto count = static_cast<uint16_t>(w->items.size());
    for (auto _ : state) {
        uint16_t packed = build_write_request(w->items.data(), count, 1, h.get(), &length);
        benchmark::DoNotOptimize(packed);
        benchmark::DoNotOptimize(h.get()->tx_buffer);
        benchmark::ClobberMemory();
    }
    if (build_write_request(w->items.data(), count, 1, h.get(), &length) != count)
        state.SkipWithError("not every item fitted one frame");
    count_work(state, count, length);
}

void run_parse_timestamp(benchmark::State &state)
{
    aligned_block rx(FRAME_MAX);
    std::vector<uint8_t> reply = timestamp_reply(7, 1, 2);
    // The reply is moved to an aligned block because a vector's storage need not start on a
    // 64-byte boundary, and alignment could shift the timing.
    std::memcpy(rx.bytes, reply.data(), reply.size());
    const auto length = static_cast<uint32_t>(reply.size());
    uint32_t pair[2];
    for (auto _ : state) {
        // The 7 is the number the reply was built with; the two have to agree for the reply to be
        // accepted.
        int32_t rc = parse_reply(rx.bytes, length, 7, CMD_TIMESTAMP_READ, pair, 0);
        benchmark::DoNotOptimize(rc);
        benchmark::DoNotOptimize(pair);
        benchmark::ClobberMemory();
    }
    if (parse_reply(rx.bytes, length, 7, CMD_TIMESTAMP_READ, pair, 0) != OLVADI_OK)
        state.SkipWithError("the reply did not decode");
    count_work(state, 0, length);
}

void run_parse_read(benchmark::State &state, const workload *w)
{
    aligned_block rx(FRAME_MAX);
    std::vector<uint8_t> reply = read_reply(7, *w);
    std::memcpy(rx.bytes, reply.data(), reply.size());
    const auto length = static_cast<uint32_t>(reply.size());
    // Decoding writes through these items, which leaves the shared workload untouched for the
    // comparison below and for later cases.
    workload out = w->copy(); // the caller's items, with buffers of their own
    const auto count = static_cast<uint16_t>(out.items.size());
    for (auto _ : state) {
        int32_t rc = parse_reply(rx.bytes, length, 7, CMD_VALUES_READ, out.items.data(), count);
        benchmark::DoNotOptimize(rc);
        benchmark::DoNotOptimize(out.items.data());
        benchmark::ClobberMemory();
    }
    // The values are compared only if this last decode succeeds, and outside the loop, so the
    // comparison is not timed.
    if (parse_reply(rx.bytes, length, 7, CMD_VALUES_READ, out.items.data(), count) != OLVADI_OK ||
        !out.same_values(*w))
        state.SkipWithError("the reply did not decode to the values sent");
    count_work(state, count, length);
}

// Collects every run so that each case can be set beside its memcpy.
class summary_reporter : public benchmark::ConsoleReporter {
public:
    // quiet: print only the summary, not Google Benchmark's own table.
    explicit summary_reporter(bool quiet) : quiet_(quiet) {}

    // Returning true lets the run go on. The base class sets up its column widths here and uses
    // them in ReportRuns, so quiet mode has to bypass both.
    bool ReportContext(const Context &context) override
    {
        return quiet_ ? true : ConsoleReporter::ReportContext(context);
    }

    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &run : runs) {
            // Each repetition, or only their median when that is all there is.
            bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            // Other aggregates, such as the mean and the standard deviation, are dropped, and so
            // are failed runs.
            if ((run.run_type != Run::RT_Iteration && !median) || run.error_occurred)
                continue;
            // function_name is the registered name without suffixes such as "/repeats:5", so it
            // equals the name kept in cases.
            std::string name = run.run_name.function_name;
            auto items = run.counters.find("items_per_second");
            auto frame = run.counters.find("frame_bytes");
            if (median) {
                // The time is in the run's own unit, which register_pair sets to nanoseconds; the
                // column titles and the MB/s figure depend on that.
                medians_[name] = run.GetAdjustedRealTime();
                if (items != run.counters.end())
                    median_items_[name] = items->second.value;
            } else {
                times_[name].push_back(run.GetAdjustedRealTime());
                if (items != run.counters.end())
                    items_per_second_[name].push_back(items->second.value);
            }
            if (frame != run.counters.end())
                frame_bytes_[name] = frame->second.value;
        }
        if (!quiet_)
            ConsoleReporter::ReportRuns(runs);
    }

    void print_summary(const std::vector<std::string> &cases) const
    {
        std::printf("\nencoders and decoder against memcpy of the same frame bytes (medians)\n");
        std::printf("%-26s %8s %12s %12s %14s %12s %8s\n", "case", "bytes", "library ns", "memcpy ns", "items/s",
                    "MB/s", "ratio");
        for (const std::string &c : cases) {
            double t = time_of(c);
            double m = time_of("memcpy/" + c);
            // Zero means no time was recorded, for instance because a filter left out one of the
            // pair. Past this check frame_bytes_.at() finds its key, since count_work sets that
            // counter in each run.
            if (t == 0 || m == 0)
                continue;
            double bytes = frame_bytes_.at(c);
            char items[32] = "-";
            if (items_of(c) > 0)
                std::snprintf(items, sizeof items, "%.4g", items_of(c));
            // Bytes per nanosecond times 1,000 is MB/s: 1,400 bytes in 100 ns is 14 bytes/ns, or
            // 14,000 MB/s.
            std::printf("%-26s %8.0f %12.1f %12.1f %14s %12.0f %8.2f\n", c.c_str(), bytes, t, m, items,
                        bytes / t * 1e3, t / m);
        }
    }

private:
    // Takes a copy to sort. With an even count it returns the upper of the middle two: 10, 20, 30,
    // 40 gives v[2], which is 30.
    static double median(std::vector<double> v)
    {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0 : v[v.size() / 2];
    }
    // The library's own median wins over one worked out from single runs; 0 stands for a name with
    // neither.
    double time_of(const std::string &name) const
    {
        auto m = medians_.find(name);
        if (m != medians_.end())
            return m->second;
        auto t = times_.find(name);
        return t == times_.end() ? 0 : median(t->second);
    }
    double items_of(const std::string &name) const
    {
        auto m = median_items_.find(name);
        if (m != median_items_.end())
            return m->second;
        auto t = items_per_second_.find(name);
        return t == items_per_second_.end() ? 0 : median(t->second);
    }

    bool quiet_;
    std::map<std::string, std::vector<double>> times_;
    std::map<std::string, std::vector<double>> items_per_second_;
    std::map<std::string, double> medians_;
    std::map<std::string, double> median_items_;
    std::map<std::string, double> frame_bytes_;
};

// A case and its memcpy, registered back to back.
template <typename F>
void register_pair(std::vector<std::string> *cases, const std::string &name, size_t items, size_t frame_bytes, F run)
{
    // The summary finds the baseline by putting "memcpy/" before this name, so the prefix here and
    // in print_summary must stay the same.
    cases->push_back(name);
    benchmark::RegisterBenchmark(name.c_str(), run)->Unit(benchmark::kNanosecond);
    // Captured by value, because the lambda first runs long after register_pair has returned.
    benchmark::RegisterBenchmark(("memcpy/" + name).c_str(), [items, frame_bytes](benchmark::State &s) {
        run_memcpy(s, items, frame_bytes);
    })->Unit(benchmark::kNanosecond);
}

} // namespace

int main(int argc, char **argv)
{
    // The registered lambdas keep pointers to these workloads, so they must live until the
    // benchmarks have run.
    static const workload small = small_items();
    static const workload bytes = one_byte_items(UDP_READ_ITEMS_MAX);
    static const workload blocks = kilobyte_items(KILOBYTE_READ_ITEMS_MAX);
    const workload *sets[] = {&small, &bytes, &blocks};

    std::vector<std::string> cases;
    register_pair(&cases, "encode_timestamp", 0, FRAME_OVERHEAD, run_encode_timestamp);
    for (const workload *w : sets)
        register_pair(&cases, "encode_read/" + w->name, w->items.size(), read_request_length(*w),
                      [w](benchmark::State &s) { run_encode_read(s, w); });
    for (const workload *w : sets)
        register_pair(&cases, "encode_write/" + w->name, w->items.size(), write_request_length(*w),
                      [w](benchmark::State &s) { run_encode_write(s, w); });
    register_pair(&cases, "parse_timestamp", 0, timestamp_reply(0, 0, 0).size(), run_parse_timestamp);
    for (const workload *w : sets)
        register_pair(&cases, "parse_read/" + w->name, w->items.size(), read_reply(0, *w).size(),
                      [w](benchmark::State &s) { run_parse_read(s, w); });

    // --summary: only the table of ratios (Google Benchmark's own flags also apply).
    bool quiet = false;
    // The flag is taken out of argv before Google Benchmark sees it, or
    // ReportUnrecognizedArguments would end the program. With "bench --summary
    // --benchmark_filter=x", the filter moves to argv[1] and argc drops from 3 to 2.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--summary") == 0) {
            quiet = true;
            for (int j = i; j + 1 < argc; ++j)
                argv[j] = argv[j + 1];
            --argc;
            break;
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    summary_reporter reporter(quiet);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_summary(cases);
    benchmark::Shutdown();
    return 0;
}
