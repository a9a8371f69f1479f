// The exposition text of a probe and of /metrics, byte for byte where the
// layout matters, and as promtool reads it.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "config.h"
#include "exposition.h"
#include "self_metrics.h"

using namespace exporter;

namespace {

module sample_module()
{
    config c;
    std::string error;
    const char *text = R"(modules:
  sim:
    timestamp: true
    points:
      - {id: 0x10, length: 2, name: olvadi_supply_voltage, help: "Supply voltage \\ in \"volts\"", scale: 0.1,
         labels: {unit: volt, note: "a \"quoted\\\" \\\\ word"}}
      - {id: 0x11, length: 4, name: olvadi_cycles_total, help: Cycles, type: counter}
      - {id: 0x20, length: 8, name: olvadi_big, offset: 1}
      - {id: 0x30, length: 16, name: olvadi_serial_info, help: Serial, labels: {board: a}}
      - {id: 0x31, length: 2, name: olvadi_supply_voltage, help: "Supply voltage \\ in \"volts\"", scale: 0.1,
         labels: {unit: millivolt}}
)";
    // EXPECT rather than ASSERT: a fatal gtest assertion returns without a value, which does not
    // compile in a function that returns a module.
    EXPECT_TRUE(parse_config(text, "t.yml", &c, &error)) << error;
    return c.modules.at("sim");
}

// A successful probe of sample_module(). The entries of `values` pair with the module's points by
// position, and each has the size of its point's `length`: 2, 4, 8, 16 and 2 bytes. Change one
// list and the other must follow.
probe_outcome sample_outcome()
{
    probe_outcome o;
    o.result_code = 0;
    o.duration_seconds = 0.000125;
    // Values are big-endian: 04 D2 is 1234, times the scale 0.1 gives 123.4; 00 01 E2 40 is
    // 123456; FF FF is 65535, giving 6553.5. The eight-byte value is 81985529216486895, and
    // doubles of that size lie 16 apart, so it rounds to ...896 and the offset of 1 leaves it
    // there.
    o.values = {{0x04, 0xD2},
                {0x00, 0x01, 0xE2, 0x40},
                {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF},
                {'o', 'l', 'v', 'a', 'd', 'i', '-', 's', 'i', 'm', ' ', 'v', 'a', 'l', 'u', 'e'},
                {0xFF, 0xFF}};
    // These two words reach the text because the module sets `timestamp: true`; they become the
    // samples labelled first and second.
    o.timestamp[0] = 12;
    o.timestamp[1] = 999999;
    return o;
}

// promtool's verdict on the text: its exit status and what it printed.
int promtool(const std::string &text, std::string *output)
{
    // The file name is fixed, so each call overwrites the text of the one before.
    std::string path = ::testing::TempDir() + "exposition.txt";
    // Binary mode keeps line ends as they are on every platform, so promtool reads the very bytes
    // under test.
    std::FILE *f = std::fopen(path.c_str(), "wb");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    // 2>&1 sends promtool's complaints down the same pipe as its normal output, so the caller can
    // show them when a check fails.
    std::string command = std::string(OLVADI_PROMTOOL) + " check metrics < " + path + " 2>&1";
    std::FILE *p = popen(command.c_str(), "r");
    char buffer[512];
    size_t n;
    // Reads until the pipe ends, so promtool has finished writing before pclose waits for it. The
    // buffer has no terminating zero, hence the append with a length. Text is added to `output`,
    // not put in its place, so callers pass an empty string.
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0)
        output->append(buffer, n);
    // This is a wait status rather than a plain exit code, but 0 still means a normal exit with
    // code 0.
    return pclose(p);
}

} // namespace

// Compares the whole text, so order counts too. The two supply voltage samples share one HELP and
// TYPE at the place of the first, and labels come out sorted by name: note before unit, though the
// config has unit first. A point without a type becomes a gauge, and one without help gets its id
// in decimal, 0x20 giving "Device value 32". The 16-byte value is no number, so it moves into a
// hex `value` label on a sample of 1.
TEST(ExporterExposition, ProbeAnswer)
{
    const std::string text = probe_text(sample_module(), sample_outcome());
    // The escapes here are C++ escapes on top of the format's own. In HELP lines a backslash is
    // doubled but quotes stay bare; in label values both are escaped, so a quote in the value
    // appears as \\\" in this source.
    EXPECT_EQ(text, "# HELP olvadi_probe_success Whether every exchange of the probe succeeded\n"
                    "# TYPE olvadi_probe_success gauge\n"
                    "olvadi_probe_success 1\n"
                    "# HELP olvadi_probe_result_code The library's result code of the probe, 0 for success\n"
                    "# TYPE olvadi_probe_result_code gauge\n"
                    "olvadi_probe_result_code 0\n"
                    "# HELP olvadi_probe_duration_seconds How long the probe took\n"
                    "# TYPE olvadi_probe_duration_seconds gauge\n"
                    "olvadi_probe_duration_seconds 0.000125\n"
                    "# HELP olvadi_supply_voltage Supply voltage \\\\ in \"volts\"\n"
                    "# TYPE olvadi_supply_voltage gauge\n"
                    "olvadi_supply_voltage{note=\"a \\\"quoted\\\\\\\" \\\\\\\\ word\",unit=\"volt\"} 123.4\n"
                    "olvadi_supply_voltage{unit=\"millivolt\"} 6553.5\n"
                    "# HELP olvadi_cycles_total Cycles\n"
                    "# TYPE olvadi_cycles_total counter\n"
                    "olvadi_cycles_total 123456\n"
                    "# HELP olvadi_big Device value 32\n"
                    "# TYPE olvadi_big gauge\n"
                    "olvadi_big 81985529216486896\n"
                    "# HELP olvadi_serial_info Serial\n"
                    "# TYPE olvadi_serial_info gauge\n"
                    "olvadi_serial_info{board=\"a\",value=\"6f6c766164692d73696d2076616c7565\"} 1\n"
                    "# HELP olvadi_device_timestamp The two words of the device's timestamp, in reply order\n"
                    "# TYPE olvadi_device_timestamp gauge\n"
                    "olvadi_device_timestamp{word=\"first\"} 12\n"
                    "olvadi_device_timestamp{word=\"second\"} 999999\n");
}

TEST(ExporterExposition, FailureGivesNoDeviceValues)
{
    // Starts from the full sample, so values and timestamp are still filled in: the nonzero result
    // code alone must keep them out of the text and turn success to 0.
    probe_outcome o = sample_outcome();
    o.result_code = 16;
    o.duration_seconds = 2;
    EXPECT_EQ(probe_text(sample_module(), o),
              "# HELP olvadi_probe_success Whether every exchange of the probe succeeded\n"
              "# TYPE olvadi_probe_success gauge\n"
              "olvadi_probe_success 0\n"
              "# HELP olvadi_probe_result_code The library's result code of the probe, 0 for success\n"
              "# TYPE olvadi_probe_result_code gauge\n"
              "olvadi_probe_result_code 16\n"
              "# HELP olvadi_probe_duration_seconds How long the probe took\n"
              "# TYPE olvadi_probe_duration_seconds gauge\n"
              "olvadi_probe_duration_seconds 2\n");
}

// Checks the decoding for widths that match no integer type (3 and 5 bytes) and for the top of the
// 1, 4 and 8 byte ranges. Bytes of all FF must give the largest unsigned value, not -1.
TEST(ExporterExposition, PointValues)
{
    struct {
        uint16_t length;
        std::vector<uint8_t> bytes;
        double scale, offset, expected;
    } cases[] = {
        {1, {0xFF}, 1, 0, 255},
        {3, {0xAB, 0xCD, 0xEF}, 1, 0, 0xABCDEF},
        {4, {0xFF, 0xFF, 0xFF, 0xFF}, 1, 0, 4294967295.0},
        {5, {0x01, 0x00, 0x00, 0x00, 0x00}, 1, 0, 4294967296.0},
        {8, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 1, 0, 18446744073709551615.0},
        {2, {0x01, 0x00}, 0.5, -28, 100},
    };
    for (const auto &c : cases) {
        point p;
        p.length = c.length;
        p.scale = c.scale;
        p.offset = c.offset;
        EXPECT_DOUBLE_EQ(point_value(p, c.bytes.data()), c.expected) << c.length;
    }
    // 0.1 * 3 is not the double nearest to 0.3, so the text needs 17 significant digits to read
    // back as the same number.
    EXPECT_EQ(format_value(0.1 * 3), "0.30000000000000004");
    EXPECT_EQ(format_value(1e21), "1e+21");
    EXPECT_EQ(format_value(-0.5), "-0.5");
    // The Prometheus text format spells these +Inf, -Inf and NaN, whereas printf would write inf
    // and nan.
    EXPECT_EQ(format_value(1.0 / 0.0), "+Inf");
    EXPECT_EQ(format_value(-1.0 / 0.0), "-Inf");
    EXPECT_EQ(format_value(0.0 / 0.0), "NaN");
}

// Each bucket counts every probe up to its bound, the bound included: the 0.0001 s probe already
// lands in le="0.0001". 0.0002 raises the count to 2, 0.003 to 3 and 2 to 4; the 60 s probe shows
// in +Inf alone, which therefore equals the total count of 5.
TEST(ExporterExposition, SelfMetricsHistogramIsCumulative)
{
    self_metrics m;
    record_probe(&m, 0, 0.0002);
    record_probe(&m, 0, 0.003);
    record_probe(&m, 16, 2);
    record_probe(&m, 16, 60); // beyond the last bucket: only +Inf
    // A result code without a label of its own is counted under "other".
    record_probe(&m, 99, 0.0001);
    const std::string text = self_metrics_text(m, 7, 2);
    // Looks for single lines, so this test does not fix their order or what else is printed. The
    // closing newline matters: without it a count of 2 would also match 20.
    for (const char *line : {"olvadi_exporter_probes_total{result_code=\"0\"} 2\n",
                             "olvadi_exporter_probes_total{result_code=\"16\"} 2\n",
                             "olvadi_exporter_probes_total{result_code=\"other\"} 1\n",
                             "olvadi_exporter_probe_duration_seconds_bucket{le=\"0.0001\"} 1\n",
                             "olvadi_exporter_probe_duration_seconds_bucket{le=\"0.00025\"} 2\n",
                             "olvadi_exporter_probe_duration_seconds_bucket{le=\"0.005\"} 3\n",
                             "olvadi_exporter_probe_duration_seconds_bucket{le=\"2.5\"} 4\n",
                             "olvadi_exporter_probe_duration_seconds_bucket{le=\"10\"} 4\n",
                             "olvadi_exporter_probe_duration_seconds_bucket{le=\"+Inf\"} 5\n",
                             "olvadi_exporter_probe_duration_seconds_count 5\n", "olvadi_exporter_handles_open 7\n",
                             "olvadi_exporter_modules 2\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line;
    // A code no probe has returned gets no sample, not even one of 0.
    EXPECT_EQ(text.find("result_code=\"5\""), std::string::npos);
}

TEST(ExporterExposition, PromtoolAcceptsEveryAnswer)
{
    if (std::string(OLVADI_PROMTOOL).empty())
        GTEST_SKIP() << "promtool not found (Debian: prometheus)";
    probe_outcome failed = sample_outcome();
    failed.result_code = 16;
    self_metrics m;
    record_probe(&m, 0, 0.001);
    record_probe(&m, 11, 0.5);
    // Covers both shapes of a probe answer and both states of the exporter's own metrics,
    // including a fresh self_metrics that has not recorded a probe.
    const std::string texts[] = {probe_text(sample_module(), sample_outcome()), probe_text(sample_module(), failed),
                                 self_metrics_text(m, 3, 1), self_metrics_text(self_metrics{}, 0, 0)};
    for (const std::string &text : texts) {
        std::string output;
        EXPECT_EQ(promtool(text, &output), 0) << output << "\n" << text;
        // Silence is required as well as status 0, so a mere remark from promtool fails the test
        // too.
        EXPECT_EQ(output, "") << text;
    }
}
