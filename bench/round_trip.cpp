// olvadi_values_get against the simulator on loopback, beside a hand-written
// exchange of the same request bytes with the same simulator: one sendto, one
// recvfrom, a check that the reply comes from the device and has the expected
// length, and the values copied out into the caller's items. The two run in
// alternating blocks in one process, so that both see the same machine; the
// median time per exchange of each, and their ratio, are printed.
//
//   round_trip [EXCHANGES]   (of each kind per case; default 20000)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "handle.h"
#include "protocol/encode.h"
#include "sim_handle.h"
#include "workloads.h"

namespace {

using clock_type = std::chrono::steady_clock;

// Memory at a chosen offset into a 4 KiB page. Where buffers sit within
// their pages changes how fast 65 KB is copied between them by several per
// cent (loads and stores whose addresses agree in their low 12 bits hold each
// other up), so every way of making the exchange gets its buffers at the same
// offsets, and only the code differs.
struct page_block {
    page_block(size_t size, size_t offset)
        : base(static_cast<uint8_t *>(std::aligned_alloc(4096, (size + offset + 4095) / 4096 * 4096))),
          bytes(base + offset)
    {
    }
    ~page_block() { std::free(base); }
    page_block(const page_block &) = delete;
    page_block &operator=(const page_block &) = delete;
    uint8_t *base;
    uint8_t *bytes;
};

// The expected items with zeroed values and their buffers one after another
// in a block of their own, as a caller's array of values might be.
struct item_copy {
    explicit item_copy(const workload &expected) : block(total_length(expected) + 1, 0), items(expected.copy())
    {
        size_t at = 0;
        for (olvadi_value &item : items.items) {
            if (item.length > 4) {
                item.data = block.bytes + at;
                at += item.length;
            }
        }
        items.buffers.clear();
    }
    static size_t total_length(const workload &w)
    {
        size_t n = 0;
        for (const olvadi_value &item : w.items)
            n += item.length > 4 ? item.length : 0;
        return n;
    }
    page_block block;
    workload items;
};

// The hand-written client: its own socket on 127.0.0.1, any port, and its
// receive buffer at the same offset into its page as the handle's.
struct raw_client {
    int fd = -1;
    sockaddr_in device{};
    page_block rx;

    explicit raw_client(size_t rx_offset) : rx(FRAME_MAX, rx_offset) {}

    bool open(uint32_t address, uint16_t port)
    {
        fd = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(0x7F000001);
        device.sin_family = AF_INET;
        device.sin_port = htons(port);
        device.sin_addr.s_addr = htonl(address);
        timeval tv{1, 0};
        return fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) == 0 &&
               setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
    }
    ~raw_client()
    {
        if (fd >= 0)
            close(fd);
    }

    bool exchange(const std::vector<uint8_t> &request, size_t reply_length, olvadi_value *items, size_t count)
    {
        if (sendto(fd, request.data(), request.size(), 0, reinterpret_cast<const sockaddr *>(&device),
                   sizeof device) != static_cast<ssize_t>(request.size()))
            return false;
        sockaddr_in from{};
        socklen_t from_length = sizeof from;
        ssize_t n = recvfrom(fd, rx.bytes, FRAME_MAX, 0, reinterpret_cast<sockaddr *>(&from), &from_length);
        if (n != static_cast<ssize_t>(reply_length) || from.sin_port != device.sin_port ||
            from.sin_addr.s_addr != device.sin_addr.s_addr)
            return false;
        const uint8_t *p = rx.bytes + 8;
        for (size_t i = 0; i < count; ++i) {
            olvadi_value &item = items[i];
            if (item.length > 4) {
                std::memcpy(item.data, p, item.length);
            } else {
                uint32_t v = 0;
                for (uint16_t b = 0; b < item.length; ++b)
                    v = (v << 8) | p[b];
                item.value = v;
            }
            p += item.length;
        }
        return true;
    }
};

double percentile(std::vector<double> v, double q)
{
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))];
}

struct result {
    double library_p50_us;
    double raw_p50_us;
    double control_p50_us;
    double library_p90_us;
    double raw_p90_us;
    bool ok;
};

// One way of making the exchange, and the time each one took.
struct arm {
    std::function<bool()> exchange;
    std::vector<double> us;

    bool run(int block, bool keep)
    {
        for (int i = 0; i < block; ++i) {
            auto t0 = clock_type::now();
            bool ok = exchange();
            auto t1 = clock_type::now();
            if (!ok)
                return false;
            if (keep)
                us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        }
        return true;
    }
};

result measure(sim_and_handle &s, raw_client &raw, raw_client &control, const workload &expected, int exchanges,
               int block)
{
    // The device holds the values the items expect to read.
    for (const olvadi_value &item : expected.items) {
        std::vector<uint8_t> bytes;
        if (item.length > 4) {
            const auto *d = static_cast<const uint8_t *>(item.data);
            bytes.assign(d, d + item.length);
        } else {
            for (int i = item.length - 1; i >= 0; --i)
                bytes.push_back(static_cast<uint8_t>(item.value >> (8 * i)));
        }
        sim_value_set(s.device, item.id, bytes);
    }

    item_copy lib_copy(expected), raw_copy(expected), control_copy(expected);
    workload &lib_items = lib_copy.items;
    workload &raw_items = raw_copy.items;
    workload &control_items = control_copy.items;
    const auto count = static_cast<uint16_t>(expected.items.size());

    // The same request the library sends, built by its own encoder.
    auto *scratch = static_cast<olvadi_handle *>(std::calloc(1, sizeof(olvadi_handle)));
    uint16_t length = 0;
    build_read_request(expected.items.data(), count, scratch, &length, UDP_IPV4_DATAGRAM_MAX);
    std::vector<uint8_t> request(scratch->tx_buffer, scratch->tx_buffer + length);
    std::free(scratch);
    const size_t reply_length = read_reply(0, expected).size();

    arm arms[3] = {
        {[&] { return olvadi_values_get(s.handle, lib_items.items.data(), count) == OLVADI_OK; }, {}},
        {[&] { return raw.exchange(request, reply_length, raw_items.items.data(), count); }, {}},
        // A second raw client, measured like the first: how far apart two
        // identical ways come out here, the resolution of the comparison.
        {[&] { return control.exchange(request, reply_length, control_items.items.data(), count); }, {}},
    };
    const int rounds = exchanges / block;
    for (arm &a : arms)
        a.us.reserve(static_cast<size_t>(rounds * block));

    // Warm up, then go round in short blocks, each round in another of the
    // six orders, so that all three see the same changes in the machine's load
    // and none is always first.
    static const int orders[6][3] = {{0, 1, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}, {1, 0, 2}, {0, 2, 1}};
    bool ok = arms[0].run(block, false) && arms[1].run(block, false) && arms[2].run(block, false);
    for (int r = 0; r < rounds && ok; ++r)
        for (int k = 0; k < 3 && ok; ++k)
            ok = arms[orders[r % 6][k]].run(block, true);
    ok = ok && lib_items.same_values(expected) && raw_items.same_values(expected) &&
         control_items.same_values(expected);
    if (!ok)
        return result{};
    return result{percentile(arms[0].us, 0.5), percentile(arms[1].us, 0.5), percentile(arms[2].us, 0.5),
                  percentile(arms[0].us, 0.9), percentile(arms[1].us, 0.9), true};
}

} // namespace

int main(int argc, char **argv)
{
    const int exchanges = argc > 1 ? std::atoi(argv[1]) : 20000;
    std::string error;
    sim_and_handle s = open_sim_and_handle(sim_options{}, 1000, &error);
    if (s.handle == nullptr) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    const size_t rx_offset = reinterpret_cast<uintptr_t>(s.handle->rx_buffer) % 4096;
    raw_client raw(rx_offset);
    raw_client control(rx_offset);
    if (!raw.open(sim_address(s.device), sim_port(s.device)) ||
        !control.open(sim_address(s.device), sim_port(s.device))) {
        std::perror("raw client socket");
        close_sim_and_handle(&s);
        return 1;
    }

    struct round_trip_case {
        workload items;
        int block;
    };
    round_trip_case cases[] = {{small_items(), 10}, {kilobyte_items(KILOBYTE_READ_ITEMS_MAX), 5}};

    std::printf("round trip against the simulator on loopback: olvadi_values_get beside a raw sendto/recvfrom\n");
    std::printf("(%d exchanges of each per case, in alternating blocks; times per exchange; the control is a\n"
                " second raw client measured the same way, so its ratio shows what the comparison resolves)\n",
                exchanges);
    std::printf("%-10s %10s %14s %10s %14s %8s %8s\n", "case", "raw p50 us", "library p50 us", "raw p90 us",
                "library p90 us", "ratio", "control");
    int status = 0;
    for (round_trip_case &c : cases) {
        result r = measure(s, raw, control, c.items, exchanges, c.block);
        if (!r.ok) {
            std::printf("%-10s failed: an exchange did not complete or read wrong values\n", c.items.name.c_str());
            status = 1;
            continue;
        }
        std::printf("%-10s %10.2f %14.2f %10.2f %14.2f %8.3f %8.3f\n", c.items.name.c_str(), r.raw_p50_us,
                    r.library_p50_us, r.raw_p90_us, r.library_p90_us, r.library_p50_us / r.raw_p50_us,
                    r.control_p50_us / r.raw_p50_us);
    }
    close_sim_and_handle(&s);
    return status;
}
