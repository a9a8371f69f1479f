// 1,000 handles to 1,000 simulated devices, polled from 1, 2, 4 and 8 threads.
// Each thread owns an equal share of the handles (a handle is used by one
// thread only) and reads 3 small items from each in turn, as fast as the
// replies come, for a few seconds. Printed: exchanges per second over all
// threads, the median and 99th percentile time of one exchange, how busy the
// devices' serving threads were, and the memory each handle takes.
//
//   scale [SECONDS_PER_ROW] [SERVING_THREADS]   (defaults 2 and 4)
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#include "handle.h"
#include "device_farm_linux.h"
#include "support/counting_allocator.h"
#include "workloads.h"

namespace {

using clock_type = std::chrono::steady_clock;

constexpr size_t HANDLES = 1000;
// A few spare devices: the library binds 127.0.0.1 on each device's port
// number, and something else may hold one of them.
constexpr size_t SPARE_DEVICES = 100;

size_t resident_bytes()
{
    std::ifstream statm("/proc/self/statm");
    size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

struct row {
    unsigned threads;
    double exchanges_per_second;
    double p50_us;
    double p99_us;
    uint64_t failures;
    double server_busy; // share of the serving threads' time spent working
};

row poll(const std::vector<olvadi_handle *> &handles, unsigned threads, double seconds, device_farm *farm)
{
    std::vector<std::vector<float>> latencies(threads);
    std::vector<uint64_t> failures(threads, 0);
    std::atomic<unsigned> ready{0};
    std::atomic<bool> go{false};
    const auto span = std::chrono::duration<double>(seconds);

    auto worker = [&](unsigned t) {
        const size_t first = handles.size() * t / threads;
        const size_t last = handles.size() * (t + 1) / threads;
        workload items = small_items();
        std::vector<float> &mine = latencies[t];
        mine.reserve(4000000 / threads);
        ready.fetch_add(1);
        while (!go.load(std::memory_order_acquire))
            std::this_thread::yield();
        const auto end = clock_type::now() + std::chrono::duration_cast<clock_type::duration>(span);
        for (size_t h = first;; h = h + 1 == last ? first : h + 1) {
            auto t0 = clock_type::now();
            if (t0 >= end)
                break;
            int32_t rc = olvadi_values_get(handles[h], items.items.data(), 3);
            auto t1 = clock_type::now();
            if (rc != OLVADI_OK)
                ++failures[t];
            mine.push_back(std::chrono::duration<float, std::micro>(t1 - t0).count());
        }
    };

    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t)
        pool.emplace_back(worker, t);
    while (ready.load() < threads)
        std::this_thread::yield();
    const double cpu_before = farm_cpu_seconds(farm);
    const auto started = clock_type::now();
    go.store(true, std::memory_order_release);
    for (std::thread &t : pool)
        t.join();
    const double wall = std::chrono::duration<double>(clock_type::now() - started).count();
    const double cpu = farm_cpu_seconds(farm) - cpu_before;

    std::vector<float> all;
    uint64_t failed = 0;
    for (unsigned t = 0; t < threads; ++t) {
        all.insert(all.end(), latencies[t].begin(), latencies[t].end());
        failed += failures[t];
    }
    std::sort(all.begin(), all.end());
    auto at = [&](double q) { return static_cast<double>(all[static_cast<size_t>(q * static_cast<double>(all.size() - 1))]); };
    return row{threads, static_cast<double>(all.size()) / wall, at(0.50), at(0.99), failed,
               cpu / (wall * farm_threads(farm))};
}

} // namespace

int main(int argc, char **argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
    const unsigned serving = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 4;

    // Two descriptors per device: the library's socket and the device's.
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur < 2 * (HANDLES + SPARE_DEVICES) + 64) {
        std::fprintf(stderr, "scale: needs %zu open files, the limit is %llu\n", 2 * (HANDLES + SPARE_DEVICES) + 64,
                     static_cast<unsigned long long>(files.rlim_cur));
        return 1;
    }

    std::string error;
    device_farm *farm = farm_start(HANDLES + SPARE_DEVICES, serving, &error);
    if (farm == nullptr) {
        std::fprintf(stderr, "scale: %s\n", error.c_str());
        return 1;
    }

    std::vector<olvadi_handle *> handles;
    allocation_counts created;
    const size_t resident_before = resident_bytes();
    for (size_t d = 0; d < HANDLES + SPARE_DEVICES && handles.size() < HANDLES; ++d) {
        olvadi_handle *h = nullptr;
        int32_t rc;
        {
            counting_scope scope;
            rc = olvadi_create(&h, "127.0.0.2", farm_port(farm, d), 1000);
            if (rc == OLVADI_OK) {
                created.allocations += scope.counts().allocations;
                created.bytes += scope.counts().bytes;
            }
        }
        if (rc == OLVADI_OK)
            handles.push_back(h);
        else if (rc != OLVADI_ERR_BIND)
            std::fprintf(stderr, "scale: olvadi_create gave %d (%s)\n", rc, olvadi_result_text(rc));
    }
    const size_t resident_after = resident_bytes();
    if (handles.size() < HANDLES) {
        std::fprintf(stderr, "scale: only %zu handles could be created\n", handles.size());
        for (olvadi_handle *h : handles)
            olvadi_destroy(h);
        farm_stop(farm);
        return 1;
    }

    std::printf("scale: %zu handles to %zu simulated devices on 127.0.0.2 (one socket each, %u serving threads, epoll),\n"
                "3 small items read per exchange, %.1f s per row, %u cores\n",
                handles.size(), handles.size(), serving, seconds, std::thread::hardware_concurrency());
    std::printf("memory per handle: the handle block is %zu bytes; creation allocates %.0f bytes in %.0f blocks\n"
                "(handle and transport context); resident memory grows by %.0f bytes per handle\n",
                sizeof(olvadi_handle), static_cast<double>(created.bytes) / static_cast<double>(handles.size()),
                static_cast<double>(created.allocations) / static_cast<double>(handles.size()),
                static_cast<double>(resident_after - resident_before) / static_cast<double>(handles.size()));
    std::printf("%8s %14s %10s %10s %9s %12s\n", "threads", "exchanges/s", "p50 us", "p99 us", "failures",
                "device busy");
    int status = 0;
    for (unsigned threads : {1u, 2u, 4u, 8u}) {
        row r = poll(handles, threads, seconds, farm);
        std::printf("%8u %14.0f %10.1f %10.1f %9llu %11.0f%%\n", r.threads, r.exchanges_per_second, r.p50_us,
                    r.p99_us, static_cast<unsigned long long>(r.failures), 100 * r.server_busy);
        std::fflush(stdout);
        if (r.failures != 0)
            status = 1;
    }
    for (olvadi_handle *h : handles)
        olvadi_destroy(h);
    farm_stop(farm);
    return status;
}
