// The library's value exchanges against the simulator on loopback, beside a
// hand-written client of the same request bytes with the same simulator: per
// frame one sendto, one recvfrom, a check that the reply comes from the
// device and has the expected length, and the values copied out into the
// caller's items with a plain loop, as a hand-written poller would. The
// cases: reads of 3 small items, of 65 x 1,000 bytes, of 8,187 one-byte
// items (one full datagram) and of 10,000 (two frames), and a write of
// 8,187 one-byte items with its acknowledgement. The ways of making the
// exchange run in alternating blocks in one process, so that all see the
// same machine; the median time per exchange of each, and their ratio, are
// printed.
//
//   round_trip [EXCHANGES [DATA_DIR [CASE...]]]
//
// EXCHANGES of each kind for the small cases (default 20000), a quarter of
// that for those of thousands of items. With DATA_DIR (not "-"), the
// distribution of each case's times goes to DATA_DIR/round_trip_CASE.dat, for
// the charts of scripts/bench. CASE names limit the run to those cases.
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

// Memory at a chosen offset into a 4 KiB page, for the caller's buffers of
// long values.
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

// One request frame of the hand-written client, built once, and what its
// reply brings: its length, and for a read the items it fills.
struct raw_frame {
    std::vector<uint8_t> request;
    size_t reply_length;
    size_t first_item;
    size_t items;
};

// The hand-written client: its own socket on 127.0.0.1, any port. It
// receives into the buffer it is given: the handle's own receive buffer, so
// that it and the library take the replies into the same memory. Where
// buffers sit (their offsets into pages, and which physical pages they got)
// changed the time of copying into them by up to 8 % either way, more than
// what is measured here.
struct raw_client {
    int fd = -1;
    sockaddr_in device{};
    uint8_t *rx;

    explicit raw_client(uint8_t *receive_into) : rx(receive_into) {}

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

    // Every frame in turn; the values of a read reply go to its items. Not
    // inlined, so that the client and the control run the very same machine
    // code: two inlined copies of the decoding loop came out 5 % apart in
    // time, by where each happened to be placed.
    __attribute__((noinline)) bool exchange(const std::vector<raw_frame> &frames, olvadi_value *items)
    {
        for (const raw_frame &f : frames) {
            if (!exchange_one(f, items + f.first_item))
                return false;
        }
        return true;
    }

    bool exchange_one(const raw_frame &f, olvadi_value *items)
    {
        if (sendto(fd, f.request.data(), f.request.size(), 0, reinterpret_cast<const sockaddr *>(&device),
                   sizeof device) != static_cast<ssize_t>(f.request.size()))
            return false;
        sockaddr_in from{};
        socklen_t from_length = sizeof from;
        ssize_t n = recvfrom(fd, rx, FRAME_MAX, 0, reinterpret_cast<sockaddr *>(&from), &from_length);
        if (n != static_cast<ssize_t>(f.reply_length) || from.sin_port != device.sin_port ||
            from.sin_addr.s_addr != device.sin_addr.s_addr)
            return false;
        const uint8_t *p = rx + 8;
        for (size_t i = 0; i < f.items; ++i) {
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

double percentile(const std::vector<double> &sorted, double q)
{
    return sorted[static_cast<size_t>(q * static_cast<double>(sorted.size() - 1))];
}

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

void clear_values(workload *w)
{
    for (olvadi_value &item : w->items) {
        if (item.length > 4)
            std::memset(item.data, 0, item.length);
        else
            item.value = 0;
    }
}

struct round_trip_case {
    workload items;
    bool write; // a write with acknowledgement, else a read
    int block;  // exchanges per turn
    int share;  // this case makes EXCHANGES / share of each kind
};

// The frames the library sends for the case, built by its own encoders with
// the datagram's bound, and the replies the device gives them.
std::vector<raw_frame> frames_of(const round_trip_case &c)
{
    auto *scratch = static_cast<olvadi_handle *>(std::calloc(1, sizeof(olvadi_handle)));
    std::vector<raw_frame> frames;
    const auto count = static_cast<uint16_t>(c.items.items.size());
    for (uint16_t done = 0; done < count;) {
        const olvadi_value *rest = c.items.items.data() + done;
        const auto left = static_cast<uint16_t>(count - done);
        uint16_t length = 0;
        uint16_t packed = c.write ? build_write_request(rest, left, 1, scratch, &length, UDP_IPV4_DATAGRAM_MAX)
                                  : build_read_request(rest, left, scratch, &length, UDP_IPV4_DATAGRAM_MAX);
        if (packed == 0)
            break;
        raw_frame f{std::vector<uint8_t>(scratch->tx_buffer, scratch->tx_buffer + length), FRAME_OVERHEAD, done, 0};
        if (!c.write) {
            f.items = packed;
            for (uint16_t i = 0; i < packed; ++i)
                f.reply_length += rest[i].length;
        }
        frames.push_back(std::move(f));
        done = static_cast<uint16_t>(done + packed);
    }
    std::free(scratch);
    return frames;
}

struct result {
    std::vector<double> library, raw, control; // sorted times, us
    size_t frames;
    bool ok;
};

result measure(sim_and_handle &s, raw_client &raw, raw_client &control, const round_trip_case &c, int exchanges)
{
    const workload &expected = c.items;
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

    // All three decode into the same items (and long values into the same
    // buffers), for the same reason they receive into the same buffer.
    item_copy out(expected);
    olvadi_value *items = out.items.items.data();
    const auto count = static_cast<uint16_t>(expected.items.size());
    const std::vector<raw_frame> frames = frames_of(c);

    std::function<bool()> library;
    if (c.write)
        library = [&] { return olvadi_values_set(s.handle, expected.items.data(), count, 1) == OLVADI_OK; };
    else
        library = [&] { return olvadi_values_get(s.handle, items, count) == OLVADI_OK; };
    arm arms[3] = {
        {library, {}},
        {[&] { return raw.exchange(frames, items); }, {}},
        // A second raw client, measured like the first: how far apart two
        // identical ways come out here, the resolution of the comparison.
        {[&] { return control.exchange(frames, items); }, {}},
    };
    const int rounds = std::max(1, exchanges / c.block);
    for (arm &a : arms)
        a.us.reserve(static_cast<size_t>(rounds * c.block));

    // Each way once on its own: a read must bring the device's values (a
    // write leaves nothing to compare on this side). Then go round in short
    // blocks, each round in another of the six orders, so that all three see
    // the same changes in the machine's load and none is always first.
    bool ok = true;
    for (arm &a : arms) {
        clear_values(&out.items);
        ok = ok && a.run(c.block, false) && (c.write || out.items.same_values(expected));
    }
    static const int orders[6][3] = {{0, 1, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}, {1, 0, 2}, {0, 2, 1}};
    for (int r = 0; r < rounds && ok; ++r)
        for (int k = 0; k < 3 && ok; ++k)
            ok = arms[orders[r % 6][k]].run(c.block, true);
    ok = ok && (c.write || out.items.same_values(expected));
    if (!ok)
        return result{};
    for (arm &a : arms)
        std::sort(a.us.begin(), a.us.end());
    return result{std::move(arms[0].us), std::move(arms[1].us), std::move(arms[2].us), frames.size(), true};
}

// The distribution of the times, as 1,001 quantiles of each way: fraction,
// raw, library, control (us), for a chart of the three against each other.
bool write_distribution(const std::string &path, const result &r)
{
    FILE *f = std::fopen(path.c_str(), "w");
    if (f == nullptr)
        return false;
    std::fprintf(f, "# fraction raw_us library_us control_us\n");
    for (int i = 0; i <= 1000; ++i) {
        double q = i / 1000.0;
        std::fprintf(f, "%.3f %.3f %.3f %.3f\n", q, percentile(r.raw, q), percentile(r.library, q),
                     percentile(r.control, q));
    }
    return std::fclose(f) == 0;
}

} // namespace

int main(int argc, char **argv)
{
    const int exchanges = argc > 1 ? std::atoi(argv[1]) : 20000;
    const std::string data_dir = argc > 2 && std::strcmp(argv[2], "-") != 0 ? argv[2] : "";
    std::vector<std::string> only(argv + std::min(argc, 3), argv + argc);

    std::string error;
    sim_and_handle s = open_sim_and_handle(sim_options{}, 1000, &error);
    if (s.handle == nullptr) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    raw_client raw(s.handle->rx_buffer);
    raw_client control(s.handle->rx_buffer);
    if (!raw.open(sim_address(s.device), sim_port(s.device)) ||
        !control.open(sim_address(s.device), sim_port(s.device))) {
        std::perror("raw client socket");
        close_sim_and_handle(&s);
        return 1;
    }

    workload many_writes = one_byte_items(UDP_READ_ITEMS_MAX);
    many_writes.name += "_write";
    round_trip_case cases[] = {
        {small_items(), false, 10, 1},
        {kilobyte_items(KILOBYTE_READ_ITEMS_MAX), false, 5, 1},
        {one_byte_items(UDP_READ_ITEMS_MAX), false, 2, 4},
        {one_byte_items(10000), false, 2, 4},
        {many_writes, true, 2, 4},
    };

    std::printf(
        "round trip against the simulator on loopback: olvadi_values_get and olvadi_values_set (acknowledged)\n"
        "beside a hand-written sendto/recvfrom client of the same frames\n");
    std::printf("(%d exchanges of each per small case, %d per case of thousands of items, in alternating blocks;\n"
                " times per call; the control is a second hand-written client measured the same way, so its\n"
                " ratio shows what the comparison resolves)\n",
                exchanges, exchanges / 4);
    std::printf("%-12s %6s %10s %14s %10s %14s %8s %8s\n", "case", "frames", "raw p50 us", "library p50 us",
                "raw p90 us", "library p90 us", "ratio", "control");
    int status = 0;
    for (round_trip_case &c : cases) {
        if (!only.empty() && std::find(only.begin(), only.end(), c.items.name) == only.end())
            continue;
        result r = measure(s, raw, control, c, std::max(exchanges / c.share, 1));
        if (!r.ok) {
            std::printf("%-12s failed: an exchange did not complete or read wrong values\n", c.items.name.c_str());
            status = 1;
            continue;
        }
        const double raw50 = percentile(r.raw, 0.5);
        const double lib50 = percentile(r.library, 0.5);
        std::printf("%-12s %6zu %10.2f %14.2f %10.2f %14.2f %8.3f %8.3f\n", c.items.name.c_str(), r.frames, raw50,
                    lib50, percentile(r.raw, 0.9), percentile(r.library, 0.9), lib50 / raw50,
                    percentile(r.control, 0.5) / raw50);
        std::fflush(stdout);
        if (!data_dir.empty() && !write_distribution(data_dir + "/round_trip_" + c.items.name + ".dat", r)) {
            std::perror(("round trip data in " + data_dir).c_str());
            status = 1;
        }
    }
    close_sim_and_handle(&s);
    return status;
}
