// Makes `count` exchanges of one kind with an in-process simulator, on the
// main thread, so that scripts/syscalls can count the system calls of that
// thread under strace (without -f, which would count the simulator's thread
// too) and subtract a run with no exchanges. It also counts the calls into
// the C allocator that the exchanges make, and prints them.
//
//   syscall_probe KIND COUNT
//   KIND: timestamp | read_small | read_65x1000 | read_100x1000 |
//         write_small | write_small_no_reply | timestamp_5ms
//
// The handle's timeout is 1,000 ms, but 5 ms for timestamp_5ms: a timeout
// too short for the socket's receive timeout (under about 2.3 scheduler
// ticks), which is waited for with ppoll from the start. A reply that misses
// those 5 ms on a busy machine is counted and passed over.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>

#include "sim_handle.h"
#include "support/counting_allocator.h"
#include "workloads.h"

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: syscall_probe KIND COUNT\n");
        return 2;
    }
    const std::string kind = argv[1];
    const long count = std::strtol(argv[2], nullptr, 10);
    const bool short_timeout = kind == "timestamp_5ms";

    std::string error;
    sim_and_handle s = open_sim_and_handle(sim_options{}, short_timeout ? 5 : 1000, &error);
    if (s.handle == nullptr) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    olvadi_handle *h = s.handle;

    workload small = small_items();
    workload blocks65 = kilobyte_items(65).copy();
    workload blocks100 = kilobyte_items(100).copy();
    uint32_t first = 0, second = 0;

    const std::map<std::string, std::function<int32_t()>> kinds = {
        {"timestamp", [&] { return olvadi_timestamp_get(h, &first, &second); }},
        {"timestamp_5ms", [&] { return olvadi_timestamp_get(h, &first, &second); }},
        {"read_small", [&] { return olvadi_values_get(h, small.items.data(), 3); }},
        {"read_65x1000", [&] { return olvadi_values_get(h, blocks65.items.data(), 65); }},
        {"read_100x1000", [&] { return olvadi_values_get(h, blocks100.items.data(), 100); }},
        {"write_small", [&] { return olvadi_values_set(h, small.items.data(), 3, 1); }},
        {"write_small_no_reply", [&] { return olvadi_values_set(h, small.items.data(), 3, 0); }},
    };
    auto found = kinds.find(kind);
    if (found == kinds.end()) {
        std::fprintf(stderr, "unknown kind %s\n", kind.c_str());
        close_sim_and_handle(&s);
        return 2;
    }

    // The first exchange of a fresh handle arms the socket's receive
    // timeout; it is made in both runs, so the difference is the steady state.
    int32_t rc = found->second();
    long late = 0;
    allocation_counts counted;
    {
        counting_scope scope;
        for (long i = 0; i < count && (rc == OLVADI_OK || (short_timeout && rc == OLVADI_ERR_RX_TIMEOUT)); ++i) {
            rc = found->second();
            late += rc == OLVADI_ERR_RX_TIMEOUT;
        }
        counted = scope.counts();
    }
    close_sim_and_handle(&s);
    if (short_timeout && rc == OLVADI_ERR_RX_TIMEOUT)
        rc = OLVADI_OK;
    std::printf("exchanges=%ld allocations=%llu frees=%llu late=%ld\n", count,
                static_cast<unsigned long long>(counted.allocations), static_cast<unsigned long long>(counted.frees),
                late);
    if (rc != OLVADI_OK) {
        std::fprintf(stderr, "%s: %s (%d)\n", kind.c_str(), olvadi_result_text(rc), rc);
        return 1;
    }
    return 0;
}
