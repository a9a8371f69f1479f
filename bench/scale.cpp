// 1,000 handles to 1,000 simulated devices, polled from 1, 2, 4 and 8 threads,
// beside hand-written clients doing the same. Each thread owns an equal share
// of the handles (a handle is used by one thread only) and reads 3 small
// items from each in turn, as fast as the replies come. Every row runs for
// twice SECONDS_PER_ROW, in turns of 20 ms: library, then raw sockets (one
// per device, the same request bytes, sendto and recvfrom, the reply's
// sender and length checked and its values copied out), and so on, so that
// both see the same machine. Printed: exchanges per second over all threads
// of each (the median over its turns) and their ratio, the median and 99th
// percentile time of one exchange, how busy the devices' serving threads
// were, the CPU time per exchange of the serving threads and of the clients,
// and the memory each handle takes.
//
//   scale [SECONDS_PER_ROW [SERVING_THREADS [DATA_FILE [THREADS [round-robin]]]]]
//
// Defaults: 2 s, 4 serving threads, client threads 1,2,4,8. DATA_FILE (not
// "-") receives the rows for the chart of scripts/bench. Each client thread
// polls a block of 1,000 / T consecutive devices, and the serving threads
// take the devices in blocks too, so that a client's exchanges go to one
// serving thread for long stretches and two clients seldom queue behind one
// serving thread while another idles. "round-robin" deals the devices out
// one by one instead (device d to serving thread d mod SERVING_THREADS),
// the arrangement that made clients collide: see BENCHMARKS.md.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include "handle.h"
#include "device_farm_linux.h"
#include "protocol/encode.h"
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

// Library and raw clients take turns of this length within a row.
constexpr auto TURN = std::chrono::milliseconds(20);

// A hand-written client of one device: its own socket on 127.0.0.1, any port.
struct raw_device {
    int fd = -1;
    sockaddr_in device{};
};

// What the hand-written clients send and expect: the request the library
// would send for the items, built by its own encoder, and the reply's length.
struct raw_request {
    std::vector<uint8_t> bytes;
    size_t reply_length;
};

bool raw_exchange(const raw_device &d, const raw_request &r, uint8_t *rx, olvadi_value *items, size_t count)
{
    if (sendto(d.fd, r.bytes.data(), r.bytes.size(), 0, reinterpret_cast<const sockaddr *>(&d.device),
               sizeof d.device) != static_cast<ssize_t>(r.bytes.size()))
        return false;
    sockaddr_in from{};
    socklen_t from_length = sizeof from;
    ssize_t n = recvfrom(d.fd, rx, FRAME_MAX, 0, reinterpret_cast<sockaddr *>(&from), &from_length);
    if (n != static_cast<ssize_t>(r.reply_length) || from.sin_port != d.device.sin_port ||
        from.sin_addr.s_addr != d.device.sin_addr.s_addr)
        return false;
    const uint8_t *p = rx + 8;
    for (size_t i = 0; i < count; ++i) {
        uint32_t v = 0;
        for (uint16_t b = 0; b < items[i].length; ++b)
            v = (v << 8) | p[b];
        items[i].value = v;
        p += items[i].length;
    }
    return true;
}

struct side {
    double exchanges_per_second;
    double p50_us;
    double p99_us;
    uint64_t failures;
};

struct row {
    unsigned threads;
    side library;
    side raw;
    double server_busy;      // share of the serving threads' time spent working
    double device_cpu_us;    // CPU time of the serving threads per exchange
    double client_cpu_us;    // CPU time of the client threads per exchange
    double client_system_us; // the part of that spent in the kernel
};

// This thread's CPU time in seconds: user and system, and system only.
struct thread_usage {
    double cpu;
    double system;
};

thread_usage usage_of_thread()
{
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    double system = static_cast<double>(u.ru_stime.tv_sec) + static_cast<double>(u.ru_stime.tv_usec) * 1e-6;
    double user = static_cast<double>(u.ru_utime.tv_sec) + static_cast<double>(u.ru_utime.tv_usec) * 1e-6;
    return thread_usage{user + system, system};
}

// Exchanges per second: the median over this side's turns of the exchanges
// made in the turn, so that a stall of a few milliseconds in one turn (a
// thread of another program taking the CPU) does not count against one side.
side summarise(std::vector<float> &all, std::vector<double> per_turn, uint64_t failures)
{
    std::sort(all.begin(), all.end());
    std::sort(per_turn.begin(), per_turn.end());
    auto at = [&](double q) {
        return all.empty() ? 0.0
                           : static_cast<double>(all[static_cast<size_t>(q * static_cast<double>(all.size() - 1))]);
    };
    const double turn_seconds = std::chrono::duration<double>(TURN).count();
    return side{per_turn.empty() ? 0.0 : per_turn[per_turn.size() / 2] / turn_seconds, at(0.50), at(0.99), failures};
}

row poll(const std::vector<olvadi_handle *> &handles, const std::vector<raw_device> &raws, const raw_request &request,
         unsigned threads, double seconds, device_farm *farm)
{
    // Per thread and per side (0 library, 1 raw).
    std::vector<std::vector<float>> latencies(2 * threads);
    std::vector<std::vector<uint32_t>> made(threads); // exchanges per turn, per thread
    std::vector<uint64_t> failures(2 * threads, 0);
    std::vector<thread_usage> used(threads);
    std::atomic<unsigned> ready{0};
    std::atomic<bool> go{false};
    clock_type::time_point start;
    const auto span = std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(2 * seconds));
    // Whole pairs of turns, so that both sides get the same time.
    const auto turns = std::max<long long>(2, span / TURN / 2 * 2);

    auto worker = [&](unsigned t) {
        const size_t first = handles.size() * t / threads;
        const size_t last = handles.size() * (t + 1) / threads;
        workload items = small_items();
        std::vector<uint8_t> rx(FRAME_MAX);
        for (int k = 0; k < 2; ++k)
            latencies[2 * t + k].reserve(4000000 / threads);
        std::vector<uint32_t> &mine = made[t];
        mine.assign(static_cast<size_t>(turns), 0);
        ready.fetch_add(1);
        while (!go.load(std::memory_order_acquire))
            std::this_thread::yield();
        const thread_usage before = usage_of_thread();
        const auto end = start + turns * TURN;
        for (size_t h = first;; h = h + 1 == last ? first : h + 1) {
            auto t0 = clock_type::now();
            if (t0 >= end)
                break;
            const unsigned raw = static_cast<unsigned>((t0 - start) / TURN) & 1;
            bool ok = raw ? raw_exchange(raws[h], request, rx.data(), items.items.data(), 3)
                          : olvadi_values_get(handles[h], items.items.data(), 3) == OLVADI_OK;
            auto t1 = clock_type::now();
            if (!ok)
                ++failures[2 * t + raw];
            latencies[2 * t + raw].push_back(std::chrono::duration<float, std::micro>(t1 - t0).count());
            ++mine[static_cast<size_t>((t0 - start) / TURN)];
        }
        const thread_usage after = usage_of_thread();
        used[t] = thread_usage{after.cpu - before.cpu, after.system - before.system};
    };

    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t)
        pool.emplace_back(worker, t);
    while (ready.load() < threads)
        std::this_thread::yield();
    const double farm_before = farm_cpu_seconds(farm);
    start = clock_type::now();
    go.store(true, std::memory_order_release);
    for (std::thread &t : pool)
        t.join();
    const double wall = std::chrono::duration<double>(clock_type::now() - start).count();
    const double farm_cpu = farm_cpu_seconds(farm) - farm_before;

    row r{threads, {}, {}, farm_cpu / (wall * farm_threads(farm)), 0, 0, 0};
    size_t exchanges = 0;
    for (int k = 0; k < 2; ++k) {
        std::vector<float> all;
        uint64_t failed = 0;
        for (unsigned t = 0; t < threads; ++t) {
            all.insert(all.end(), latencies[2 * t + k].begin(), latencies[2 * t + k].end());
            failed += failures[2 * t + k];
        }
        exchanges += all.size();
        std::vector<double> per_turn;
        for (long long turn = k; turn < turns; turn += 2) {
            double n = 0;
            for (unsigned t = 0; t < threads; ++t)
                n += made[t][static_cast<size_t>(turn)];
            per_turn.push_back(n);
        }
        (k == 0 ? r.library : r.raw) = summarise(all, std::move(per_turn), failed);
    }
    const double n = static_cast<double>(std::max<size_t>(exchanges, 1));
    for (unsigned t = 0; t < threads; ++t) {
        r.client_cpu_us += used[t].cpu * 1e6 / n;
        r.client_system_us += used[t].system * 1e6 / n;
    }
    r.device_cpu_us = farm_cpu * 1e6 / n;
    return r;
}

} // namespace

int main(int argc, char **argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
    const unsigned serving = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 4;
    const char *data_file = argc > 3 && std::strcmp(argv[3], "-") != 0 ? argv[3] : nullptr;
    std::vector<unsigned> thread_counts = {1, 2, 4, 8};
    if (argc > 4) {
        thread_counts.clear();
        for (const char *p = argv[4]; *p != '\0';) {
            char *end = nullptr;
            unsigned long n = std::strtoul(p, &end, 10);
            if (end == p || n == 0 || n > HANDLES) {
                std::fprintf(stderr, "scale: THREADS is a list such as 1,2,4,8\n");
                return 2;
            }
            thread_counts.push_back(static_cast<unsigned>(n));
            p = *end == ',' ? end + 1 : end;
        }
    }
    const farm_layout layout = argc > 5 && std::strcmp(argv[5], "round-robin") == 0 ? FARM_ROUND_ROBIN : FARM_BLOCKS;

    // Three descriptors per device: the library's socket, the raw client's and the device's.
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur < 3 * (HANDLES + SPARE_DEVICES) + 64) {
        std::fprintf(stderr, "scale: needs %zu open files, the limit is %llu\n", 3 * (HANDLES + SPARE_DEVICES) + 64,
                     static_cast<unsigned long long>(files.rlim_cur));
        return 1;
    }

    std::string error;
    device_farm *farm = farm_start(HANDLES + SPARE_DEVICES, serving, layout, &error);
    if (farm == nullptr) {
        std::fprintf(stderr, "scale: %s\n", error.c_str());
        return 1;
    }

    std::vector<olvadi_handle *> handles;
    std::vector<uint16_t> handle_ports;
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
        if (rc == OLVADI_OK) {
            handles.push_back(h);
            handle_ports.push_back(farm_port(farm, d));
        } else if (rc != OLVADI_ERR_BIND)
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

    // The raw clients, one socket per device that has a handle.
    std::vector<raw_device> raws(handles.size());
    for (size_t i = 0; i < handles.size(); ++i) {
        raw_device &d = raws[i];
        d.fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(0x7F000001);
        timeval tv{1, 0};
        d.device.sin_family = AF_INET;
        d.device.sin_port = htons(handle_ports[i]);
        d.device.sin_addr.s_addr = htonl(0x7F000002);
        if (d.fd < 0 || bind(d.fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0 ||
            setsockopt(d.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
            std::perror("scale: raw client socket");
            return 1;
        }
    }
    raw_request request;
    {
        const workload items = small_items();
        auto *scratch = static_cast<olvadi_handle *>(std::calloc(1, sizeof(olvadi_handle)));
        uint16_t length = 0;
        build_read_request(items.items.data(), 3, scratch, &length, UDP_IPV4_DATAGRAM_MAX);
        request.bytes.assign(scratch->tx_buffer, scratch->tx_buffer + length);
        std::free(scratch);
        request.reply_length = read_reply(0, items).size();
    }

    std::printf("scale: %zu handles to %zu simulated devices on 127.0.0.2 (one socket each, %u serving threads, "
                "epoll),\n"
                "3 small items read per exchange, beside hand-written clients (raw: one socket per device, the same\n"
                "request bytes), in turns of 20 ms, %.1f s of each per row, %u cores\n",
                handles.size(), handles.size(), serving, seconds, std::thread::hardware_concurrency());
    std::printf("memory per handle: the handle block is %zu bytes; creation allocates %.0f bytes in %.0f blocks\n"
                "(handle and transport context); resident memory grows by %.0f bytes per handle\n",
                sizeof(olvadi_handle), static_cast<double>(created.bytes) / static_cast<double>(handles.size()),
                static_cast<double>(created.allocations) / static_cast<double>(handles.size()),
                static_cast<double>(resident_after - resident_before) / static_cast<double>(handles.size()));
    std::printf("%7s %12s %12s %6s %9s %9s %9s %9s %8s %7s %23s\n", "threads", "library ex/s", "raw ex/s", "ratio",
                "lib p50us", "raw p50us", "lib p99us", "raw p99us", "failures", "devices", "CPU us/ex: dev cli(sys)");
    FILE *data = data_file != nullptr ? std::fopen(data_file, "w") : nullptr;
    if (data != nullptr)
        std::fprintf(data, "# threads library_exchanges_per_s raw_exchanges_per_s\n");
    int status = 0;
    for (unsigned threads : thread_counts) {
        row r = poll(handles, raws, request, threads, seconds, farm);
        std::printf("%7u %12.0f %12.0f %6.3f %9.1f %9.1f %9.1f %9.1f %8llu %6.0f%% %15.1f %4.1f(%4.1f)\n", r.threads,
                    r.library.exchanges_per_second, r.raw.exchanges_per_second,
                    r.library.exchanges_per_second / r.raw.exchanges_per_second, r.library.p50_us, r.raw.p50_us,
                    r.library.p99_us, r.raw.p99_us,
                    static_cast<unsigned long long>(r.library.failures + r.raw.failures), 100 * r.server_busy,
                    r.device_cpu_us, r.client_cpu_us, r.client_system_us);
        std::fflush(stdout);
        if (data != nullptr)
            std::fprintf(data, "%u %.0f %.0f\n", r.threads, r.library.exchanges_per_second,
                         r.raw.exchanges_per_second);
        if (r.library.failures + r.raw.failures != 0)
            status = 1;
    }
    if (data != nullptr && std::fclose(data) != 0)
        status = 1;
    for (raw_device &d : raws)
        close(d.fd);
    for (olvadi_handle *h : handles)
        olvadi_destroy(h);
    farm_stop(farm);
    return status;
}
