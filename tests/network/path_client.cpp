// The library's end of scripts/test-network: one handle to a simulator
// across a real network path (two namespaces, a veth pair or taps through
// vde), driven by commands on stdin while the script changes the path
// underneath (loss, delay, duplication, the link down, the simulator gone).
//
//   path_client --print-values   the values, as the simulator's values file
//   path_client TARGET PORT TIMEOUT_MS
//
// Commands, one a line; each answers with one line starting "result" or
// "error", then "ready":
//   run CASE WORKLOAD CALLS SECONDS ALLOWED [PAUSE_MS]
//                                reads WORKLOAD (small, big, tiny) CALLS times
//                                or for SECONDS, whichever ends first; ALLOWED
//                                lists the failure codes the case explains
//                                ("14,16"; "-" for none); PAUSE_MS after each
//                                failed call, as a host would before retrying
//   quit                         exit status 0 unless some run broke a rule
//
// Every call is held to the soak test's rules: a read that succeeds carries
// exactly the values written; a call ends within its timeout per frame plus
// slack; a failure has a code the case explains. The script's `run ... -`
// after each case (no failure allowed) shows that the same handle works again.
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "olvadi.h"

namespace {

// A busy 2-core machine may hold a call past its timeout by this much.
constexpr double SLACK_MS = 150.0;

struct workload {
    std::string name;
    uint32_t first_id;
    uint16_t count;
    uint16_t length;
    unsigned frames; // frames a read takes over UDP: its timeout applies to each
};

// Three small items; 65 of 1,000 bytes (a 65,010-byte reply: 44 fragments at
// MTU 1500); 10,000 of one byte (a request split over two frames, each
// fragmented, with replies of several fragments).
const workload WORKLOADS[] = {
    {"small", 0x100, 3, 0, 1},
    {"big", 0x1000, 65, 1000, 1},
    {"tiny", 0x10000, 10000, 1, 2},
};

uint16_t item_length(const workload &w, uint16_t i)
{
    if (w.length != 0)
        return w.length;
    static const uint16_t small[] = {2, 4, 1};
    return small[i % 3];
}

uint8_t value_byte(uint32_t id, uint32_t k)
{
    return static_cast<uint8_t>(id * 31u + k * 7u + 1u);
}

// The items of a workload: for writing, carrying their values; for reading,
// with buffers that `check` compares afterwards.
struct item_list {
    std::vector<olvadi_value> items;
    std::vector<std::vector<uint8_t>> buffers;
};

item_list make_items(const workload &w, bool with_values)
{
    item_list l;
    l.items.resize(w.count);
    l.buffers.resize(w.count);
    for (uint16_t i = 0; i < w.count; ++i) {
        olvadi_value &item = l.items[i];
        item.id = w.first_id + i;
        item.length = item_length(w, i);
        if (item.length > 4) {
            l.buffers[i].assign(item.length, 0xEE);
            if (with_values)
                for (uint32_t k = 0; k < item.length; ++k)
                    l.buffers[i][k] = value_byte(item.id, k);
            item.data = l.buffers[i].data();
        } else {
            item.value = 0xEEEEEEEEu;
            if (with_values) {
                item.value = 0;
                for (uint32_t k = 0; k < item.length; ++k)
                    item.value = item.value << 8 | value_byte(item.id, k);
            }
        }
    }
    return l;
}

// Items whose bytes differ from what setup wrote.
unsigned wrong_values(const item_list &l)
{
    unsigned wrong = 0;
    for (const olvadi_value &item : l.items) {
        if (item.length > 4) {
            const auto *p = static_cast<const uint8_t *>(item.data);
            for (uint32_t k = 0; k < item.length; ++k)
                if (p[k] != value_byte(item.id, k)) {
                    ++wrong;
                    break;
                }
        } else {
            uint32_t want = 0;
            for (uint32_t k = 0; k < item.length; ++k)
                want = want << 8 | value_byte(item.id, k);
            wrong += item.value != want;
        }
    }
    return wrong;
}

void reset(item_list *l)
{
    for (size_t i = 0; i < l->items.size(); ++i) {
        if (l->items[i].length > 4)
            std::fill(l->buffers[i].begin(), l->buffers[i].end(), 0xEE);
        else
            l->items[i].value = 0xEEEEEEEEu;
    }
}

double ms_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

const workload *find_workload(const std::string &name)
{
    for (const workload &w : WORKLOADS)
        if (w.name == name)
            return &w;
    return nullptr;
}

std::set<int32_t> parse_allowed(const std::string &text)
{
    std::set<int32_t> allowed;
    if (text == "-")
        return allowed;
    std::stringstream s(text);
    std::string code;
    while (std::getline(s, code, ','))
        allowed.insert(std::atoi(code.c_str()));
    return allowed;
}

struct run_result {
    uint64_t calls = 0, ok = 0, wrong = 0, late = 0, unexplained = 0;
    uint64_t failures_followed = 0, recovered = 0; // failures with a next call; of those, next call ok
    std::map<int32_t, uint64_t> codes;
    std::vector<double> times_ms;
};

double quantile(std::vector<double> v, double q)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))];
}

bool run(olvadi_handle *h, uint32_t timeout_ms, const std::string &name, const workload &w, uint64_t calls,
         double seconds, const std::set<int32_t> &allowed, uint32_t pause_ms)
{
    run_result r;
    item_list l = make_items(w, false);
    const double bound_ms = timeout_ms * w.frames + SLACK_MS;
    const auto start = std::chrono::steady_clock::now();
    bool previous_failed = false;
    while (r.calls < calls && ms_since(start) < seconds * 1000.0) {
        reset(&l);
        const auto t = std::chrono::steady_clock::now();
        const int32_t rc = olvadi_values_get(h, l.items.data(), w.count);
        const double took = ms_since(t);
        ++r.calls;
        r.times_ms.push_back(took);
        if (took > bound_ms)
            ++r.late;
        if (previous_failed) {
            ++r.failures_followed;
            r.recovered += rc == OLVADI_OK;
        }
        previous_failed = rc != OLVADI_OK;
        if (rc == OLVADI_OK) {
            ++r.ok;
            r.wrong += wrong_values(l);
        } else {
            ++r.codes[rc];
            r.unexplained += allowed.count(rc) == 0;
            if (pause_ms != 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
        }
    }
    std::string codes;
    // Appended piece by piece: a literal + std::string temporary makes GCC 12
    // at -O3 report a false -Wrestrict inside std::string.
    for (const auto &[code, n] : r.codes) {
        if (!codes.empty())
            codes += ',';
        codes += std::to_string(code);
        codes += ':';
        codes += std::to_string(n);
    }
    const bool good = r.wrong == 0 && r.late == 0 && r.unexplained == 0 && r.calls > 0 &&
                      (allowed.empty() ? r.ok == r.calls : true);
    std::printf("result case=%s workload=%s calls=%" PRIu64 " ok=%" PRIu64 " failed=%" PRIu64
                " codes=%s wrong=%" PRIu64 " median_ms=%.2f p99_ms=%.2f longest_ms=%.1f bound_ms=%.0f"
                " over_bound=%" PRIu64 " unexplained=%" PRIu64 " next_after_failure_ok=%" PRIu64 "/%" PRIu64
                " verdict=%s\n",
                name.c_str(), w.name.c_str(), r.calls, r.ok, r.calls - r.ok, codes.empty() ? "-" : codes.c_str(),
                r.wrong, quantile(r.times_ms, 0.5), quantile(r.times_ms, 0.99),
                r.times_ms.empty() ? 0.0 : *std::max_element(r.times_ms.begin(), r.times_ms.end()), bound_ms, r.late,
                r.unexplained, r.recovered, r.failures_followed, good ? "pass" : "FAIL");
    return good;
}

// Every workload's values as the simulator's values file, so that a
// simulator started again serves the same values.
void print_values()
{
    for (const workload &w : WORKLOADS) {
        for (uint16_t i = 0; i < w.count; ++i) {
            const uint32_t id = w.first_id + i;
            const uint16_t length = item_length(w, i);
            std::printf("0x%x 0x%x ", id, length);
            for (uint32_t k = 0; k < length; ++k)
                std::printf("%02x", value_byte(id, k));
            std::printf("\n");
        }
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 2 && std::strcmp(argv[1], "--print-values") == 0) {
        print_values();
        return 0;
    }
    if (argc != 4) {
        std::fprintf(stderr, "usage: path_client TARGET PORT TIMEOUT_MS | path_client --print-values\n");
        return 64;
    }
    const uint32_t timeout_ms = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10));
    olvadi_handle *h = nullptr;
    const int32_t rc = olvadi_create(&h, argv[1], static_cast<uint16_t>(std::atoi(argv[2])), timeout_ms);
    if (rc != OLVADI_OK) {
        std::printf("error olvadi_create: %s (%d)\nready\n", olvadi_result_text(rc), rc);
        return 1;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::printf("ready\n");
    bool all_good = true;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::stringstream s(line);
        std::string command;
        s >> command;
        if (command == "quit")
            break;
        if (command == "run") {
            std::string name, workload_name, allowed;
            uint64_t calls = 0;
            double seconds = 0;
            uint32_t pause_ms = 0;
            s >> name >> workload_name >> calls >> seconds >> allowed >> pause_ms;
            const workload *w = find_workload(workload_name);
            if (w == nullptr || allowed.empty()) {
                std::printf("error bad command: %s\n", line.c_str());
                all_good = false;
            } else {
                all_good &= run(h, timeout_ms, name, *w, calls, seconds, parse_allowed(allowed), pause_ms);
            }
        } else {
            std::printf("error unknown command: %s\n", line.c_str());
            all_good = false;
        }
        std::printf("ready\n");
    }
    olvadi_destroy(h);
    return all_good ? 0 : 1;
}
