// parse_reply over arbitrary datagrams, sequence bytes, awaited commands and
// item lists, checked against a model of its rules written from the frame
// layout alone: the result code, and every byte of every output.
//
// The datagram and each item buffer live in heap blocks of exactly their
// size, so AddressSanitizer stops any read past the datagram or any write
// past an item's `length` bytes.
//
// Input: selector, awaited command (2 bytes, low first; used when the
// selector asks for an arbitrary one), expected sequence, item count, then a
// length per item (one byte, or FF and two bytes big-endian), then the
// datagram.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "harness.h"
#include "olvadi.h"
#include "protocol/decode.h"
#include "protocol/frame.h"

const char *const FUZZ_TARGET_NAME = "parse_reply";

namespace {

constexpr size_t HEADER_SIZE = 5;
constexpr unsigned MAX_ITEMS = 32;
constexpr uint8_t BUFFER_FILL = 0xCC;
constexpr uint32_t VALUE_FILL = 0xC3C3C3C3u;
constexpr uint32_t PAIR_FILL = 0x5A5A5A5Au;

// What an item buffer that is not filled must still hold.
const std::vector<uint8_t> untouched(65535, BUFFER_FILL);

// The result parse_reply must give, and for a values read how many items it
// fills, from the rules of a reply frame.
struct expectation {
    int32_t result;
    unsigned filled; // values read only: items that receive their bytes
};

expectation expect(const uint8_t *d, uint32_t n, uint8_t sequence, uint16_t awaited, const olvadi_value *items,
                   unsigned count)
{
    if (d == nullptr || n == 0)
        return {OLVADI_ERR_ARGUMENT, 0};
    if (n < 10 || d[0] != 0xF0 || d[1] != 0x5A || d[n - 2] != 0xA5 || d[n - 1] != 0x0F)
        return {OLVADI_ERR_FRAME, 0};
    if (d[6] != sequence)
        return {OLVADI_ERR_SEQUENCE, 0};
    if ((d[5] & 0x40) == 0)
        return {OLVADI_ERR_NOT_REPLY, 0};
    if (((d[5] & 0x3F) << 8 | d[4]) != awaited)
        return {OLVADI_ERR_COMMAND, 0};
    uint32_t payload = n - 10;
    if (awaited == CMD_TIMESTAMP_READ)
        return {payload == 8 ? OLVADI_OK : OLVADI_ERR_GENERAL, 0};
    if (awaited != CMD_VALUES_READ)
        return {OLVADI_OK, 0};
    uint64_t offset = 0;
    for (unsigned i = 0; i < count; ++i) {
        if (offset + items[i].length > payload)
            return {OLVADI_ERR_VALUES, i};
        offset += items[i].length;
    }
    return {OLVADI_OK, count};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size)
{
    if (size < HEADER_SIZE)
        return 0;
    const uint8_t selector = input[0];
    const uint16_t arbitrary = static_cast<uint16_t>(input[1] | input[2] << 8);
    const uint8_t sequence = input[3];
    const uint8_t *end = input + size;
    const uint8_t *p = input + HEADER_SIZE;
    uint16_t lengths[MAX_ITEMS];
    unsigned count = 0;
    for (unsigned wanted = input[4] % (MAX_ITEMS + 1); count < wanted && p < end; ++count) {
        if (*p != 0xFF || end - p < 3) {
            lengths[count] = *p++;
        } else {
            lengths[count] = static_cast<uint16_t>(p[1] << 8 | p[2]);
            p += 3;
        }
    }
    const uint8_t *datagram = p;
    const uint32_t length = static_cast<uint32_t>(end - datagram);

    uint16_t awaited;
    switch (selector & 3) {
    case 0:
        awaited = CMD_TIMESTAMP_READ;
        break;
    case 1:
        awaited = CMD_VALUES_WRITE;
        break;
    case 2:
        awaited = CMD_VALUES_READ;
        break;
    default:
        awaited = arbitrary;
        break;
    }
    // Now and then no buffer at all, with whatever length.
    const bool null_buffer = (selector >> 2) == 0x3F;

    uint8_t *buffer = nullptr;
    if (!null_buffer) {
        buffer = static_cast<uint8_t *>(std::malloc(length == 0 ? 1 : length));
        if (length != 0)
            std::memcpy(buffer, datagram, length);
    }

    // The items, each large one with a block of exactly its length,
    // prefilled so that any write shows.
    auto *items = new olvadi_value[count];
    for (unsigned i = 0; i < count; ++i) {
        items[i].id = 0x1000u + i;
        items[i].length = lengths[i];
        if (items[i].length > 4) {
            items[i].data = std::malloc(items[i].length);
            std::memset(items[i].data, BUFFER_FILL, items[i].length);
        } else {
            items[i].value = VALUE_FILL;
        }
    }
    std::vector<olvadi_value> before(items, items + count);
    auto *pair = new uint32_t[2]{PAIR_FILL, PAIR_FILL};

    // What the exchanges hand over for each command; an arbitrary command
    // gets the items too, which it must leave alone.
    void *out = nullptr;
    uint16_t out_count = 0;
    if (awaited == CMD_TIMESTAMP_READ) {
        out = pair;
    } else if (awaited != CMD_VALUES_WRITE) {
        out = items;
        out_count = static_cast<uint16_t>(count);
    }

    const int32_t rc = parse_reply(buffer, length, sequence, awaited, out, out_count);
    const expectation want = expect(buffer, length, sequence, awaited, before.data(),
                                    awaited == CMD_VALUES_READ ? count : 0);
    CHECK(rc == want.result);

    // The pair holds the two words of a good timestamp reply, else its fill.
    if (awaited == CMD_TIMESTAMP_READ && rc == OLVADI_OK) {
        CHECK(pair[0] == big_endian(buffer + 8, 4));
        CHECK(pair[1] == big_endian(buffer + 12, 4));
    } else {
        CHECK(pair[0] == PAIR_FILL && pair[1] == PAIR_FILL);
    }

    // Filled items hold their bytes of the payload in order; the others, and
    // every item on any other outcome, are as they were.
    uint32_t offset = 8;
    for (unsigned i = 0; i < count; ++i) {
        const olvadi_value &item = items[i];
        CHECK(item.id == before[i].id && item.length == before[i].length);
        const bool filled = awaited == CMD_VALUES_READ && i < want.filled;
        if (item.length > 4) {
            CHECK(item.data == before[i].data);
            const auto *bytes = static_cast<const uint8_t *>(item.data);
            if (filled) {
                CHECK(std::memcmp(bytes, buffer + offset, item.length) == 0);
            } else {
                CHECK(std::memcmp(bytes, untouched.data(), item.length) == 0);
            }
        } else if (filled) {
            CHECK(item.value == big_endian(buffer + offset, item.length));
        } else {
            CHECK(item.value == VALUE_FILL);
        }
        if (filled)
            offset += item.length;
    }

    for (unsigned i = 0; i < count; ++i) {
        if (items[i].length > 4)
            std::free(items[i].data);
    }
    delete[] items;
    delete[] pair;
    std::free(buffer);
    return 0;
}
