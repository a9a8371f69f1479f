// olvadi_exporter against the library itself: 1,000 simulated devices on one
// UDP port (127.0.5.1 on), probed through the exporter over HTTP from
// CLIENTS threads, each over one kept connection and its own block of
// devices, and then the same exchanges (one read of 3 small values per
// device) made by the C library directly from as many threads, each with
// handles to its own block. Every answer is checked against its own device.
// The exporter is probed over plain HTTP, and again over TLS with basic
// auth (a certificate and a bcrypt hash made here, in a temporary
// directory), each client over one kept connection as Prometheus keeps its
// own; with --baseline=PATH, another exporter binary (an earlier build) is
// probed over plain HTTP too, in turn with this one, so that a change's cost
// shows as a ratio measured in one run.
// Printed: probes per second, the median and 99th percentile time of one,
// the CPU seconds per 1,000 probes (the exporter's whole process; the
// library's calling threads) and probes per CPU second; the ratios; then the
// exporter's memory with no handle and with 1,000.
//
//   exporter_bench [--baseline=EXPORTER] [--rounds=N] EXPORTER [SECONDS [CLIENTS [DEVICES]]]
//
// Defaults: 3 s per side and round, 1 round, 8 client threads, 1,000
// devices. The devices' serving threads (4) are in this process; each
// exporter is a child process, started with a configuration of one module
// and stopped by its PID before the next starts (a device takes one handle
// at a time on a host).
#include <arpa/inet.h>
#include <crypt.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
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

// A self-signed P-256 certificate for 127.0.0.1 and its key, as PEM files.
bool write_certificate(const std::string &cert_path, const std::string &key_path)
{
    EVP_PKEY *key = EVP_EC_gen("P-256");
    X509 *cert = X509_new();
    bool ok = key && cert;
    if (ok) {
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert), 0);
        X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
        X509_set_pubkey(cert, key);
        X509_NAME *name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("127.0.0.1"), -1,
                                   -1, 0);
        X509_set_issuer_name(cert, name);
        ok = X509_sign(cert, key, EVP_sha256()) > 0;
    }
    FILE *c = ok ? std::fopen(cert_path.c_str(), "w") : nullptr;
    FILE *k = ok ? std::fopen(key_path.c_str(), "w") : nullptr;
    ok = c && k && PEM_write_X509(c, cert) == 1 &&
         PEM_write_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr);
    if (c)
        std::fclose(c);
    if (k)
        std::fclose(k);
    X509_free(cert);
    EVP_PKEY_free(key);
    return ok;
}

// A $2b$ hash at cost 10, as an operator would make one.
std::string bcrypt_hash(const char *password)
{
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    if (!crypt_gensalt_rn("$2b$", 10, nullptr, 0, salt, sizeof salt))
        return {};
    crypt_data data{};
    const char *out = crypt_r(password, salt, &data);
    return out && out[0] == '$' ? out : "";
}

pid_t start_exporter(const char *path, const std::string &config, const std::string &web_config, int *port)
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
        std::string web_flag = "--web.config.file=" + web_config;
        if (web_config.empty())
            execl(path, path, config_flag.c_str(), "--web.listen-address=127.0.0.1:0", static_cast<char *>(nullptr));
        else
            execl(path, path, config_flag.c_str(), "--web.listen-address=127.0.0.1:0", web_flag.c_str(),
                  static_cast<char *>(nullptr));
        _exit(127);
    }
    close(out[1]);
    char line[128] = {};
    size_t n = 0;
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
    const char *baseline = nullptr;
    int rounds = 1;
    std::vector<const char *> args;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--baseline=", 11) == 0)
            baseline = argv[i] + 11;
        else if (std::strncmp(argv[i], "--rounds=", 9) == 0)
            rounds = std::max(1, std::atoi(argv[i] + 9));
        else
            args.push_back(argv[i]);
    }
    if (args.empty()) {
        std::fprintf(stderr, "usage: exporter_bench [--baseline=EXPORTER] [--rounds=N] EXPORTER [SECONDS [CLIENTS "
                             "[DEVICES]]]\n");
        return 64;
    }
    const char *exporter = args[0];
    const double seconds = args.size() > 1 ? std::atof(args[1]) : 3;
    const unsigned clients = args.size() > 2 ? static_cast<unsigned>(std::atoi(args[2])) : 8;
    const size_t devices = args.size() > 3 ? static_cast<size_t>(std::atol(args[3])) : 1000;

    std::string error;
    device_farm *farm = farm_start_one_port(devices, SERVING_THREADS, FIRST_ADDRESS, &error);
    if (!farm) {
        std::fprintf(stderr, "exporter_bench: %s\n", error.c_str());
        return 1;
    }
    for (size_t d = 0; d < devices; ++d)
        store_values(farm, d);
    const uint16_t port = farm_port(farm, 0);
    std::vector<std::string> targets(devices);
    for (size_t d = 0; d < devices; ++d)
        targets[d] = address_text(farm_address(farm, d)) + ":" + std::to_string(port);

    char dir[] = "/tmp/olvadi-exporter-bench-XXXXXX";
    if (!mkdtemp(dir)) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string config = std::string(dir) + "/exporter.yml";
    std::ofstream(config) << CONFIG;
    const std::string cert = std::string(dir) + "/exporter.crt", key = std::string(dir) + "/exporter.key";
    const std::string web_config = std::string(dir) + "/web.yml";
    const char *const PASSWORD = "bench password";
    const std::string hash = bcrypt_hash(PASSWORD);
    if (!write_certificate(cert, key) || hash.empty()) {
        std::fprintf(stderr, "exporter_bench: cannot make the certificate or the bcrypt hash\n");
        return 1;
    }
    std::ofstream(web_config) << "tls_server_config:\n  cert_file: " << cert << "\n  key_file: " << key
                              << "\nbasic_auth_users:\n  bench: " << hash << "\n";

    size_t rss_empty = 0, rss_full = 0;
    int threads_empty = 0, threads_full = 0;
    bool started = true;

    // Each client thread takes a block of devices and goes round it, over
    // one kept connection; the first round opens the exporter's handles.
    // With `fresh`, each probe on a connection of its own (FRESH_PROBES per
    // client), for what a connection costs a scraper that does not keep it.
    constexpr size_t FRESH_PROBES = 100;
    auto exporter_side = [&](pid_t pid, int http_port, bool tls, bool timed, side_result *result,
                             bool fresh = false) {
        std::vector<side_result> per(clients);
        std::vector<std::thread> pool;
        std::atomic<bool> stop{false};
        const auto start = clock_type::now();
        for (unsigned c = 0; c < clients; ++c) {
            pool.emplace_back([&, c] {
                httplib::Client client((tls ? "https://127.0.0.1:" : "http://127.0.0.1:") +
                                       std::to_string(http_port));
                client.set_keep_alive(true);
                client.set_tcp_nodelay(true);
                if (tls) {
                    client.enable_server_certificate_verification(false); // the client's work is not measured
                    client.set_basic_auth("bench", PASSWORD);
                    // Key exchange as Prometheus (Go) offers it, whatever the
                    // host's OpenSSL configuration prefers for its own clients.
                    SSL_CTX_set1_groups_list(client.ssl_context(), "X25519:P-256:P-384:P-521");
                }
                const size_t first = c * devices / clients,
                             end = fresh ? std::min(first + FRESH_PROBES, (c + 1) * devices / clients)
                                         : (c + 1) * devices / clients;
                side_result &r = per[c];
                for (size_t d = first; timed ? !stop.load(std::memory_order_relaxed) : d < end;) {
                    if (fresh)
                        client.stop(); // closes the connection the last probe used
                    const auto t0 = clock_type::now();
                    auto res = client.Get("/probe?target=" + targets[d] + "&module=bench");
                    const auto t1 = clock_type::now();
                    if (!res || res->status != 200 || !answer_matches(res->body, d))
                        ++r.wrong;
                    ++r.probes;
                    if (timed || fresh)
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
        for (std::thread &t : pool)
            t.join();
        result->seconds += std::chrono::duration<double>(clock_type::now() - start).count();
        result->cpu_seconds += process_cpu_seconds(pid) - cpu0;
        for (side_result &r : per) {
            result->probes += r.probes;
            result->wrong += r.wrong;
            result->latencies_us.insert(result->latencies_us.end(), r.latencies_us.begin(), r.latencies_us.end());
        }
    };
    // One exporter's turn: started, a warm-up round opening its handles,
    // the timed run, stopped.
    side_result warm, fresh_plain, fresh_tls;
    auto turn = [&](const char *path, bool tls, bool first_round, side_result *result) {
        const bool measure_memory = first_round && !tls;
        int http_port = 0;
        pid_t pid = start_exporter(path, config, tls ? web_config : std::string(), &http_port);
        if (pid <= 0 || http_port == 0) {
            std::fprintf(stderr, "exporter_bench: %s did not start\n", path);
            if (pid > 0)
                stop_exporter(pid);
            started = false;
            return;
        }
        if (measure_memory)
            process_status(pid, &rss_empty, &threads_empty);
        exporter_side(pid, http_port, tls, false, &warm);
        if (measure_memory)
            process_status(pid, &rss_full, &threads_full);
        exporter_side(pid, http_port, tls, true, result);
        if (first_round && path == exporter)
            exporter_side(pid, http_port, tls, false, tls ? &fresh_tls : &fresh_plain, true);
        stop_exporter(pid);
    };
    side_result through, over_tls, before;
    for (int round = 0; round < rounds && started; ++round) {
        if (baseline)
            turn(baseline, false, false, &before);
        turn(exporter, false, round == 0, &through);
        turn(exporter, true, round == 0, &over_tls);
    }
    if (!started)
        return 1;

    side_result direct;
    {
        std::vector<side_result> per(clients);
        std::vector<std::thread> pool;
        std::atomic<bool> stop{false};
        std::atomic<unsigned> ready{0};
        std::atomic<bool> go{false};
        for (unsigned c = 0; c < clients; ++c) {
            pool.emplace_back([&, c] {
                const size_t first = c * devices / clients, end = (c + 1) * devices / clients;
                std::vector<olvadi_handle *> handles(end - first, nullptr);
                side_result &r = per[c];
                for (size_t d = first; d < end; ++d)
                    if (olvadi_create(&handles[d - first], address_text(farm_address(farm, d)).c_str(), port, 2000) !=
                        0)
                        ++r.wrong;
                ++ready;
                while (!go.load())
                    std::this_thread::yield();
                const double cpu0 = thread_cpu_seconds();
                for (size_t d = first; !stop.load(std::memory_order_relaxed);) {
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
                r.cpu_seconds = thread_cpu_seconds() - cpu0;
                for (olvadi_handle *h : handles)
                    if (h)
                        olvadi_destroy(h);
            });
        }
        while (ready.load() < clients)
            std::this_thread::yield();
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
    for (const std::string &f : {config, cert, key, web_config})
        std::remove(f.c_str());
    rmdir(dir);

    std::printf("olvadi_exporter against the library: %zu devices on one port (127.0.5.1 on, port %u), %u client "
                "threads, %.1f s a side%s\n",
                devices, port, clients, seconds * rounds,
                rounds > 1 ? (" in " + std::to_string(rounds) + " rounds taken in turn").c_str() : "");
    std::printf("  %-22s %10s %9s %9s %14s %14s %7s\n", "", "probes/s", "p50 us", "p99 us", "CPU s/1000",
                "probes/CPU-s", "wrong");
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
    const double before_cpu = baseline ? row("baseline exporter", before) : 0;
    const double tls_cpu = row("TLS and basic auth", over_tls);
    std::printf("  exporter / library: %.2fx the CPU per exchange, %.2fx the rate\n", exp_cpu / lib_cpu,
                (static_cast<double>(through.probes) / through.seconds) /
                    (static_cast<double>(direct.probes) / direct.seconds));
    if (baseline)
        std::printf("  exporter / baseline (%s): %.3fx the CPU per probe over plain HTTP (%+.1f us a probe)\n",
                    baseline, exp_cpu / before_cpu, (exp_cpu - before_cpu) * 1000);
    std::printf("  TLS and basic auth / plain HTTP: %.3fx the CPU per probe (%+.1f us a probe), kept connections\n",
                tls_cpu / exp_cpu, (tls_cpu - exp_cpu) * 1000);
    const double fresh_plain_cpu = row("new connection, HTTP", fresh_plain);
    const double fresh_tls_cpu = row("new connection, TLS", fresh_tls);
    std::printf("  a new connection for each probe: %+.1f us a probe over HTTP, %+.1f us over TLS (the handshake: "
                "P-256 certificate, X25519)\n",
                (fresh_plain_cpu - exp_cpu) * 1000, (fresh_tls_cpu - tls_cpu) * 1000);
    std::printf("  exporter process: %zu KiB resident and %d threads with no handle, %zu KiB and %d threads with "
                "%zu handles (%.1f KiB a handle)\n",
                rss_empty, threads_empty, rss_full, threads_full, devices,
                static_cast<double>(rss_full - rss_empty) / static_cast<double>(devices));
    std::printf("  warm-up round: %llu probes, %llu wrong\n", static_cast<unsigned long long>(warm.probes),
                static_cast<unsigned long long>(warm.wrong));
    return through.wrong + direct.wrong + warm.wrong + over_tls.wrong + before.wrong + fresh_plain.wrong +
                       fresh_tls.wrong ==
                   0
               ? 0
               : 1;
}
