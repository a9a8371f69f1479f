// The configuration: a module read whole, and each kind of bad file refused
// with its line.
#include <gtest/gtest.h>

#include "config.h"

using namespace exporter;

namespace {

// The two modules differ on purpose: "sim" sets its own timeout and timestamp but no port, "tiny"
// sets a port and leaves the others to their defaults. Ids come in hex and decimal, and points in
// both YAML styles, block and flow.
const char *const GOOD = R"(modules:
  sim:
    timeout: 1500ms
    timestamp: true
    points:
      - id: 0x10
        length: 2
        name: olvadi_supply_voltage
        help: Supply voltage
        type: gauge
        scale: 0.1
        offset: -3
        labels: {unit: volt, board: a}
      - id: 17
        length: 4
        name: olvadi_cycles_total
        type: counter
      - id: 0x30
        length: 16
        name: olvadi_serial_info
  tiny:
    port: 502
    points:
      - {id: 0x12, length: 1, name: olvadi_small}
)";

} // namespace

// Reads the sample above and checks values that need converting, sorting or a default, not just
// copying.
TEST(ExporterConfig, ReadsEveryField)
{
    config c;
    std::string error;
    ASSERT_TRUE(parse_config(GOOD, "good.yml", &c, &error)) << error;
    // The count is asserted before the modules are looked up, since at() throws for a name that is
    // not there.
    ASSERT_EQ(c.modules.size(), 2u);
    const module &m = c.modules.at("sim");
    // The file's "1500ms" is kept as whole milliseconds, though parse_duration gives seconds.
    EXPECT_EQ(m.timeout_ms, 1500u);
    EXPECT_TRUE(m.timestamp);
    // An ASSERT, because the lines below index the points and would read past the end if one were
    // lacking.
    ASSERT_EQ(m.points.size(), 3u);
    EXPECT_EQ(m.points[0].id, 0x10u);
    EXPECT_EQ(m.points[0].length, 2);
    EXPECT_EQ(m.points[0].help, "Supply voltage");
    EXPECT_DOUBLE_EQ(m.points[0].scale, 0.1);
    EXPECT_DOUBLE_EQ(m.points[0].offset, -3);
    // Labels are kept sorted by name, as they are written.
    ASSERT_EQ(m.points[0].labels.size(), 2u);
    // The file gives unit before board, so finding board first shows the sorting.
    EXPECT_EQ(m.points[0].labels[0].first, "board");
    // Written without 0x, 17 is read as decimal; the first point's 0x10 is 16.
    EXPECT_EQ(m.points[1].id, 17u);
    EXPECT_EQ(m.points[1].type, metric_type::counter);
    // This point gives no type. A counter could not have this length, since the cases below refuse
    // one longer than 8 bytes.
    EXPECT_EQ(m.points[2].length, 16);
    // The default timeout is 2 s, the timestamp off.
    EXPECT_EQ(c.modules.at("tiny").timeout_ms, 2000u);
    EXPECT_FALSE(c.modules.at("tiny").timestamp);
    // A default port for targets without one: none unless given.
    EXPECT_EQ(c.modules.at("tiny").port, 502);
    // 0 stands for no default port, the same meaning split_target gives to its default_port. A
    // file cannot write the 0 itself: "port: 0" is refused below.
    EXPECT_EQ(m.port, 0);
}

TEST(ExporterConfig, RefusesBadFilesNamingFileAndLine)
{
    // Several cases sit just outside a bound: port 65536, id 0x100000000 (one more than 32 bits
    // hold) and length 65498, where 65,507 bytes of datagram less 10 leave 65,497. The two cases
    // with the name x twice differ in labels: without any they are duplicates, and with a label on
    // one they are separate series, which must still agree on the type.
    struct bad_case {
        const char *text;
        const char *message; // "file:line: why" begins with this
    } cases[] = {
        {"modules:\n  a:\n    timeout: 2s\n    colour: red\n    points: []\n    timestamp: true\n",
         "bad.yml:4: unknown key \"colour\" in module \"a\""},
        {"module:\n  a: {}\n", "bad.yml:1: unknown key \"module\""},
        {"modules:\n  a:\n    timestamp: true\n    port: 0\n", "bad.yml:4: port \"0\" must be a decimal number"},
        {"modules:\n  a:\n    timestamp: true\n    port: 65536\n", "bad.yml:4: port \"65536\" must be"},
        {"modules:\n  a:\n    timestamp: true\n    port: 0x1f6\n", "bad.yml:4: port \"0x1f6\" must be"},
        {"modules:\n  a:\n    timestamp: true\n    port: [1]\n", "bad.yml:4: port must be a single value"},
        {"modules:\n  a:\n    points:\n      - {id: 1, length: 2, name: x}\n      - {id: 2, length: 2, name: x}\n",
         "bad.yml:5: duplicate metric name \"x\""},
        {"modules:\n  a:\n    points:\n      - {id: 1, length: 2, name: x}\n      - {id: 2, length: 2, name: x, "
         "type: counter, labels: {n: b}}\n",
         "bad.yml:5: metric \"x\" given again with another type"},
        {"modules:\n  a:\n    points:\n      - {id: 1, length: 65498, name: x}\n",
         "bad.yml:4: length \"65498\" cannot be carried"},
        {"modules:\n  a:\n    points:\n      - {id: 1, length: 0, name: x}\n", "bad.yml:4: length \"0\" cannot"},
        {"modules:\n  a:\n    points:\n      - {id: 0x100000000, length: 1, name: x}\n", "bad.yml:4: id"},
        {"modules:\n  a:\n    points:\n      - {id: 1, length: 1, name: 9x}\n", "bad.yml:4: \"9x\" is not a valid"},
        {"modules:\n  a:\n    points:\n      - {id: 1, length: 1, name: olvadi_probe_success}\n",
         "bad.yml:4: \"olvadi_probe_success\" is a name the exporter"},
        {"modules:\n  a:\n    points:\n      - {id: 1, length: 1, name: x, labels: {__a: b}}\n",
         "bad.yml:4: \"__a\" is not a valid label name"},
        {"modules:\n  a:\n    points:\n      - {id: 1, length: 9, name: x, labels: {value: b}}\n",
         "bad.yml:4: the label \"value\""},
        {"modules:\n  a:\n    points:\n      - {id: 1, length: 9, name: x, type: counter}\n",
         "bad.yml:4: a value longer than 8 bytes"},
        {"modules:\n  a:\n    points:\n      - {id: 1, length: 1, name: x, type: summary}\n",
         "bad.yml:4: type \"summary\""},
        {"modules:\n  a:\n    points:\n      - {id: 1, length: 1, name: x, scale: big}\n",
         "bad.yml:4: scale \"big\" is not a number"},
        {"modules:\n  a:\n    timeout: 0s\n    timestamp: true\n", "bad.yml:3: timeout \"0s\""},
        {"modules:\n  a:\n    timeout: 2 s\n    timestamp: true\n", "bad.yml:3: timeout \"2 s\""},
        {"modules:\n  a:\n    timestamp: yes please\n", "bad.yml:3: timestamp \"yes please\""},
        {"modules:\n  a:\n    timeout: 1s\n", "bad.yml:3: module \"a\" reads nothing"},
        {"modules:\n  a b:\n    timestamp: true\n", "bad.yml:2: module name \"a b\""},
        {"modules:\n  a:\n    timestamp: true\n  a:\n    timestamp: true\n", "bad.yml:4: module \"a\" given twice"},
        {"modules:\n  a:\n    points:\n      - {id: 1, length: 1}\n", "bad.yml:4: a point needs \"name\""},
        {"modules: {}\n", "bad.yml:1: \"modules\" holds no module"},
        {"", "bad.yml:1: the file is empty"},
        {"modules:\n  a: [\n", "bad.yml:"}, // yaml-cpp's own parse error
    };
    for (const bad_case &c : cases) {
        config out;
        // A marker value, to show below that a refused text leaves the caller's config as it was.
        out.file = "untouched";
        std::string error;
        EXPECT_FALSE(parse_config(c.text, "bad.yml", &out, &error)) << c.text;
        // rfind with position 0 can match only at the start, so this is a prefix test. The table
        // can then leave out the end of a message, as it does for the YAML parser's own error,
        // where only the file name is fixed.
        EXPECT_EQ(error.rfind(c.message, 0), 0u) << "got: " << error << "\nwanted: " << c.message;
        EXPECT_EQ(out.file, "untouched");
    }
}

// With no text read there is no line to name, so the message is the path and the reason alone.
TEST(ExporterConfig, MissingFileIsNamed)
{
    config c;
    std::string error;
    EXPECT_FALSE(load_config("/nonexistent/exporter.yml", &c, &error));
    EXPECT_EQ(error, "/nonexistent/exporter.yml: cannot be read");
}

// A duration is a plain decimal number directly followed by its unit, and the result is in
// seconds: "1.5m" is 1.5 * 60 = 90. A missing unit, a sign, a space, an exponent or the unit d is
// refused.
TEST(ExporterConfig, Durations)
{
    struct {
        const char *text;
        bool ok;
        double seconds;
    } cases[] = {{"2s", true, 2},     {"500ms", true, 0.5}, {"1.5m", true, 90}, {"1h", true, 3600},
                 {"0.5s", true, 0.5}, {"2", false, 0},      {"s", false, 0},    {"-1s", false, 0},
                 {"2 s", false, 0},   {"1e3ms", false, 0},  {"", false, 0},     {"2d", false, 0}};
    for (const auto &c : cases) {
        double s = -1;
        EXPECT_EQ(parse_duration(c.text, &s), c.ok) << c.text;
        // For a refused text the seconds column is only a filler, and what parse_duration leaves
        // in s is not checked.
        if (c.ok) {
            EXPECT_DOUBLE_EQ(s, c.seconds) << c.text;
        }
    }
}
