// Fleets of 1,000 and 10,000 simulated devices, each with a port of its own
// and all on one port (an address each), polled from 1 to 16 threads beside
// hand-written clients doing the same. Each thread owns an equal share of
// the handles (a handle is used by one thread only) and reads 3 small items
// from each in turn, as fast as the replies come. Every row runs for twice
// SECONDS_PER_ROW, in turns of 20 ms: library, then raw sockets (one per
// device, the same kind as a handle's, the same request bytes, send and recv,
// the reply's length checked and its values copied out), and so on, so that
// both see the same machine. Printed: exchanges per second over all threads
// of each (the median over its turns) and their ratio, the median and 99th
// percentile time of one exchange, how busy the devices' serving threads
// were, the CPU time per exchange of the serving threads and of the clients,
// and the memory each handle takes (resident, after one small exchange).
//
//   scale [SECONDS_PER_ROW [SERVING_THREADS [DATA_FILE [THREADS [LAYOUT [DEVICES]]]]]]
//
// Defaults: 2 s, 4 serving threads, client threads 1,2,4,8,16, LAYOUT blocks,
// DEVICES 1000,10000. DATA_FILE (not "-") receives the rows for the chart of
// scripts/bench, one block per fleet. Each client thread polls a block of
// N / T consecutive devices, and the serving threads take the devices in
// blocks too, so that a client's exchanges go to one serving thread for long
// stretches and two clients seldom queue behind one serving thread while
// another idles. LAYOUT "round-robin" deals the devices with a port each
// out one by one instead (device d to serving thread d mod SERVING_THREADS),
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

// With a port per device, a tenth more devices than handles: the library
// binds 127.0.0.1 on each device's port number, and something else may hold
// one of them.
constexpr size_t SPARE_SHARE = 10;

size_t resident_bytes()
{
    std::ifstream statm("/proc/self/statm");
    size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// Library and raw clients take turns of this length within a row.
constexpr auto TURN = std::chrono::milliseconds(20);

// A hand-written client of one device, with the same kind of socket as a
// handle's: bound on 127.0.0.1 and connected to its device, so that the
// kernel hands it only that device's datagrams. On one port, all the
// hand-written clients share one port number of their own with SO_REUSEPORT
// (not the library's: two sockets connected to the same device from the same
// endpoint would split its replies), so that the kernel finds a datagram's
// socket among as many as it does for the library's; with a port per device,
// each has a port of its own, as each handle has.
struct raw_device {
    int fd = -1;
};

// What the hand-written clients send and expect: the request the library
// would send for the items, built by its own encoder, and the reply's length.
struct raw_request {
    std::vector<uint8_t> bytes;
    size_t reply_length;
};

bool raw_exchange(const raw_device &d, const raw_request &r, uint8_t *rx, olvadi_value *items, size_t count)
{
    if (send(d.fd, r.bytes.data(), r.bytes.size(), 0) != static_cast<ssize_t>(r.bytes.size()))
        return false;
    ssize_t n = recv(d.fd, rx, FRAME_MAX, 0);
    if (n != static_cast<ssize_t>(r.reply_length))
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

// One fleet: its devices, their handles and hand-written clients, and a row
// per thread count. Returns 0, or 1 when an exchange failed or the fleet
// could not be made.
enum farm_ports { FARM_PORT_PER_DEVICE, FARM_ONE_PORT };

// On one port, the devices from 127.2.0.1 on, one address each.
constexpr uint32_t ONE_PORT_FIRST_ADDRESS = 0x7F020001;

struct fleet_config {
    size_t devices;
    farm_ports ports;
};

struct fleet_options {
    double seconds;
    unsigned serving;
    farm_layout layout;
    std::vector<unsigned> thread_counts;
    FILE *data;
};

int run_fleet(const fleet_config &config, const fleet_options &o, double *worst_ratio)
{
    const bool one_port = config.ports == FARM_ONE_PORT;
    const size_t wanted = config.devices;
    const size_t spare = one_port ? 0 : wanted / SPARE_SHARE;
    std::string error;
    device_farm *farm = one_port ? farm_start_one_port(wanted, o.serving, ONE_PORT_FIRST_ADDRESS, &error)
                                 : farm_start(wanted + spare, o.serving, o.layout, &error);
    if (farm == nullptr) {
        std::fprintf(stderr, "scale: %s\n", error.c_str());
        return 1;
    }
    auto address_of = [&](size_t d) {
        in_addr a{htonl(farm_address(farm, d))};
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &a, text, sizeof text);
        return std::string(text);
    };

    std::vector<olvadi_handle *> handles;
    std::vector<size_t> handle_devices;
    allocation_counts created;
    const size_t resident_before = resident_bytes();
    for (size_t d = 0; d < wanted + spare && handles.size() < wanted; ++d) {
        olvadi_handle *h = nullptr;
        int32_t rc;
        {
            counting_scope scope;
            rc = olvadi_create(&h, address_of(d).c_str(), farm_port(farm, d), 1000);
            if (rc == OLVADI_OK) {
                created.allocations += scope.counts().allocations;
                created.bytes += scope.counts().bytes;
            }
        }
        if (rc == OLVADI_OK) {
            handles.push_back(h);
            handle_devices.push_back(d);
        } else if (rc != OLVADI_ERR_BIND || one_port)
            std::fprintf(stderr, "scale: olvadi_create %s:%u gave %d (%s)\n", address_of(d).c_str(),
                         farm_port(farm, d), rc, olvadi_result_text(rc));
    }
    const size_t resident_created = resident_bytes();
    int status = 0;
    if (handles.size() < wanted) {
        std::fprintf(stderr, "scale: only %zu handles could be created\n", handles.size());
        status = 1;
    }
    // One small exchange on every handle: the pages a handle touches to
    // build a request and take its reply, resident from then on.
    {
        workload items = small_items();
        for (olvadi_handle *h : handles)
            if (status == 0 && olvadi_values_get(h, items.items.data(), 3) != OLVADI_OK) {
                std::fprintf(stderr, "scale: a first exchange failed\n");
                status = 1;
            }
    }
    const size_t resident_used = resident_bytes();

    // On one port, the number all hand-written clients share: one that no
    // socket holds, found by a bind without SO_REUSEPORT. A bind to port 0
    // with it set may be given a number that other sockets of this user
    // share, the library's among them, and a client on the handle's own
    // endpoint would split its device's replies with the handle. With a
    // port per device, each client takes a number no socket holds.
    uint16_t raw_port = 0;
    if (one_port && status == 0) {
        int probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(0x7F000001);
        socklen_t size = sizeof a;
        if (probe < 0 || bind(probe, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
            getsockname(probe, reinterpret_cast<sockaddr *>(&a), &size) != 0) {
            std::perror("scale: a port for the raw clients");
            status = 1;
        }
        raw_port = ntohs(a.sin_port);
        if (probe >= 0)
            close(probe);
    }
    std::vector<raw_device> raws(status == 0 ? handles.size() : 0);
    for (size_t i = 0; i < raws.size() && status == 0; ++i) {
        raw_device &d = raws[i];
        d.fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
        int on = one_port ? 1 : 0;
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(0x7F000001);
        local.sin_port = htons(raw_port);
        socklen_t size = sizeof local;
        sockaddr_in device{};
        device.sin_family = AF_INET;
        device.sin_port = htons(farm_port(farm, handle_devices[i]));
        device.sin_addr.s_addr = htonl(farm_address(farm, handle_devices[i]));
        timeval tv{1, 0};
        if (d.fd < 0 || setsockopt(d.fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0 ||
            bind(d.fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0 ||
            getsockname(d.fd, reinterpret_cast<sockaddr *>(&local), &size) != 0 ||
            connect(d.fd, reinterpret_cast<sockaddr *>(&device), sizeof device) != 0 ||
            setsockopt(d.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
            std::perror("scale: raw client socket");
            status = 1;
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

    const char *where = one_port ? "one port" : "a port each";
    std::printf("\n%zu handles to %zu simulated devices on %s (%s; one socket each, %u serving threads, "
                "epoll)\n",
                handles.size(), handles.size(), where,
                one_port ? ("127.2.0.1 to " + address_of(wanted - 1) + ", port " + std::to_string(farm_port(farm, 0)))
                               .c_str()
                         : "127.0.0.2",
                o.serving);
    const double n = static_cast<double>(std::max<size_t>(handles.size(), 1));
    std::printf("memory per handle: the handle block is %zu bytes; creation allocates %.0f bytes in %.0f blocks\n"
                "(handle and transport context); resident memory (VmRSS) grows by %.1f KiB per handle when\n"
                "created, %.1f KiB per handle after one small exchange each\n",
                sizeof(olvadi_handle), static_cast<double>(created.bytes) / n,
                static_cast<double>(created.allocations) / n,
                static_cast<double>(resident_created - resident_before) / n / 1024.0,
                static_cast<double>(resident_used - resident_before) / n / 1024.0);
    if (status == 0) {
        std::printf("%7s %12s %12s %6s %9s %9s %9s %9s %8s %7s %23s\n", "threads", "library ex/s", "raw ex/s",
                    "ratio", "lib p50us", "raw p50us", "lib p99us", "raw p99us", "failures", "devices",
                    "CPU us/ex: dev cli(sys)");
        if (o.data != nullptr)
            std::fprintf(o.data, "# %zu devices, %s: threads library_exchanges_per_s raw_exchanges_per_s\n",
                         handles.size(), where);
    }
    for (unsigned threads : o.thread_counts) {
        if (status != 0 || threads > handles.size())
            break;
        row r = poll(handles, raws, request, threads, o.seconds, farm);
        const double ratio = r.library.exchanges_per_second / r.raw.exchanges_per_second;
        *worst_ratio = std::min(*worst_ratio, ratio);
        std::printf("%7u %12.0f %12.0f %6.3f %9.1f %9.1f %9.1f %9.1f %8llu %6.0f%% %15.1f %4.1f(%4.1f)\n", r.threads,
                    r.library.exchanges_per_second, r.raw.exchanges_per_second, ratio, r.library.p50_us, r.raw.p50_us,
                    r.library.p99_us, r.raw.p99_us,
                    static_cast<unsigned long long>(r.library.failures + r.raw.failures), 100 * r.server_busy,
                    r.device_cpu_us, r.client_cpu_us, r.client_system_us);
        std::fflush(stdout);
        if (o.data != nullptr)
            std::fprintf(o.data, "%u %.0f %.0f\n", r.threads, r.library.exchanges_per_second,
                         r.raw.exchanges_per_second);
        if (r.library.failures + r.raw.failures != 0)
            status = 1;
    }
    // Blocks apart, for gnuplot's `index`.
    if (o.data != nullptr)
        std::fprintf(o.data, "\n\n");
    for (raw_device &d : raws)
        if (d.fd >= 0)
            close(d.fd);
    for (olvadi_handle *h : handles)
        olvadi_destroy(h);
    farm_stop(farm);
    return status;
}

// A list such as 1,2,4,8; empty when it is not one.
std::vector<size_t> parse_list(const char *p, size_t most)
{
    std::vector<size_t> list;
    while (*p != '\0') {
        char *end = nullptr;
        unsigned long n = std::strtoul(p, &end, 10);
        if (end == p || n == 0 || n > most || (*end != ',' && *end != '\0'))
            return {};
        list.push_back(n);
        p = *end == ',' ? end + 1 : end;
    }
    return list;
}

} // namespace

int main(int argc, char **argv)
{
    fleet_options o{};
    o.seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
    o.serving = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 4;
    const char *data_file = argc > 3 && std::strcmp(argv[3], "-") != 0 ? argv[3] : nullptr;
    std::vector<size_t> threads = argc > 4 ? parse_list(argv[4], 1024) : std::vector<size_t>{1, 2, 4, 8, 16};
    o.layout = argc > 5 && std::strcmp(argv[5], "round-robin") == 0 ? FARM_ROUND_ROBIN : FARM_BLOCKS;
    std::vector<size_t> sizes = argc > 6 ? parse_list(argv[6], 100000) : std::vector<size_t>{1000, 10000};
    if (threads.empty() || sizes.empty()) {
        std::fprintf(stderr, "scale: THREADS and DEVICES are lists such as 1,2,4,8\n");
        return 2;
    }
    for (size_t t : threads)
        o.thread_counts.push_back(static_cast<unsigned>(t));

    // Four descriptors per device on Linux: the handle's socket and its claim,
    // the hand-written client's socket and the device's, and a tenth more
    // devices with a port each. The soft limit goes to the hard one, and past
    // it where the process may raise that (root with CAP_SYS_RESOURCE); a
    // fleet that does not fit even then shrinks to what does, and says so.
    auto descriptors_for = [](size_t devices) {
        return static_cast<rlim_t>(4 * (devices + devices / SPARE_SHARE) + 64);
    };
    const rlim_t needed = descriptors_for(*std::max_element(sizes.begin(), sizes.end()));
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    if (files.rlim_max != RLIM_INFINITY && files.rlim_max < needed) {
        rlimit raised{needed, needed};
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0)
            files = raised;
    }
    setrlimit(RLIMIT_NOFILE, &files);
    getrlimit(RLIMIT_NOFILE, &files);
    for (size_t &devices : sizes) {
        if (files.rlim_cur == RLIM_INFINITY || descriptors_for(devices) <= files.rlim_cur)
            continue;
        size_t fit = devices;
        while (fit > 1 && descriptors_for(fit) > files.rlim_cur)
            fit = fit * 99 / 100;
        std::printf("scale: %zu devices need %llu open files and the limit is %llu (the hard limit, which this "
                    "process may not raise): %zu devices instead\n",
                    devices, static_cast<unsigned long long>(descriptors_for(devices)),
                    static_cast<unsigned long long>(files.rlim_cur), fit);
        devices = fit;
    }

    o.data = data_file != nullptr ? std::fopen(data_file, "w") : nullptr;
    std::printf("scale: handles to simulated devices, 3 small items read per exchange, beside hand-written clients\n"
                "(raw: a socket per device, bound on 127.0.0.1 and connected as the library's, on one port all on a\n"
                "port number of their own with SO_REUSEPORT; the same request bytes, send and recv), in turns of\n"
                "20 ms, %.1f s of each per row, %u cores; each fleet with a port per device and on one port\n",
                o.seconds, std::thread::hardware_concurrency());
    int status = 0;
    double worst = 1e9;
    for (size_t devices : sizes)
        for (farm_ports ports : {FARM_PORT_PER_DEVICE, FARM_ONE_PORT})
            status |= run_fleet(fleet_config{devices, ports}, o, &worst);
    if (o.data != nullptr && std::fclose(o.data) != 0)
        status = 1;
    std::printf("\nlowest ratio of library to hand-written exchanges per second over all rows: %.3f (target 0.95)\n",
                worst);
    return status;
}
