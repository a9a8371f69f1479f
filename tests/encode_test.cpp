// The request encoders, byte for byte, and how they split long item lists.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "handle.h"
#include "protocol/encode.h"
#include "transport/datagram.h"
#include "support/frames.h"
#include "support/items.h"

namespace {

// Builds request frames in a handle's `tx_buffer` and compares them with the expected bytes. The
// read and write encoders pack items from the front of the list until the next one would break the
// bound, and return how many they took, so a caller can go on from there with another frame. The
// frame length comes back through a pointer. The handle also holds the sequence byte, which goes
// into the frame and then moves on, so tests either set it first or rely on a new handle starting
// at 0.
struct Encoders : ::testing::Test {
    std::unique_ptr<olvadi_handle> handle = std::make_unique<olvadi_handle>();

    // Copies the frame out, because the next encoder call on this handle writes over `tx_buffer`.
    bytes frame(uint16_t length) const { return bytes(handle->tx_buffer, handle->tx_buffer + length); }
};

// The items share one buffer. That is enough for the row that uses it, 100 reads of 1000 bytes,
// since a read request carries ids and lengths but no data.
std::vector<olvadi_value> items_of_length(size_t n, uint16_t length, void *data = nullptr)
{
    std::vector<olvadi_value> v(n, item(0, length));
    for (size_t i = 0; i < n; ++i) {
        v[i].id = static_cast<uint32_t>(i);
        if (length > 4)
            v[i].data = data;
    }
    return v;
}

} // namespace

TEST_F(Encoders, TimestampRequestTakesTheSequenceAndWraps)
{
    // The highest value of the byte: the frame must carry 0xFF itself, and the step to 0 comes
    // afterwards.
    handle->sequence = 0xFF;
    uint16_t length = 0;
    build_timestamp_request(handle.get(), &length);
    EXPECT_EQ(frame(length), (bytes{0xF0, 0x5A, 0x00, 0x0A, 0x83, 0x05, 0xFF, 0x00, 0xA5, 0x0F}));
    EXPECT_EQ(handle->sequence, 0);
}

// An entry takes 8 bytes: a 4-byte id and a 2-byte length, both most significant byte first, then
// two zeros. Three entries with 8 bytes before them and 2 after make 34, the 0x22 in the length
// field.
TEST_F(Encoders, ReadRequestOfThreeItems)
{
    handle->sequence = 5;
    olvadi_value items[] = {item(0x01020304, 2), item(0xA0B0C0D0, 6), item(7, 0)};
    uint8_t buffer[6];
    items[1].data = buffer;
    uint16_t length = 0;
    EXPECT_EQ(build_read_request(items, 3, handle.get(), &length), 3);
    EXPECT_EQ(frame(length), (bytes{0xF0, 0x5A, 0x00, 0x22, 0x83, 0x12, 0x05, 0x00, 0x01, 0x02, 0x03, 0x04,
                                    0x00, 0x02, 0x00, 0x00, 0xA0, 0xB0, 0xC0, 0xD0, 0x00, 0x06, 0x00, 0x00,
                                    0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x00, 0xA5, 0x0F}));
    EXPECT_EQ(handle->sequence, 6);
}

TEST_F(Encoders, WriteRequestAsksForAReplyOnlyWhenWaiting)
{
    olvadi_value one[] = {item(0x01020304, 2, 0x1234)};
    uint16_t length = 0;
    EXPECT_EQ(build_write_request(one, 1, 1, handle.get(), &length), 1);
    EXPECT_EQ(frame(length), (bytes{0xF0, 0x5A, 0x00, 0x12, 0x83, 0x11, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04, 0x00,
                                    0x02, 0x12, 0x34, 0xA5, 0x0F}));
    // Builds over the first frame. Byte 6 is 1 because this is the handle's second frame, and byte
    // 7 is 1 because no reply is wanted.
    EXPECT_EQ(build_write_request(one, 1, 0, handle.get(), &length), 1);
    EXPECT_EQ(handle->tx_buffer[6], 1);
    EXPECT_EQ(handle->tx_buffer[7], 1);
}

// An entry is 6 bytes of id and length plus the data, filled with zeros to a multiple of 4.
// Lengths 3, 4 and 5 give 9, 10 and 11, each rounded up to 12, and length 0 gives 8. A value
// longer than its item loses its top bytes: 0x12ABCDEF in 3 bytes goes out as AB CD EF.
TEST_F(Encoders, WriteEntriesCarryLowBytesMostSignificantFirstAndPadding)
{
    uint8_t five[] = {1, 2, 3, 4, 5};
    olvadi_value items[] = {item(0x11, 3, 0x00ABCDEF), item(0x22, 4, 0xDEADBEEF), item(0x55, 3, 0x12ABCDEF),
                            item(0x33, 5), item(0x44, 0, 0xFFFFFFFF)};
    items[3].data = five;
    uint16_t length = 0;
    ASSERT_EQ(build_write_request(items, 5, 1, handle.get(), &length), 5);
    // Leaves out the 8 bytes before the entries and the 2-byte end marker.
    bytes entries(handle->tx_buffer + 8, handle->tx_buffer + length - 2);
    EXPECT_EQ(entries, (bytes{
                           0x00, 0x00, 0x00, 0x11, 0x00, 0x03, 0xAB, 0xCD, 0xEF, 0x00, 0x00, 0x00, //
                           0x00, 0x00, 0x00, 0x22, 0x00, 0x04, 0xDE, 0xAD, 0xBE, 0xEF, 0x00, 0x00, //
                           0x00, 0x00, 0x00, 0x55, 0x00, 0x03, 0xAB, 0xCD, 0xEF, 0x00, 0x00, 0x00, //
                           0x00, 0x00, 0x00, 0x33, 0x00, 0x05, 0x01, 0x02, 0x03, 0x04, 0x05, 0x00, //
                           0x00, 0x00, 0x00, 0x44, 0x00, 0x00, 0x00, 0x00,                         //
                       }));
    EXPECT_EQ(length, 10 + entries.size());
    // The length field counts the whole frame, here 10 + 56 = 66, with the high byte first.
    EXPECT_EQ(handle->tx_buffer[2] * 256 + handle->tx_buffer[3], length);
}

// A read is bounded by its request and by the reply it asks for. With items of 1000 bytes the
// reply decides: 65 items need 65,010 bytes and 66 would need 66,010. With one-byte items the
// request decides: 8187 entries make 65,506 bytes and one more would pass the 65,507 of a
// datagram.
TEST_F(Encoders, LongListsAreSplitAtTheBound)
{
    static uint8_t big[65535];
    struct {
        const char *what;
        bool write;
        std::vector<uint16_t> lengths; // runs of items are given as (count, length) below when lengths is empty
        size_t count;
        uint16_t length;
        uint32_t bound;
        uint16_t packed;
        uint32_t frame_length;
    } const cases[] = {
        {"10,000 one-byte reads at the frame limit", false, {}, 10000, 1, FRAME_MAX, 8190, 65530},
        {"10,000 one-byte reads in one datagram", false, {}, 10000, 1, UDP_IPV4_DATAGRAM_MAX, 8187, 65506},
        {"the rest of those", false, {}, 1813, 1, UDP_IPV4_DATAGRAM_MAX, 1813, 10 + 8 * 1813},
        {"a reply of 66,010 bytes would not fit", false, {}, 100, 1000, FRAME_MAX, 65, 10 + 8 * 65},
        {"40,000 then 30,000: the second ends the frame", false, {40000, 30000}, 0, 0, FRAME_MAX, 1, 18},
        {"30,000 alone", false, {30000}, 0, 0, FRAME_MAX, 1, 18},
        {"65,530 bytes can never be read", false, {65530}, 0, 0, FRAME_MAX, 0, 10},
        {"65,530 bytes can never be written", true, {65530}, 0, 0, FRAME_MAX, 0, 10},
        {"largest read", false, {65526}, 0, 0, FRAME_MAX, 1, 18},
        {"largest write", true, {65518}, 0, 0, FRAME_MAX, 1, 65534},
        {"one byte too many to write", true, {65519}, 0, 0, FRAME_MAX, 0, 10},
        {"largest read in a datagram", false, {65497}, 0, 0, UDP_IPV4_DATAGRAM_MAX, 1, 18},
        {"one byte too many to read in a datagram", false, {65498}, 0, 0, UDP_IPV4_DATAGRAM_MAX, 0, 10},
        {"largest write in a datagram", true, {65490}, 0, 0, UDP_IPV4_DATAGRAM_MAX, 1, 65506},
        {"one byte too many to write in a datagram", true, {65491}, 0, 0, UDP_IPV4_DATAGRAM_MAX, 0, 10},
        {"one-byte writes at the frame limit", true, {}, 10000, 1, FRAME_MAX, 8190, 10 + 8 * 8190},
        {"a zero-length write is 8 bytes", true, {}, 3, 0, FRAME_MAX, 3, 34},
    };
    for (const auto &c : cases) {
        // A row gives either `count` and `length` or a list in `lengths`; the part left at zero or
        // empty adds no items.
        std::vector<olvadi_value> items = items_of_length(c.count, c.length, big);
        for (uint16_t l : c.lengths) {
            items.push_back(item(static_cast<uint32_t>(items.size()), l));
            items.back().data = big;
        }
        // The rows share one handle, so the byte is set again to make the 42 or 43 expected below
        // independent of earlier rows.
        handle->sequence = 42;
        uint16_t length = 0;
        uint16_t count = static_cast<uint16_t>(items.size());
        uint16_t packed = c.write ? build_write_request(items.data(), count, 1, handle.get(), &length, c.bound)
                                  : build_read_request(items.data(), count, handle.get(), &length, c.bound);
        EXPECT_EQ(packed, c.packed) << c.what;
        EXPECT_EQ(length, c.frame_length) << c.what;
        EXPECT_LE(length, c.bound) << c.what;
        EXPECT_EQ(handle->sequence, packed > 0 ? 43 : 42)
            << c.what << ": only a frame that is sent takes a sequence byte";
        // The frame stays well-formed whatever was packed.
        EXPECT_EQ(handle->tx_buffer[length - 2], 0xA5) << c.what;
        EXPECT_EQ(handle->tx_buffer[length - 1], 0x0F) << c.what;
    }
}

TEST(ItemFits, MatchesWhatTheEncodersCanPack)
{
    olvadi_value v = item(1, 0);
    for (uint32_t bound : {FRAME_MAX, UDP_IPV4_DATAGRAM_MAX}) {
        // The range covers the lengths on both sides of the limit for either bound.
        for (uint32_t length = 65480; length <= 65535; ++length) {
            v.length = static_cast<uint16_t>(length);
            EXPECT_EQ(read_item_fits(v, bound), length + 10 <= bound) << length;
            // For a datagram, length 65,490 rounds up to 65,496 with id and length, and 10 more
            // make 65,506, which fits. Length 65,491 rounds up to 65,500 and comes to 65,510,
            // which does not.
            EXPECT_EQ(write_item_fits(v, bound), 10 + ((6 + length + 3) & ~3u) <= bound) << length;
        }
    }
}
