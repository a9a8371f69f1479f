// olvadi_exporter against the library itself: 1,000 simulated devices on one
// UDP port (127.0.5.1 on), probed through the exporter over HTTP from
// CLIENTS threads, each over one kept connection and its own block of
// devices, and then the same exchanges (one read of 3 small values per
// device) made by the C library directly from as many threads, each with
// handles to its own block. Every answer is checked against its own device.
// Printed: probes per second, the median and 99th percentile time of one,
// the CPU seconds per 1,000 probes (the exporter's whole process; the
// library's calling threads) and probes per CPU second; then the exporter's
// memory with no handle and with 1,000.
//
//   exporter_bench EXPORTER [SECONDS [CLIENTS [DEVICES]]]
//
// Defaults: 3 s per side, 8 client threads, 1,000 devices. The devices'
// serving threads (4) are in this process; the exporter is a child process,
// started with a configuration of one module and stopped by its PID.
#include <arpa/inet.h>
#include <httplib.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "device_farm_linux.h"
#include "olvadi.h"

namespace {

using clock_type = std::chrono::steady_clock;

constexpr uint32_t FIRST_ADDRESS = 0x7F000501; // 127.0.5.1
constexpr unsigned SERVING_THREADS = 4;

// The ids and lengths here must agree with store_values, and answer_matches looks up the last two
// names in the exporter's text.
const char *const CONFIG = "modules:\n"
                           "  bench:\n"
                           "    timeout: 2s\n"
                           "    points:\n"
                           "      - {id: 0x10, length: 2, name: olvadi_supply_voltage, scale: 0.1}\n"
                           "      - {id: 0x11, length: 4, name: olvadi_operating_seconds_total, type: counter}\n"
                           "      - {id: 0x12, length: 1, name: olvadi_channel}\n";

// Device d holds d at 0x10, d * 1000 at 0x11 and d mod 256 at 0x12.
void store_values(device_farm *farm, size_t d)
{
    // Values go out high byte first. Device 300 stores 01 2C at 0x10, 300,000 as 00 04 93 E0 at
    // 0x11, and 300 mod 256 = 2C at 0x12.
    uint8_t a[2] = {static_cast<uint8_t>(d >> 8), static_cast<uint8_t>(d)};
    uint32_t v = static_cast<uint32_t>(d * 1000);
    uint8_t b[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                    static_cast<uint8_t>(v)};
    uint8_t c[1] = {static_cast<uint8_t>(d)};
    farm_value_set(farm, d, 0x10, a, 2);
    farm_value_set(farm, d, 0x11, b, 4);
    farm_value_set(farm, d, 0x12, c, 1);
}

// Reads the calling thread's own clock, so both readings of an interval must come from the thread
// being measured.
double thread_cpu_seconds()
{
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// utime + stime of a process, in seconds, from /proc.
double process_cpu_seconds(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The second field is the program's name in parentheses and may itself hold spaces or
    // parentheses, so counting starts after the last ')'. A process that is gone gives empty text
    // and a result of 0.
    size_t close = text.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long utime = 0, stime = 0;
    // The text now begins at field 3; utime is field 14 and stime field 15. Both are in clock
    // ticks: at 100 ticks a second, 250 + 50 ticks are 3.0 s.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14)
            utime = std::stoul(field);
        if (i == 15)
            stime = std::stoul(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// VmRSS and Threads of a process.
void process_status(pid_t pid, size_t *rss_kib, int *threads)
{
    // A line that is not found leaves its output as it was, so callers set both to 0 first. The
    // number parsers skip the leading blanks and stop before "kB".
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            *rss_kib = std::stoul(line.substr(6));
        if (line.rfind("Threads:", 0) == 0)
            *threads = std::stoi(line.substr(8));
    }
}

std::string address_text(uint32_t a)
{
    in_addr in{htonl(a)};
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &in, text, sizeof text);
    return text;
}

// Serves both as one thread's private tally and as the total of a side, which is summed only after
// the threads are joined.
struct side_result {
    uint64_t probes = 0;
    uint64_t wrong = 0;
    double seconds = 0;
    double cpu_seconds = 0;
    std::vector<double> latencies_us;
};

// Reorders the vector, placing just the k-th value rather than sorting it all. For 1,000 samples
// and p = 0.99, k is 989.01 cut to 989, the 990th smallest.
double percentile(std::vector<double> *v, double p)
{
    if (v->empty())
        return 0;
    size_t k = static_cast<size_t>(p * static_cast<double>(v->size() - 1));
    std::nth_element(v->begin(), v->begin() + static_cast<long>(k), v->end());
    return (*v)[k];
}

// The value of a sample line "NAME VALUE" in an exposition text.
bool sample_value(const std::string &body, const char *name, double *value)
{
    // The newline and the space tie the match to a whole name at the start of a line, so a "#
    // HELP" line or a longer name does not match. A sample on the very first line, or one with
    // labels, is not found either.
    std::string key = std::string("\n") + name + " ";
    size_t at = body.find(key);
    if (at == std::string::npos)
        return false;
    *value = std::strtod(body.c_str() + at + key.size(), nullptr);
    return true;
}

// For device 300 the channel must be 44 and the seconds 300,000, which tells an answer of one
// device from its neighbour's. The order matters: each value is compared only after sample_value
// has set it.
bool answer_matches(const std::string &body, size_t d)
{
    double channel, seconds, success;
    return sample_value(body, "olvadi_probe_success", &success) && success == 1 &&
           sample_value(body, "olvadi_channel", &channel) && channel == static_cast<double>(d % 256) &&
           sample_value(body, "olvadi_operating_seconds_total", &seconds) && seconds == static_cast<double>(d * 1000);
}

// Runs the exporter with its standard output on a pipe and learns the port from the first line it
// prints, since listening on port 0 lets the system choose. The port is 0 if no such line comes.
pid_t start_exporter(const char *path, const std::string &config, int *port)
{
    int out[2];
    if (pipe(out) != 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        std::string config_flag = "--config.file=" + config;
        execl(path, path, config_flag.c_str(), "--web.listen-address=127.0.0.1:0", static_cast<char *>(nullptr));
        // Reached only when execl fails. _exit skips the exit handlers and the stdio buffers
        // copied from the parent, which would otherwise be run or written twice.
        _exit(127);
    }
    // While the parent held this end open, the read below would never see end of file if the child
    // died without printing.
    close(out[1]);
    char line[128] = {};
    size_t n = 0;
    // Stops at the newline, at end of file or one byte short of the buffer, which keeps a
    // terminating zero in place.
    while (n + 1 < sizeof line && read(out[0], line + n, 1) == 1 && line[n] != '\n')
        ++n;
    close(out[0]);
    const char *colon = std::strrchr(line, ':');
    *port = colon ? std::atoi(colon + 1) : 0;
    return pid;
}

void stop_exporter(pid_t pid)
{
    kill(pid, SIGTERM);
    int status;
    // Waiting reaps the child and makes sure it has ended before the library opens handles to the
    // same devices.
    waitpid(pid, &status, 0);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: exporter_bench EXPORTER [SECONDS [CLIENTS [DEVICES]]]\n");
        return 64;
    }
    const char *exporter = argv[1];
    const double seconds = argc > 2 ? std::atof(argv[2]) : 3;
    const unsigned clients = argc > 3 ? static_cast<unsigned>(std::atoi(argv[3])) : 8;
    // There must be at least as many devices as clients, so that each client's block holds at
    // least one.
    const size_t devices = argc > 4 ? static_cast<size_t>(std::atol(argv[4])) : 1000;

    std::string error;
    device_farm *farm = farm_start_one_port(devices, SERVING_THREADS, FIRST_ADDRESS, &error);
    if (!farm) {
        std::fprintf(stderr, "exporter_bench: %s\n", error.c_str());
        return 1;
    }
    // The values are in place before the exporter starts, so no request can meet a half-filled
    // device.
    for (size_t d = 0; d < devices; ++d)
        store_values(farm, d);
    const uint16_t port = farm_port(farm, 0);
    // Built once here, which keeps the address formatting out of the measured exchanges.
    std::vector<std::string> targets(devices);
    for (size_t d = 0; d < devices; ++d)
        targets[d] = address_text(farm_address(farm, d)) + ":" + std::to_string(port);

    // mkdtemp writes the final name over the X's, so this has to be a writable array.
    char dir[] = "/tmp/olvadi-exporter-bench-XXXXXX";
    if (!mkdtemp(dir)) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string config = std::string(dir) + "/exporter.yml";
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // exporter opens it.
    std::ofstream(config) << CONFIG;
    int http_port = 0;
    pid_t pid = start_exporter(exporter, config, &http_port);
    if (pid <= 0 || http_port == 0) {
        std::fprintf(stderr, "exporter_bench: %s did not start\n", exporter);
        return 1;
    }
    size_t rss_empty = 0, rss_full = 0;
    int threads_empty = 0, threads_full = 0;
    // Taken before the first probe, as the base for the memory per handle.
    process_status(pid, &rss_empty, &threads_empty);

    // Each client thread takes a block of devices and goes round it, over
    // one kept connection; the first round opens the exporter's handles.
    auto exporter_side = [&](bool timed, side_result *result) {
        // One slot per client, all made before the threads start, so each thread can keep a
        // reference to its own and needs no lock.
        std::vector<side_result> per(clients);
        std::vector<std::thread> pool;
        std::atomic<bool> stop{false};
        const auto start = clock_type::now();
        for (unsigned c = 0; c < clients; ++c) {
            pool.emplace_back([&, c] {
                httplib::Client client("127.0.0.1", http_port);
                client.set_keep_alive(true);
                client.set_tcp_nodelay(true);
                // With 1,000 devices and 8 clients, client 3 takes 375 up to but not including
                // 500. The blocks meet without gap or overlap even when the division leaves a
                // remainder.
                const size_t first = c * devices / clients, end = (c + 1) * devices / clients;
                side_result &r = per[c];
                // Untimed, the thread makes one pass over its block. Timed, it starts again at
                // first after the last device until stop is set.
                for (size_t d = first; timed ? !stop.load(std::memory_order_relaxed) : d < end;) {
                    const auto t0 = clock_type::now();
                    auto res = client.Get("/probe?target=" + targets[d] + "&module=bench");
                    const auto t1 = clock_type::now();
                    // Checked after t1, so the comparison is not in the latency. A wrong answer
                    // still counts as a probe and keeps its time.
                    if (!res || res->status != 200 || !answer_matches(res->body, d))
                        ++r.wrong;
                    ++r.probes;
                    if (timed)
                        r.latencies_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
                    if (++d == end && timed)
                        d = first;
                }
            });
        }
        const double cpu0 = process_cpu_seconds(pid);
        if (timed) {
            std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
            stop = true;
        }
        // Threads finish the probe they are in, so the elapsed time is read after the join and
        // covers those last probes too.
        for (std::thread &t : pool)
            t.join();
        result->seconds = std::chrono::duration<double>(clock_type::now() - start).count();
        result->cpu_seconds = process_cpu_seconds(pid) - cpu0;
        for (side_result &r : per) {
            result->probes += r.probes;
            result->wrong += r.wrong;
            result->latencies_us.insert(result->latencies_us.end(), r.latencies_us.begin(), r.latencies_us.end());
        }
    };
    side_result warm, through;
    // The order matters: the untimed round opens a handle for each device, the memory is then read
    // with all of them open, and the timed round measures only exchanges on open handles.
    exporter_side(false, &warm);
    process_status(pid, &rss_full, &threads_full);
    exporter_side(true, &through);
    // The exporter's handles hold the devices: a device takes one handle at
    // a time on a host, so the library's side comes after the exporter ends.
    stop_exporter(pid);

    side_result direct;
    {
        std::vector<side_result> per(clients);
        std::vector<std::thread> pool;
        std::atomic<bool> stop{false};
        // The threads report here once their handles are open and then wait for go, so creating
        // handles is outside the measured time.
        std::atomic<unsigned> ready{0};
        std::atomic<bool> go{false};
        for (unsigned c = 0; c < clients; ++c) {
            pool.emplace_back([&, c] {
                const size_t first = c * devices / clients, end = (c + 1) * devices / clients;
                // A failed create is counted as wrong and should leave null here; such a device
                // then gets code 1 at each turn instead of a library call.
                std::vector<olvadi_handle *> handles(end - first, nullptr);
                side_result &r = per[c];
                for (size_t d = first; d < end; ++d)
                    if (olvadi_create(&handles[d - first], address_text(farm_address(farm, d)).c_str(), port, 2000) !=
                        0)
                        ++r.wrong;
                ++ready;
                while (!go.load())
                    std::this_thread::yield();
                // Read after the wait for go, so neither opening the handles nor spinning here is
                // charged to the library.
                const double cpu0 = thread_cpu_seconds();
                for (size_t d = first; !stop.load(std::memory_order_relaxed);) {
                    // Cleared for each exchange, so that a value left from the previous device
                    // cannot pass the check below.
                    olvadi_value items[3] = {};
                    items[0].id = 0x10;
                    items[0].length = 2;
                    items[1].id = 0x11;
                    items[1].length = 4;
                    items[2].id = 0x12;
                    items[2].length = 1;
                    const auto t0 = clock_type::now();
                    int32_t code = handles[d - first] ? olvadi_values_get(handles[d - first], items, 3) : 1;
                    const auto t1 = clock_type::now();
                    if (code != 0 || items[2].value != d % 256 || items[1].value != d * 1000)
                        ++r.wrong;
                    ++r.probes;
                    r.latencies_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
                    if (++d == end)
                        d = first;
                }
                // Taken before the handles are destroyed, which keeps closing them out of the CPU
                // figure.
                r.cpu_seconds = thread_cpu_seconds() - cpu0;
                for (olvadi_handle *h : handles)
                    if (h)
                        olvadi_destroy(h);
            });
        }
        while (ready.load() < clients)
            std::this_thread::yield();
        // The clock starts just before the threads are released, once all of them are ready.
        const auto start = clock_type::now();
        go = true;
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        stop = true;
        for (std::thread &t : pool)
            t.join();
        direct.seconds = std::chrono::duration<double>(clock_type::now() - start).count();
        for (side_result &r : per) {
            direct.probes += r.probes;
            direct.wrong += r.wrong;
            direct.cpu_seconds += r.cpu_seconds;
            direct.latencies_us.insert(direct.latencies_us.end(), r.latencies_us.begin(), r.latencies_us.end());
        }
    }
    farm_stop(farm);
    // rmdir removes only an empty directory, so the file has to go first.
    std::remove(config.c_str());
    rmdir(dir);

    std::printf("olvadi_exporter against the library: %zu devices on one port (127.0.5.1 on, port %u), %u client "
                "threads, %.1f s a side\n",
                devices, port, clients, seconds);
    std::printf("  %-22s %10s %9s %9s %14s %14s %7s\n", "", "probes/s", "p50 us", "p99 us", "CPU s/1000",
                "probes/CPU-s", "wrong");
    // Prints one line and returns the CPU seconds per 1,000 probes for the comparison below. For
    // example, 2.5 s over 50,000 probes is 0.05 per 1,000, and 1000 / 0.05 gives 20,000 probes per
    // CPU second.
    auto row = [](const char *name, side_result &r) {
        const double rate = static_cast<double>(r.probes) / r.seconds;
        const double p50 = percentile(&r.latencies_us, 0.5), p99 = percentile(&r.latencies_us, 0.99);
        const double cpu_per_1000 = r.cpu_seconds / static_cast<double>(r.probes) * 1000;
        std::printf("  %-22s %10.0f %9.1f %9.1f %14.4f %14.0f %7llu\n", name, rate, p50, p99, cpu_per_1000,
                    1000 / cpu_per_1000, static_cast<unsigned long long>(r.wrong));
        return cpu_per_1000;
    };
    const double lib_cpu = row("library directly", direct);
    const double exp_cpu = row("through the exporter", through);
    std::printf("  exporter / library: %.2fx the CPU per exchange, %.2fx the rate\n", exp_cpu / lib_cpu,
                (static_cast<double>(through.probes) / through.seconds) /
                    (static_cast<double>(direct.probes) / direct.seconds));
    // The growth in resident memory is spread over the devices: from 12,000 to 20,000 KiB with
    // 1,000 devices is 8.0 KiB a handle.
    std::printf("  exporter process: %zu KiB resident and %d threads with no handle, %zu KiB and %d threads with "
                "%zu handles (%.1f KiB a handle)\n",
                rss_empty, threads_empty, rss_full, threads_full, devices,
                static_cast<double>(rss_full - rss_empty) / static_cast<double>(devices));
    std::printf("  warm-up round: %llu probes, %llu wrong\n", static_cast<unsigned long long>(warm.probes),
                static_cast<unsigned long long>(warm.wrong));
    // The three counts are added before the comparison, so a single wrong answer, even in the
    // warm-up, makes the exit status 1.
    return through.wrong + direct.wrong + warm.wrong == 0 ? 0 : 1;
}
