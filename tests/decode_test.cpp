// Validating and decoding replies: the code for each fault, and what is
// written or left alone.
#include <gtest/gtest.h>

#include <functional>

#include "olvadi.h"
#include "protocol/decode.h"
#include "protocol/frame.h"
#include "support/frames.h"

namespace {

// The timestamp reply of sequence 7 carrying the words 1 and 2.
const bytes TIMESTAMP_REPLY = {0xF0, 0x5A, 0x00, 0x12, 0x83, 0x45, 0x07, 0x00, 0x00,
                               0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0xA5, 0x0F};

// Works on a copy, so each row alters its own frame and TIMESTAMP_REPLY stays intact; calls can be
// nested to change two bytes. `at` is not checked and must be below b.size().
bytes with(bytes b, size_t at, uint8_t v)
{
    b[at] = v;
    return b;
}

// Put into the outputs before parse_reply runs. None of the replies below decodes to this number,
// so an output that still holds it was not written.
constexpr uint32_t UNTOUCHED = 0x5A5A5A5A;

} // namespace

// Hands one reply per row to parse_reply, which awaits sequence byte 7. Rows with two faults at
// once fix the order of the checks: with byte 5 and byte 6 both wrong, the sequence code must win
// over the not-a-reply code.
TEST(ParseReply, TimestampRepliesAndEveryFault)
{
    // Makes 20 bytes out of an 18-byte frame. The markers 0xA5 0x0F stay at positions 16 and 17,
    // while the last two bytes are now zeros, so the end check has to fail.
    bytes two_zeros = TIMESTAMP_REPLY;
    two_zeros.push_back(0);
    two_zeros.push_back(0);
    struct {
        const char *what;
        bytes reply;
        // The command that parse_reply is told to expect. A well-formed reply carrying a different
        // one must give OLVADI_ERR_COMMAND.
        uint16_t awaited;
        int32_t result;
    } const cases[] = {
        {"well-formed", TIMESTAMP_REPLY, CMD_TIMESTAMP_READ, OLVADI_OK},
        {"not marked as a reply", with(TIMESTAMP_REPLY, 5, 0x05), CMD_TIMESTAMP_READ, OLVADI_ERR_NOT_REPLY},
        {"another sequence byte", with(TIMESTAMP_REPLY, 6, 0x08), CMD_TIMESTAMP_READ, OLVADI_ERR_SEQUENCE},
        {"both: the sequence is checked first", with(with(TIMESTAMP_REPLY, 5, 0x05), 6, 0x08), CMD_TIMESTAMP_READ,
         OLVADI_ERR_SEQUENCE},
        {"bit 7 of the command is ignored", with(TIMESTAMP_REPLY, 5, 0xC5), CMD_TIMESTAMP_READ, OLVADI_OK},
        {"9 bytes", bytes(TIMESTAMP_REPLY.begin(), TIMESTAMP_REPLY.begin() + 9), CMD_TIMESTAMP_READ,
         OLVADI_ERR_FRAME},
        {"empty", bytes{}, CMD_TIMESTAMP_READ, OLVADI_ERR_ARGUMENT},
        {"10 bytes, wrong end marker",
         {0xF0, 0x5A, 0, 10, 0x83, 0x45, 7, 0, 0xA5, 0x0E},
         CMD_TIMESTAMP_READ,
         OLVADI_ERR_FRAME},
        {"wrong start marker", with(TIMESTAMP_REPLY, 1, 0x5B), CMD_TIMESTAMP_READ, OLVADI_ERR_FRAME},
        {"7-byte payload", make_reply(CMD_TIMESTAMP_READ, 7, bytes(7, 1)), CMD_TIMESTAMP_READ, OLVADI_ERR_GENERAL},
        {"9-byte payload", make_reply(CMD_TIMESTAMP_READ, 7, bytes(9, 1)), CMD_TIMESTAMP_READ, OLVADI_ERR_GENERAL},
        {"a write acknowledgement", make_reply(CMD_VALUES_WRITE, 7, bytes(8, 0)), CMD_TIMESTAMP_READ,
         OLVADI_ERR_COMMAND},
        {"a command that is none of the three", make_reply(0x2A01, 7, bytes(8, 0)), CMD_TIMESTAMP_READ,
         OLVADI_ERR_COMMAND},
        {"the length field is not trusted", with(with(TIMESTAMP_REPLY, 2, 0), 3, 0), CMD_TIMESTAMP_READ, OLVADI_OK},
        {"the end marker is at the datagram's end", two_zeros, CMD_TIMESTAMP_READ, OLVADI_ERR_FRAME},
        {"an acknowledgement's payload is not examined", make_reply(CMD_VALUES_WRITE, 7, bytes(5, 0xEE)),
         CMD_VALUES_WRITE, OLVADI_OK},
    };
    for (const auto &c : cases) {
        uint32_t pair[2] = {UNTOUCHED, UNTOUCHED};
        // The size passed is that of the datagram, which may differ from the frame's own length
        // field. The final 0 is the item count, which matters for value reads and not for these
        // rows.
        int32_t rc = parse_reply(c.reply.data(), static_cast<uint32_t>(c.reply.size()), 7, c.awaited, pair, 0);
        EXPECT_EQ(rc, c.result) << c.what;
        // An accepted write acknowledgement also returns OLVADI_OK but has nothing to store, so it
        // belongs in the else branch with the failures.
        if (rc == OLVADI_OK && c.awaited == CMD_TIMESTAMP_READ) {
            EXPECT_EQ(pair[0], 1u) << c.what;
            EXPECT_EQ(pair[1], 2u) << c.what;
        } else {
            EXPECT_EQ(pair[0], UNTOUCHED) << c.what << ": nothing written on failure";
            EXPECT_EQ(pair[1], UNTOUCHED) << c.what;
        }
    }
    // The length is that of a full timestamp frame, so the argument code comes from a null pointer
    // here and not from a size of zero, as in the "empty" row.
    EXPECT_EQ(parse_reply(nullptr, 18, 7, CMD_TIMESTAMP_READ, nullptr, 0), OLVADI_ERR_ARGUMENT);
}

// Follows how the payload is dealt out to the items. With lengths 2, 6, 3, 1 and 10 bytes, the
// first two items take 8, and the third needs 3 but finds 2. The fourth would fit in those 2
// bytes, yet it must stay unfilled because the walk has ended.
TEST(ParseReply, ValuesAreStoredInOrderUntilThePayloadRunsShort)
{
    struct {
        const char *what;
        bytes payload;
        std::vector<uint16_t> lengths;
        int32_t result;
        std::vector<uint32_t> values; // of the items of length 4 or less; UNTOUCHED when not filled
        bytes data;                   // what the items above 4 bytes receive, in order
    } const cases[] = {
        {"two of two bytes from three", {0x12, 0x34, 0x56}, {2, 2}, OLVADI_ERR_VALUES, {0x1234, UNTOUCHED}, {}},
        {"three bytes zero-extended", {0xAB, 0xCD, 0xEF}, {3}, OLVADI_OK, {0x00ABCDEF}, {}},
        {"four bytes big-endian", {0xDE, 0xAD, 0xBE, 0xEF}, {4}, OLVADI_OK, {0xDEADBEEF}, {}},
        {"length 0 gives 0", {}, {0}, OLVADI_OK, {0}, {}},
        {"the first unfilled item stops the walk",
         {0x12, 0x34, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0xAA, 0xBB},
         {2, 6, 3, 1},
         OLVADI_ERR_VALUES,
         {0x1234, UNTOUCHED, UNTOUCHED},
         {0x01, 0x02, 0x03, 0x04, 0x05, 0x06}},
        {"bytes beyond the items are not looked at", {0x01, 0x02, 0x03}, {1}, OLVADI_OK, {0x01}, {}},
    };
    for (const auto &c : cases) {
        std::vector<olvadi_value> items(c.lengths.size());
        // Sized by the expected bytes, so a row's `data` must be as long as its lengths above 4
        // added together, or the pointers set below would run past the end. The filler 0xCC occurs
        // in no expected `data`.
        bytes data(c.data.size(), 0xCC);
        size_t data_at = 0;
        for (size_t i = 0; i < items.size(); ++i) {
            items[i].id = static_cast<uint32_t>(i);
            items[i].length = c.lengths[i];
            // Longer items get consecutive slices of `data`; an item of up to 4 bytes is stored in
            // its own `value` field, which therefore gets the marker.
            if (c.lengths[i] > 4) {
                items[i].data = data.data() + data_at;
                data_at += c.lengths[i];
            } else {
                items[i].value = UNTOUCHED;
            }
        }
        bytes reply = make_reply(CMD_VALUES_READ, 3, c.payload);
        EXPECT_EQ(parse_reply(reply.data(), static_cast<uint32_t>(reply.size()), 3, CMD_VALUES_READ, items.data(),
                              static_cast<uint16_t>(items.size())),
                  c.result)
            << c.what;
        std::vector<uint32_t> values;
        for (const auto &it : items) {
            // Items above 4 bytes are checked through `data` instead, so the row with four lengths
            // compares three values.
            if (it.length <= 4)
                values.push_back(it.value);
        }
        EXPECT_EQ(values, c.values) << c.what;
        EXPECT_EQ(data, c.data) << c.what;
    }
}

// Each reply has a payload that would turn the item into 0x1234 if it were accepted. They differ
// from the awaited reply in one point each: the sequence byte 4, the missing reply mark, and the
// command.
TEST(ParseReply, FailureBeforeDecodingWritesNoItem)
{
    olvadi_value it{};
    it.length = 2;
    it.value = UNTOUCHED;
    for (const bytes &reply :
         {make_reply(CMD_VALUES_READ, 4, {0x12, 0x34}), make_frame(CMD_VALUES_READ, 0, 3, 0, {0x12, 0x34}),
          make_reply(CMD_TIMESTAMP_READ, 3, {0x12, 0x34})}) {
        EXPECT_NE(parse_reply(reply.data(), static_cast<uint32_t>(reply.size()), 3, CMD_VALUES_READ, &it, 1),
                  OLVADI_OK);
        // The same item serves all three replies without a reset, since each pass has to leave it
        // as it was.
        EXPECT_EQ(it.value, UNTOUCHED);
    }
}
