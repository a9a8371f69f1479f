// The request encoders over arbitrary item lists and bounds. Like the
// exchanges, the fuzzer calls an encoder again and again on the items still
// left, so that splitting a list over frames is fuzzed too; every frame is
// taken apart again and checked against the items it says it packed.
//
// Item buffers live in heap blocks of exactly their length, so
// AddressSanitizer stops an encoder that reads past one.
//
// Input: flags (bit 0 write, bits 1-2 kind of bound, bit 3 a timestamp
// request first), a raw bound (2 bytes, big-endian), wait_for_reply, the
// starting sequence byte, frames built so far; then records of 11 bytes, each
// one item repeated: length (2, big-endian), id (4), value or content seed
// (4), repeat.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "handle.h"
#include "harness.h"
#include "olvadi.h"
#include "protocol/encode.h"
#include "protocol/frame.h"
#include "transport/datagram.h"

const char *const FUZZ_TARGET_NAME = "encoder";

namespace {

constexpr size_t HEADER_SIZE = 6;
constexpr size_t RECORD_SIZE = 11;
// Bounds on the work of one input, so that the fuzzer keeps its pace: bytes
// of item buffers, and bytes that all items together put on the wire.
constexpr size_t DATA_BUDGET = 256u << 10;
constexpr size_t WIRE_BUDGET = 512u << 10; // room for 65,535 items of length 0
constexpr uint8_t TX_FILL = 0xE7;
constexpr uint32_t WINDOW = 256; // bytes after each frame that must be untouched

uint32_t entry_size(bool write, const olvadi_value &item)
{
    return write ? (6u + item.length + 3u) / 4u * 4u : 8u;
}

// Whether an item fits a frame already `request` bytes long whose reply, for
// a read, is already `reply` bytes long.
bool fits_after(bool write, const olvadi_value &item, uint32_t request, uint32_t reply, uint32_t bound)
{
    if (request + entry_size(write, item) > bound)
        return false;
    return write || reply + item.length <= bound;
}

// What every byte of tx_buffer outside a frame must still hold.
const std::vector<uint8_t> untouched(FRAME_MAX, TX_FILL);

// One handle for the whole run: it is large, and only its buffer and
// sequence fields are used.
olvadi_handle &the_handle()
{
    static auto *handle = new olvadi_handle{};
    return *handle;
}

// Item content that differs from byte to byte and, by where it starts in
// this noise, from item to item.
const std::vector<uint8_t> noise = [] {
    std::vector<uint8_t> bytes(2 * 65536);
    uint32_t x = 0x2545F491;
    for (uint8_t &b : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<uint8_t>(x);
    }
    return bytes;
}();

// Takes the frame apart and checks it against the `packed` items it carries.
// Returns the expected reply length for a read.
uint32_t check_frame(const uint8_t *f, uint16_t frame_length, bool write, uint8_t wait_for_reply,
                     const olvadi_value *items, uint16_t packed, uint32_t bound)
{
    CHECK(frame_length >= FRAME_OVERHEAD && frame_length <= bound);
    CHECK(f[0] == 0xF0 && f[1] == 0x5A);
    CHECK(big_endian(f + 2, 2) == frame_length);
    CHECK(f[4] == 0x83 && f[5] == (write ? 0x11 : 0x12));
    CHECK(f[7] == (write && wait_for_reply == 0 ? 1 : 0));
    CHECK(f[frame_length - 2] == 0xA5 && f[frame_length - 1] == 0x0F);

    uint32_t at = 8;
    uint32_t reply = FRAME_OVERHEAD;
    for (uint16_t i = 0; i < packed; ++i) {
        const olvadi_value &item = items[i];
        const uint32_t size = entry_size(write, item);
        CHECK(at + size + 2 <= frame_length);
        const uint8_t *e = f + at;
        CHECK(big_endian(e, 4) == item.id);
        CHECK(big_endian(e + 4, 2) == item.length);
        if (!write) {
            CHECK(e[6] == 0 && e[7] == 0);
        } else {
            const uint8_t *v = e + 6;
            if (item.length > 4) {
                CHECK(std::memcmp(v, item.data, item.length) == 0);
            } else {
                uint32_t low = item.length == 4 ? item.value : item.value & ((1u << (8 * item.length)) - 1);
                CHECK(big_endian(v, item.length) == low);
            }
            for (uint32_t b = 6u + item.length; b < size; ++b)
                CHECK(e[b] == 0);
        }
        at += size;
        reply += item.length;
    }
    CHECK(at + 2 == frame_length);
    if (!write)
        CHECK(reply <= bound);
    return reply;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size)
{
    if (size < HEADER_SIZE)
        return 0;
    const uint8_t flags = input[0];
    const bool write = (flags & 1) != 0;
    const uint32_t raw_bound = big_endian(input + 1, 2);
    uint32_t bound;
    switch ((flags >> 1) & 3) {
    case 0:
        bound = FRAME_MAX;
        break;
    case 1:
        bound = UDP_IPV4_DATAGRAM_MAX;
        break;
    case 2:
        bound = 18 + raw_bound % (FRAME_MAX - 18 + 1);
        break;
    default:
        bound = 18 + raw_bound % 512;
        break;
    }
    const uint8_t wait_for_reply = input[3];

    olvadi_handle &handle = the_handle();
    handle.sequence = input[4];
    handle.frames_built = static_cast<uint8_t>(input[5] % (SEQUENCE_HISTORY + 2));
    std::memset(handle.tx_buffer, TX_FILL, sizeof handle.tx_buffer);

    // The items, repeated as the records say, up to the most one call takes.
    std::vector<olvadi_value> items;
    std::vector<void *> blocks;
    size_t budget = DATA_BUDGET;
    size_t wire = WIRE_BUDGET;
    for (const uint8_t *r = input + HEADER_SIZE; r + RECORD_SIZE <= input + size && items.size() < 65535;
         r += RECORD_SIZE) {
        olvadi_value item{};
        item.length = static_cast<uint16_t>(big_endian(r, 2));
        const uint32_t id = big_endian(r + 2, 4);
        const uint32_t value = big_endian(r + 6, 4);
        if (item.length > 4 && item.length > budget)
            item.length = static_cast<uint16_t>(item.length % 5);
        if (item.length > 4) {
            void *block = std::malloc(item.length);
            std::memcpy(block, noise.data() + value % 65536, item.length);
            blocks.push_back(block);
            budget -= item.length;
            item.data = block;
        } else {
            item.value = value;
        }
        const size_t copies = r[10] < 0xF0 ? 1u + r[10] : (r[10] - 0xEFu) * 1024u;
        for (size_t k = 0; k < copies && items.size() < 65535 && wire >= 8u + item.length; ++k) {
            item.id = id + static_cast<uint32_t>(k);
            items.push_back(item);
            wire -= 8u + item.length;
        }
    }
    const auto count = static_cast<uint16_t>(items.size());

    if (flags & 8) {
        const uint8_t sequence = handle.sequence;
        uint16_t frame_length = 0;
        build_timestamp_request(&handle, &frame_length);
        const uint8_t want[10] = {0xF0, 0x5A, 0x00, 0x0A, 0x83, 0x05, sequence, 0x00, 0xA5, 0x0F};
        CHECK(frame_length == 10 && std::memcmp(handle.tx_buffer, want, 10) == 0);
        CHECK(handle.sequence == static_cast<uint8_t>(sequence + 1));
        std::memset(handle.tx_buffer, TX_FILL, 10);
    }

    for (uint16_t done = 0; done < count;) {
        const uint8_t sequence = handle.sequence;
        const uint8_t frames_built = handle.frames_built;
        const uint16_t left = static_cast<uint16_t>(count - done);
        const olvadi_value *rest = items.data() + done;
        uint16_t frame_length = 0;
        const uint16_t packed = write ? build_write_request(rest, left, wait_for_reply, &handle, &frame_length, bound)
                                      : build_read_request(rest, left, &handle, &frame_length, bound);
        CHECK(packed <= left);
        const uint32_t reply = check_frame(handle.tx_buffer, frame_length, write, wait_for_reply, rest, packed,
                                           bound);

        // Nothing written past the frame.
        const uint32_t window = std::min<uint32_t>(FRAME_MAX - frame_length, WINDOW);
        CHECK(std::memcmp(handle.tx_buffer + frame_length, untouched.data(), window) == 0);

        // A frame that is built takes one sequence byte; packing none takes none.
        if (packed > 0) {
            CHECK(handle.tx_buffer[6] == sequence);
            CHECK(handle.sequence == static_cast<uint8_t>(sequence + 1));
            CHECK(handle.frames_built == std::min<uint32_t>(frames_built + 1u, SEQUENCE_HISTORY + 1u));
        } else {
            CHECK(handle.sequence == sequence && handle.frames_built == frames_built);
        }

        // The frame ends only where the next item would not fit; an item
        // packs alone exactly when the exchanges' check says it fits.
        if (packed < left)
            CHECK(!fits_after(write, rest[packed], frame_length, reply, bound));
        const bool fits = write ? write_item_fits(rest[0], bound) : read_item_fits(rest[0], bound);
        CHECK(fits == fits_after(write, rest[0], FRAME_OVERHEAD, FRAME_OVERHEAD, bound));
        CHECK(fits == (packed > 0));

        std::memset(handle.tx_buffer, TX_FILL, frame_length);
        // An item that fits no frame is passed over (the exchanges refuse the
        // whole call instead), so that the items after it are fuzzed too.
        done = static_cast<uint16_t>(done + (packed > 0 ? packed : 1));
    }

    // Nothing written anywhere outside the frames.
    CHECK(std::memcmp(handle.tx_buffer, untouched.data(), FRAME_MAX) == 0);

    for (void *block : blocks)
        std::free(block);
    return 0;
}
