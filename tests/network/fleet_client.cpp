// The C library's end of scripts/test-network-fleet: one process holds a
// handle to every device of a fleet at once, all of them on the same port,
// and polls them from threads while the script makes some devices silent and
// the path lossy underneath.
//
//   fleet_client DEVICES PORT TIMEOUT_MS THREADS
//
// DEVICES has one device a line, "INDEX ADDRESS answering|silent"; device
// INDEX serves the values of fleet_value() below. Commands on stdin, one a
// line; each answers with one line starting "result" or "error", then "ready":
//   pingpong CALLS            CALLS reads of each answering device with one
//                             call in flight in the whole process: the bare
//                             round trip of the path, for the table
//   run CASE SECONDS WHICH LOSS
//                             every device of WHICH (answering, all) polled at
//                             once for SECONDS: the devices are dealt to the
//                             threads, and each thread reads its devices in
//                             turn, one call at a time each; LOSS is "loss"
//                             when the path loses packets (answering devices
//                             may then fail with 16), else "-"
//   quit
//
// Each device's own round trip is its median call time in the first run but
// a warm-up (a run named "warm-up", whose calls are held to nothing: the
// script's clean case, every answering device polled, no loss), so that it
// is taken under the same load as the calls it is held to. A run holds each
// call to these rules: a read that succeeds carries exactly its own device's
// values; a silent device fails, and only with 16; an answering device fails
// only with 16 and only on a lossy path; and the 99th percentile of the
// answering devices' successful calls, each over its own device's round
// trip, is 2 or less.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "olvadi.h"

namespace {

using clock_type = std::chrono::steady_clock;

// The values device INDEX serves: id 0x10 (2 bytes), 0x11 (4 bytes) and 0x12
// (1 byte). The script writes the same into each simulator's values file.
uint32_t fleet_value(uint32_t index, uint32_t id)
{
    switch (id) {
    case 0x10:
        return index;
    case 0x11:
        return index * 0x01000193u;
    default:
        return index & 0xFFu;
    }
}

struct device {
    uint32_t index = 0;
    std::string address;
    bool answering = true;
    olvadi_handle *handle = nullptr;
    double rtt_ms = 0; // its round trip: the median of its calls in the first run
};

struct sample {
    uint32_t device;
    double ms;
};

struct thread_result {
    uint64_t calls = 0, ok = 0, wrong = 0, unexplained = 0;
    std::map<int32_t, uint64_t> codes;
    std::vector<sample> answered; // successful calls of answering devices
};

double ms_since(clock_type::time_point start)
{
    return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
}

double quantile(std::vector<double> v, double q)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))];
}

// One read of the device's three values; true when it succeeded.
int32_t read_device(const device &d, unsigned *wrong)
{
    olvadi_value items[3] = {};
    const uint16_t lengths[3] = {2, 4, 1};
    for (uint32_t i = 0; i < 3; ++i) {
        items[i].id = 0x10 + i;
        items[i].length = lengths[i];
        items[i].value = 0xEEEEEEEEu;
    }
    const int32_t rc = olvadi_values_get(d.handle, items, 3);
    *wrong = 0;
    if (rc == OLVADI_OK)
        for (const olvadi_value &item : items) {
            const uint32_t mask = item.length == 4 ? 0xFFFFFFFFu : (1u << (8 * item.length)) - 1;
            *wrong += item.value != (fleet_value(d.index, item.id) & mask);
        }
    return rc;
}

void pingpong(std::vector<device> &devices, unsigned calls)
{
    std::vector<double> medians;
    uint64_t failed = 0, wrong = 0;
    for (device &d : devices) {
        if (!d.answering)
            continue;
        std::vector<double> times;
        for (unsigned c = 0; c < calls; ++c) {
            unsigned w = 0;
            const auto t = clock_type::now();
            const int32_t rc = read_device(d, &w);
            const double took = ms_since(t);
            wrong += w;
            if (rc == OLVADI_OK)
                times.push_back(took);
            else
                ++failed;
        }
        medians.push_back(quantile(times, 0.5));
    }
    std::printf("result case=pingpong devices=%zu calls_each=%u failed=%" PRIu64 " wrong=%" PRIu64
                " rtt_median_ms=%.3f rtt_p90_ms=%.3f verdict=%s\n",
                medians.size(), calls, failed, wrong, quantile(medians, 0.5), quantile(medians, 0.9),
                failed == 0 && wrong == 0 ? "pass" : "FAIL");
}

bool run(std::vector<device> &devices, unsigned threads, const std::string &name, double seconds, bool all,
         bool lossy)
{
    std::vector<device *> polled;
    for (device &d : devices)
        if (all || d.answering)
            polled.push_back(&d);
    std::vector<thread_result> results(threads);
    std::vector<std::thread> pool;
    const auto start = clock_type::now();
    for (unsigned t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            thread_result &r = results[t];
            while (ms_since(start) < seconds * 1000.0)
                for (size_t k = t; k < polled.size(); k += threads) {
                    const device &d = *polled[k];
                    unsigned w = 0;
                    const auto c = clock_type::now();
                    const int32_t rc = read_device(d, &w);
                    const double took = ms_since(c);
                    ++r.calls;
                    r.wrong += w;
                    if (rc == OLVADI_OK) {
                        ++r.ok;
                        if (d.answering)
                            r.answered.push_back({d.index, took});
                        else
                            ++r.unexplained; // a silent device never answers
                    } else {
                        ++r.codes[rc];
                        r.unexplained += rc != OLVADI_ERR_RX_TIMEOUT || (d.answering && !lossy);
                    }
                }
        });
    for (std::thread &t : pool)
        t.join();
    const double elapsed = ms_since(start) / 1000.0;

    thread_result total;
    for (thread_result &r : results) {
        total.calls += r.calls;
        total.ok += r.ok;
        total.wrong += r.wrong;
        total.unexplained += r.unexplained;
        for (const auto &[code, n] : r.codes)
            total.codes[code] += n;
        total.answered.insert(total.answered.end(), r.answered.begin(), r.answered.end());
    }
    const uint32_t first = devices.front().index;
    std::vector<std::vector<double>> by_device(devices.size());
    for (const sample &s : total.answered)
        by_device[s.device - first].push_back(s.ms);
    for (device *d : polled)
        if (d->answering && d->rtt_ms == 0 && name != "warm-up")
            d->rtt_ms = quantile(by_device[d->index - first], 0.5);
    std::vector<double> ratios, times, rtts;
    for (const sample &s : total.answered) {
        times.push_back(s.ms);
        ratios.push_back(s.ms / devices[s.device - first].rtt_ms);
    }
    for (const device *d : polled)
        if (d->answering)
            rtts.push_back(d->rtt_ms);
    std::string codes;
    for (const auto &[code, n] : total.codes) {
        if (!codes.empty())
            codes += ',';
        codes += std::to_string(code);
        codes += ':';
        codes += std::to_string(n);
    }
    const double p99_ratio = quantile(ratios, 0.99);
    const bool good = total.wrong == 0 && total.unexplained == 0 && !ratios.empty() && p99_ratio <= 2.0;
    std::printf("result case=%s client=c devices_open=%zu polled=%zu silent=%zu threads=%u calls=%" PRIu64
                " calls_per_s=%.0f ok=%" PRIu64 " failures=%s wrong=%" PRIu64 " unexplained=%" PRIu64
                " rtt_ms=%.3f median_ms=%.3f p99_ms=%.3f p99_over_rtt=%.2f verdict=%s\n",
                name.c_str(), devices.size(), polled.size(),
                static_cast<size_t>(
                    std::count_if(polled.begin(), polled.end(), [](const device *d) { return !d->answering; })),
                threads, total.calls, static_cast<double>(total.calls) / elapsed, total.ok,
                codes.empty() ? "-" : codes.c_str(), total.wrong, total.unexplained, quantile(rtts, 0.5),
                quantile(times, 0.5), quantile(times, 0.99), p99_ratio, good ? "pass" : "FAIL");
    return good || name == "warm-up";
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: fleet_client DEVICES PORT TIMEOUT_MS THREADS\n");
        return 64;
    }
    const uint16_t port = static_cast<uint16_t>(std::atoi(argv[2]));
    const uint32_t timeout_ms = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10));
    const unsigned threads = static_cast<unsigned>(std::max(1, std::atoi(argv[4])));
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    std::vector<device> devices;
    std::ifstream file(argv[1]);
    std::string state;
    device d;
    while (file >> d.index >> d.address >> state) {
        d.answering = state == "answering";
        devices.push_back(d);
    }
    // Indexes are consecutive from the first: a sample names its device by index.
    for (size_t i = 0; i < devices.size(); ++i)
        if (devices[i].index != devices.front().index + i) {
            std::printf("error device indexes are not consecutive\nready\n");
            return 1;
        }
    for (device &dev : devices) {
        const int32_t rc = olvadi_create(&dev.handle, dev.address.c_str(), port, timeout_ms);
        if (rc != OLVADI_OK) {
            std::printf("error olvadi_create %s: %s (%d)\nready\n", dev.address.c_str(), olvadi_result_text(rc), rc);
            return 1;
        }
    }
    std::printf("ready\n");
    bool all_good = true;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::stringstream s(line);
        std::string command;
        s >> command;
        if (command == "quit")
            break;
        if (command == "pingpong") {
            unsigned calls = 0;
            s >> calls;
            pingpong(devices, std::max(1u, calls));
        } else if (command == "run") {
            std::string name, which, loss;
            double seconds = 0;
            s >> name >> seconds >> which >> loss;
            all_good &= run(devices, threads, name, seconds, which == "all", loss == "loss");
        } else {
            std::printf("error unknown command: %s\n", line.c_str());
            all_good = false;
        }
        std::printf("ready\n");
    }
    for (device &dev : devices)
        olvadi_destroy(dev.handle);
    return all_good ? 0 : 1;
}
