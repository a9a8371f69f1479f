// The library's exchanges against the simulator: two independent readings of
// the frame layout must agree.
#include <gtest/gtest.h>

#include <cstring>

#include "olvadi.h"
#include "sim_handle.h"
#include "support/peer.h"

namespace {

// A simulator with the sample values and a handle to it.
sim_and_handle open_with_sample_values()
{
    sim_options options;
    options.values_path = OLVADI_SIM_SAMPLE_VALUES;
    std::string error;
    sim_and_handle s = open_sim_and_handle(options, 2000, &error);
    // ADD_FAILURE records the error without leaving the function, so a pair with a null handle
    // still reaches the caller. Each test therefore asserts on s.handle before using it.
    if (s.handle == nullptr)
        ADD_FAILURE() << error;
    return s;
}

TEST(LibraryAgainstSim, ReadsWritesAndTimestamp)
{
    sim_and_handle s = open_with_sample_values();
    ASSERT_NE(s.handle, nullptr);

    // One past the valid range on purpose: if the call left micros untouched, the range check
    // below would fail.
    uint32_t seconds = 0, micros = 1000000;
    ASSERT_EQ(olvadi_timestamp_get(s.handle, &seconds, &micros), OLVADI_OK);
    EXPECT_LT(micros, 1000000u);

    uint8_t eight[8] = {}, sixteen[16] = {};
    olvadi_value items[5] = {};
    // Items of up to 4 bytes come back in `value`; the longer ones need a buffer of `length` bytes
    // in `data`.
    items[0].id = 0x10, items[0].length = 2;
    items[1].id = 0x11, items[1].length = 4;
    items[2].id = 0x20, items[2].length = 8, items[2].data = eight;
    items[3].id = 0x30, items[3].length = 16, items[3].data = sixteen;
    items[4].id = 0x10, items[4].length = 1; // fitted: the low byte
    ASSERT_EQ(olvadi_values_get(s.handle, items, 5), OLVADI_OK);
    EXPECT_EQ(items[0].value, 1234u);
    EXPECT_EQ(items[1].value, 123456u);
    const uint8_t expected_eight[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    EXPECT_EQ(std::memcmp(eight, expected_eight, 8), 0);
    EXPECT_EQ(std::memcmp(sixteen, "olvadi-sim value", 16), 0);
    // 1234 is 0x04D2, and reading it at length 1 keeps only the low byte, D2.
    EXPECT_EQ(items[4].value, 0xD2u);

    // Written with an acknowledgement, then without one: both are stored.
    uint8_t five[5] = {1, 2, 3, 4, 5};
    olvadi_value writes[2] = {};
    // Length 3 sends the low three bytes, AB CD EF; the leading 0x12 is lost.
    writes[0].id = 0x40, writes[0].length = 3, writes[0].value = 0x12ABCDEF;
    writes[1].id = 0x41, writes[1].length = 5, writes[1].data = five;
    ASSERT_EQ(olvadi_values_set(s.handle, writes, 2, 1), OLVADI_OK);
    // Length 3 and the value stay from the first write; only the id changes. With no reply to
    // confirm it, the read of 0x42 below shows that it was stored.
    writes[0].id = 0x42;
    ASSERT_EQ(olvadi_values_set(s.handle, writes, 1, 0), OLVADI_OK);

    olvadi_value back[3] = {};
    uint8_t five_back[5] = {};
    back[0].id = 0x40, back[0].length = 3;
    back[1].id = 0x41, back[1].length = 5, back[1].data = five_back;
    back[2].id = 0x42, back[2].length = 4; // a 3-byte value read at 4
    ASSERT_EQ(olvadi_values_get(s.handle, back, 3), OLVADI_OK);
    EXPECT_EQ(back[0].value, 0xABCDEFu);
    EXPECT_EQ(std::memcmp(five_back, five, 5), 0);
    EXPECT_EQ(back[2].value, 0xABCDEFu);

    sim_counters c = sim_counters_get(s.device);
    // values_writes counts requests and entries_stored counts the entries in them: 2 + 1 = 3.
    EXPECT_EQ(c.malformed, 0u);
    EXPECT_EQ(c.values_writes, 2u);
    EXPECT_EQ(c.entries_stored, 3u);
    EXPECT_EQ(c.replies_sent, 4u); // all but the write without reply
    EXPECT_EQ(close_sim_and_handle(&s), OLVADI_OK);
}

TEST(LibraryAgainstSim, ManyItemsGoInSeveralFrames)
{
    sim_and_handle s = open_with_sample_values();
    ASSERT_NE(s.handle, nullptr);
    // At 8 bytes an entry, 10,000 entries take 80,000 bytes, more than one UDP datagram holds, so
    // both calls must split.
    std::vector<olvadi_value> items(10000);
    for (size_t i = 0; i < items.size(); ++i) {
        items[i].id = static_cast<uint32_t>(0x1000 + i);
        items[i].length = 1;
        // From i = 37 on the product no longer fits one byte: 259 is 0x103 and is stored as 03,
        // hence the mask in the check.
        items[i].value = static_cast<uint32_t>(i * 7);
    }
    ASSERT_EQ(olvadi_values_set(s.handle, items.data(), static_cast<uint16_t>(items.size()), 1), OLVADI_OK);
    // No one-byte result can equal this, so an item the read skipped would show.
    for (olvadi_value &v : items)
        v.value = 0xFFFFFFFF;
    ASSERT_EQ(olvadi_values_get(s.handle, items.data(), static_cast<uint16_t>(items.size())), OLVADI_OK);
    for (size_t i = 0; i < items.size(); ++i)
        ASSERT_EQ(items[i].value, (i * 7) & 0xFF) << "item " << i;

    sim_counters c = sim_counters_get(s.device);
    EXPECT_EQ(c.entries_stored, 10000u);
    EXPECT_GE(c.values_reads, 2u);
    EXPECT_GE(c.values_writes, 2u);
    EXPECT_EQ(c.malformed + c.dropped[DROP_REPLY_TOO_LARGE], 0u);
    EXPECT_EQ(close_sim_and_handle(&s), OLVADI_OK);
}

} // namespace
