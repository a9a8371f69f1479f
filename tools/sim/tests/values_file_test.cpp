/*
 * Tests the values parser on literal texts and simulator start-up on files. The parsing tests fix
 * both the accepted spellings and the exact beginnings or fragments of the error messages, so
 * rewording an error in the parser can fail them. The last two tests go through sim_start, one
 * with the sample file and one with a broken temporary file, to show that its values and errors
 * come out at that level.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "sim.h"
#include "support/peer.h"
#include "values_file.h"

namespace {

// Each text line exercises a different leniency: no prefix, 0x or 0X, tabs, mixed case, a CRLF
// ending, and a last line without a newline.
TEST(ValuesFile, ParsesCommentsPrefixesCaseAndLineEnds)
{
    std::string text = "# a comment\n"
                       "\n"
                       "10 2 04d2\n"
                       "0x11\t0X4\t0001E240   # trailing comment\r\n"
                       "   \t\n"
                       "ffffffff 0\n"
                       "0x20 8 0x0123456789abcdef\n"
                       "7 1 ff"; // no newline at the end
    std::vector<value_entry> values;
    std::string error;
    ASSERT_TRUE(parse_values_text(text, &values, &error)) << error;
    ASSERT_EQ(values.size(), 5u);
    EXPECT_EQ(values[0].id, 0x10u);
    EXPECT_EQ(values[0].bytes, (bytes{0x04, 0xD2}));
    EXPECT_EQ(values[0].line, 3u);
    EXPECT_EQ(values[1].id, 0x11u);
    EXPECT_EQ(values[1].bytes, (bytes{0x00, 0x01, 0xE2, 0x40}));
    EXPECT_EQ(values[2].id, 0xFFFFFFFFu);
    // With LENGTH 0 the third field is left out, giving an entry with no bytes.
    EXPECT_TRUE(values[2].bytes.empty());
    EXPECT_EQ(values[3].bytes, (bytes{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}));
    EXPECT_EQ(values[4].id, 7u);
    EXPECT_EQ(values[4].line, 8u);

    // The vector still holds five entries here, so this also shows that a successful parse
    // replaces old contents.
    EXPECT_TRUE(parse_values_text("", &values, &error));
    EXPECT_TRUE(values.empty());
}

// `says` is only a fragment to be found somewhere in the error, not the whole message.
struct bad_line {
    const char *line;
    const char *says;
};

TEST(ValuesFile, BadLinesAreNamedWithTheirNumber)
{
    const bad_line cases[] = {
        {"10", "expected ID LENGTH VALUE"},
        {"10 2 1234 56", "unexpected text after the value"},
        {"g1 1 00", "ID 'g1' is not 1 to 8 hex digits"},
        {"123456789 1 00", "ID '123456789'"},
        {"0x 1 00", "ID '0x'"},
        {"-1 1 00", "ID '-1'"},
        {"10 10000 00", "LENGTH '10000'"},
        {"10 +1 00", "LENGTH '+1'"},
        {"10 2 12z4", "VALUE '12z4' is not hex digits"},
        {"10 2 123", "odd number of hex digits"},
        {"10 2 123456", "VALUE has 3 bytes but LENGTH 0x2 is 2"},
        {"10 10 00112233445566778899", "VALUE has 10 bytes but LENGTH 0x10 is 16"},
        {"10 2", "VALUE has 0 bytes but LENGTH 0x2 is 2"},
        {"10 0 0x", "VALUE '0x' has no hex digits"},
        {"0x30 1 01", "ID 0x30 was already given on line 2"},
    };
    for (const bad_line &c : cases) {
        SCOPED_TRACE(c.line);
        // The bad line is the fourth, after a comment, a good line and a blank one.
        std::string text = std::string("# values\n30 1 00\n\n") + c.line + "\n40 1 00\n";
        std::vector<value_entry> values;
        std::string error;
        EXPECT_FALSE(parse_values_text(text, &values, &error));
        EXPECT_TRUE(values.empty());
        // rfind with position 0 can match only at the start, which makes it a prefix test.
        EXPECT_EQ(error.rfind("line 4: ", 0), 0u) << error;
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
    }
}

TEST(ValuesFile, SampleFileLoadsIntoASimulator)
{
    sim_options options;
    options.values_path = OLVADI_SIM_SAMPLE_VALUES;
    std::string error;
    sim_device *device = sim_start(options, &error);
    ASSERT_NE(device, nullptr) << error;
    bytes v;
    // The bytes are fetched by id after start, and only their sizes are compared.
    ASSERT_TRUE(sim_value_get(device, 0x10, &v));
    EXPECT_EQ(v.size(), 2u);
    ASSERT_TRUE(sim_value_get(device, 0x11, &v));
    EXPECT_EQ(v.size(), 4u);
    ASSERT_TRUE(sim_value_get(device, 0x20, &v));
    EXPECT_EQ(v.size(), 8u);
    ASSERT_TRUE(sim_value_get(device, 0x30, &v));
    EXPECT_EQ(v.size(), 16u);
    sim_stop(device);
}

TEST(ValuesFile, StartRefusesABadFileNamingPathAndLine)
{
    // Clock time plus a stack address makes a name clash between runs unlikely.
    std::filesystem::path path = std::filesystem::temp_directory_path() /
                                 ("olvadi-sim-values-" + std::to_string(now_ms()) + "-" +
                                  std::to_string(reinterpret_cast<uintptr_t>(&path)) + ".txt");
    {
        // The inner scope closes the stream, so the text is on disk before sim_start reads it.
        std::ofstream f(path, std::ios::binary);
        f << "10 2 1234\n20 1 zz\n";
    }
    sim_options options;
    options.values_path = path.string();
    std::string error;
    EXPECT_EQ(sim_start(options, &error), nullptr);
    EXPECT_EQ(error.rfind(path.string() + ":2: VALUE 'zz'", 0), 0u) << error;
    std::filesystem::remove(path);
}

} // namespace
