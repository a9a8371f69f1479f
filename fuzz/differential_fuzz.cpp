// The library's encoders and reply decoder against the simulator's own
// request decoder and reply builder, which read the frame layout with code of
// their own. A random request goes out through build_*_request, the
// simulator's answer_request carries it out over a random value store, and
// parse_reply takes the answer apart: every value must be what the store
// holds, fitted to the length asked, whatever the lengths, counts and bounds.
// A frame the simulator refuses must be one the library never sends over UDP.
//
// Requests and replies travel in heap blocks of exactly their length, so
// AddressSanitizer stops either side reading past the other's datagram.
//
// Input: flags (bits 0-1 the operation: timestamp, read, write with a reply
// then read back, write without one then read back; bits 2-3 the kind of
// bound), a raw bound (2 bytes, big-endian), the first sequence byte, the
// uptime (4 bytes of seconds, 3 of microseconds), the number of stored
// values; then a record of 4 bytes per stored value: id key, length (2),
// content seed; then records of 5 bytes, each one item repeated: id key,
// length (2), content seed, repeat.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "handle.h"
#include "harness.h"
#include "olvadi.h"
#include "protocol/decode.h"
#include "protocol/encode.h"
#include "protocol/frame.h"
#include "transport/datagram.h"
#include "request.h"
#include "value_store.h"

const char *const FUZZ_TARGET_NAME = "differential";

namespace {

constexpr size_t HEADER_SIZE = 12;
constexpr size_t STORE_RECORD_SIZE = 4;
constexpr size_t ITEM_RECORD_SIZE = 5;
// Bounds on the work of one input, so that the fuzzer keeps its pace: bytes
// of stored values and of item buffers, and items in one call (enough for
// 10,000 and for a read split over two frames by its 8-byte entries).
constexpr size_t DATA_BUDGET = 256u << 10;
constexpr size_t ITEM_BUDGET = 12000;
constexpr uint8_t READ_FILL = 0xCC;

using bytes = std::vector<uint8_t>;
using model = std::unordered_map<uint32_t, bytes>;

// Content that differs from byte to byte and, by where it starts, from seed
// to seed.
const bytes noise = [] {
    bytes b(2 * 65536 + 256 * 257);
    uint32_t x = 0x9E3779B9;
    for (uint8_t &c : b) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<uint8_t>(x);
    }
    return b;
}();

const uint8_t *content(uint8_t seed)
{
    return noise.data() + seed * 257u;
}

// Keys below 0xF0 name a few dozen ids that items and stored values share, so
// that reads meet stored values, shorter and longer ones; the rest reach the
// top of the id space.
uint32_t id_of(uint8_t key)
{
    return key < 0xF0 ? 0x00010000u + key % 48u : 0xFFFFFF00u | key;
}

// The rule of a read, written from the device's description: the stored bytes
// fitted to the right, a longer value losing its leading bytes, a shorter one
// zero-padded in front, an unknown id all zeros.
bytes fitted(const model &store, uint32_t id, uint32_t length)
{
    bytes out(length, 0);
    auto it = store.find(id);
    if (it == store.end())
        return out;
    const bytes &have = it->second;
    if (length == 0) {
        return out;
    } else if (have.size() >= length) {
        std::memcpy(out.data(), have.data() + (have.size() - length), length);
    } else if (!have.empty()) {
        std::memcpy(out.data() + (length - have.size()), have.data(), have.size());
    }
    return out;
}

// The bytes an item puts on the wire: the low `length` bytes of its value,
// most significant first, or its buffer.
bytes wire_bytes(const olvadi_value &item)
{
    if (item.length > 4) {
        const auto *p = static_cast<const uint8_t *>(item.data);
        return bytes(p, p + item.length);
    }
    bytes out(item.length);
    for (unsigned i = 0; i < item.length; ++i)
        out[i] = static_cast<uint8_t>(item.value >> (8 * (item.length - 1 - i)));
    return out;
}

uint8_t *copy_exact(const uint8_t *from, uint32_t length)
{
    auto *block = static_cast<uint8_t *>(std::malloc(length == 0 ? 1 : length));
    std::memcpy(block, from, length);
    return block;
}

// One handle for the whole run: it is large, and only its buffer and
// sequence fields are used.
olvadi_handle &the_handle()
{
    static auto *handle = new olvadi_handle{};
    return *handle;
}

uint8_t *reply_buffer()
{
    static auto *buffer = new uint8_t[REPLY_CAPACITY];
    return buffer;
}

struct answer {
    request_outcome outcome;
    uint8_t *reply; // exactly outcome.reply_length bytes, or null; freed by the caller
};

// The frame the handle just built, as the simulator receives and answers it.
answer ask_device(value_store *store, uint64_t uptime_us, uint16_t frame_length)
{
    olvadi_handle &handle = the_handle();
    uint8_t *request = copy_exact(handle.tx_buffer, frame_length);
    answer a{answer_request(store, uptime_us, request, frame_length, reply_buffer()), nullptr};
    std::free(request);
    if (a.outcome.reply) {
        CHECK(a.outcome.reply_length >= FRAME_OVERHEAD && a.outcome.reply_length <= REPLY_CAPACITY);
        a.reply = copy_exact(reply_buffer(), a.outcome.reply_length);
    }
    return a;
}

// Whether the library takes the call at all: it refuses, before sending
// anything, a list with an item that no frame of `bound` bytes can carry.
template <bool (*fits)(const olvadi_value &, uint32_t)>
bool usable(const std::vector<olvadi_value> &items, uint32_t bound)
{
    for (const olvadi_value &item : items)
        if (!fits(item, bound))
            return false;
    return true;
}

// A refusal the library can meet: a read whose reply is too large for one UDP
// datagram, built under a bound only a transport other than UDP uses.
void check_refusal(const request_outcome &outcome, uint32_t bound)
{
    CHECK(outcome.dropped);
    CHECK(outcome.reason == DROP_REPLY_TOO_LARGE);
    CHECK(bound > UDP_IPV4_DATAGRAM_MAX);
}

void read_back(value_store *store, const model &expected, const std::vector<olvadi_value> &wanted, uint32_t bound,
               uint64_t uptime_us)
{
    if (!usable<read_item_fits>(wanted, bound))
        return;
    // The items to fill: buffers of exactly their length, prefilled.
    std::vector<olvadi_value> items = wanted;
    for (olvadi_value &item : items) {
        if (item.length > 4) {
            item.data = std::malloc(item.length);
            std::memset(item.data, READ_FILL, item.length);
        } else {
            item.value = 0xC3C3C3C3u;
        }
    }
    olvadi_handle &handle = the_handle();
    const auto count = static_cast<uint16_t>(items.size());
    for (uint16_t done = 0; done < count;) {
        const auto left = static_cast<uint16_t>(count - done);
        uint16_t frame_length = 0;
        const uint16_t packed = build_read_request(items.data() + done, left, &handle, &frame_length, bound);
        CHECK(packed > 0 && packed <= left);
        const uint8_t sequence = handle.tx_buffer[6];
        answer a = ask_device(store, uptime_us, frame_length);
        if (a.outcome.dropped) {
            check_refusal(a.outcome, bound);
            break;
        }
        CHECK(a.outcome.reply && a.outcome.command == CMD_VALUES_READ);
        CHECK(parse_reply(a.reply, a.outcome.reply_length, sequence, CMD_VALUES_READ, items.data() + done, packed) ==
              OLVADI_OK);
        std::free(a.reply);
        for (uint16_t i = done; i < done + packed; ++i) {
            const olvadi_value &item = items[i];
            CHECK(item.id == wanted[i].id && item.length == wanted[i].length);
            const bytes want = fitted(expected, item.id, item.length);
            if (item.length > 4) {
                CHECK(std::memcmp(item.data, want.data(), item.length) == 0);
            } else {
                CHECK(item.value == big_endian(want.data(), item.length));
            }
        }
        done = static_cast<uint16_t>(done + packed);
    }
    for (olvadi_value &item : items)
        if (item.length > 4)
            std::free(item.data);
}

void write_all(value_store *store, model *expected, const std::vector<olvadi_value> &items, uint8_t wait_for_reply,
               uint32_t bound, uint64_t uptime_us)
{
    if (!usable<write_item_fits>(items, bound))
        return;
    olvadi_handle &handle = the_handle();
    const auto count = static_cast<uint16_t>(items.size());
    for (uint16_t done = 0; done < count;) {
        const auto left = static_cast<uint16_t>(count - done);
        uint16_t frame_length = 0;
        const uint16_t packed = build_write_request(items.data() + done, left, wait_for_reply, &handle, &frame_length,
                                                    bound);
        CHECK(packed > 0 && packed <= left);
        const uint8_t sequence = handle.tx_buffer[6];
        answer a = ask_device(store, uptime_us, frame_length);
        CHECK(!a.outcome.dropped);
        CHECK(a.outcome.command == CMD_VALUES_WRITE && a.outcome.entries_stored == packed);
        CHECK(a.outcome.reply == (wait_for_reply != 0));
        if (a.reply != nullptr) {
            CHECK(parse_reply(a.reply, a.outcome.reply_length, sequence, CMD_VALUES_WRITE, nullptr, 0) == OLVADI_OK);
            std::free(a.reply);
        }
        for (uint16_t i = done; i < done + packed; ++i)
            (*expected)[items[i].id] = wire_bytes(items[i]);
        done = static_cast<uint16_t>(done + packed);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size)
{
    if (size < HEADER_SIZE)
        return 0;
    const uint8_t flags = input[0];
    const uint32_t raw_bound = big_endian(input + 1, 2);
    uint32_t bound;
    switch ((flags >> 2) & 3) {
    case 0:
        bound = UDP_IPV4_DATAGRAM_MAX;
        break;
    case 1:
        bound = FRAME_MAX;
        break;
    case 2:
        bound = 18 + raw_bound % (UDP_IPV4_DATAGRAM_MAX - 18 + 1);
        break;
    default:
        bound = 18 + raw_bound % 512;
        break;
    }
    olvadi_handle &handle = the_handle();
    handle.sequence = input[3];
    const uint32_t seconds = big_endian(input + 4, 4);
    const uint32_t micros = big_endian(input + 8, 3) % 1000000;
    const uint64_t uptime_us = seconds * 1000000ull + micros;

    const uint8_t *end = input + size;
    const uint8_t *p = input + HEADER_SIZE;

    value_store store;
    model expected;
    size_t budget = DATA_BUDGET;
    for (unsigned n = input[11]; n > 0 && end - p >= static_cast<ptrdiff_t>(STORE_RECORD_SIZE);
         --n, p += STORE_RECORD_SIZE) {
        const uint32_t id = id_of(p[0]);
        uint32_t length = big_endian(p + 1, 2);
        if (length > budget)
            length %= 5;
        budget -= length;
        const bytes value(content(p[3]), content(p[3]) + length);
        store.values[id] = value;
        expected[id] = value;
    }

    if ((flags & 3) == 0) {
        uint16_t frame_length = 0;
        build_timestamp_request(&handle, &frame_length);
        const uint8_t sequence = handle.tx_buffer[6];
        answer a = ask_device(&store, uptime_us, frame_length);
        CHECK(!a.outcome.dropped && a.reply != nullptr && a.outcome.command == CMD_TIMESTAMP_READ);
        uint32_t pair[2] = {0, 0};
        CHECK(parse_reply(a.reply, a.outcome.reply_length, sequence, CMD_TIMESTAMP_READ, pair, 0) == OLVADI_OK);
        CHECK(pair[0] == seconds && pair[1] == micros);
        std::free(a.reply);
        return 0;
    }

    // The items, repeated as the records say, up to the most one call takes.
    std::vector<olvadi_value> items;
    budget = DATA_BUDGET;
    for (; end - p >= static_cast<ptrdiff_t>(ITEM_RECORD_SIZE) && items.size() < ITEM_BUDGET; p += ITEM_RECORD_SIZE) {
        olvadi_value item{};
        item.id = id_of(p[0]);
        item.length = static_cast<uint16_t>(big_endian(p + 1, 2));
        if (item.length > 4 && item.length > budget)
            item.length = static_cast<uint16_t>(item.length % 5);
        if (item.length > 4) {
            item.data = const_cast<uint8_t *>(content(p[3])); // written only, never filled
        } else {
            item.value = big_endian(content(p[3]), 4);
        }
        const size_t copies = p[4] < 0xF0 ? 1u + p[4] : (p[4] - 0xEFu) * 1024u;
        for (size_t k = 0; k < copies && items.size() < ITEM_BUDGET && (item.length <= 4 || item.length <= budget);
             ++k) {
            items.push_back(item);
            if (item.length > 4)
                budget -= item.length;
        }
    }

    if ((flags & 3) != 1)
        write_all(&store, &expected, items, (flags & 3) == 2 ? 1 : 0, bound, uptime_us);
    read_back(&store, expected, items, bound, uptime_us);
    return 0;
}
