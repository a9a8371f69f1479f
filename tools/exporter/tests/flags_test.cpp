// The command line and the probe's target, each a table of cases.
#include <gtest/gtest.h>

#include <vector>

#include "flags.h"
#include "probe.h"

using namespace exporter;

// First the defaults with no flags at all, then a command line that sets several of them.
TEST(ExporterFlags, DefaultsAndValues)
{
    options o;
    std::string error;
    const char *none[] = {"olvadi_exporter"};
    // The count of 1 covers the program's name, which parse_flags skips as argv[0].
    ASSERT_TRUE(parse_flags(1, none, &o, &error));
    EXPECT_EQ(o.config_file, "/etc/olvadi/exporter.yml");
    EXPECT_EQ(o.listen, (std::vector<listen_address>{{"127.0.0.1", 9877}}));
    EXPECT_TRUE(o.web_config_file.empty());
    EXPECT_EQ(o.log_level_used, log_level::info);
    EXPECT_EQ(o.log_format_used, log_format::logfmt);
    EXPECT_EQ(o.history_limit, 100u);
    EXPECT_DOUBLE_EQ(o.timeout_offset, 0.5);
    EXPECT_FALSE(o.config_check);

    // Values are given in both spellings, after "=" and as the next argument, while --config.check
    // takes none.
    const char *all[] = {"olvadi_exporter",
                         "--config.file=/tmp/e.yml",
                         "--web.listen-address",
                         "127.0.0.1:0",
                         "--timeout-offset=250ms",
                         "--config.check",
                         "--probe.max-in-flight=3",
                         "--handle.max",
                         "10",
                         "--handle.idle-timeout=2s"};
    // The count is written by hand and must follow the array: a value given as its own argument
    // counts too, which makes 10 here.
    ASSERT_TRUE(parse_flags(10, all, &o, &error)) << error;
    EXPECT_EQ(o.config_file, "/tmp/e.yml");
    // Port 0 is accepted for listening, unlike in a target, where the cases further down refuse
    // it. The default address is gone, not joined by this one.
    EXPECT_EQ(o.listen, (std::vector<listen_address>{{"127.0.0.1", 0}}));
    // Durations are kept in seconds, so 250ms becomes 0.25.
    EXPECT_DOUBLE_EQ(o.timeout_offset, 0.25);
    EXPECT_TRUE(o.config_check);
    EXPECT_EQ(o.max_in_flight, 3u);
    EXPECT_EQ(o.max_handles, 10u);
    EXPECT_DOUBLE_EQ(o.idle_timeout, 2);
}

TEST(ExporterFlags, ListenAddressesAndLogs)
{
    const char *argv[] = {"olvadi_exporter",
                          "--web.listen-address=localhost:9100",
                          "--web.listen-address",
                          "[::1]:9101",
                          "--web.listen-address=:0",
                          "--web.listen-address=[::]:0",
                          "--web.listen-address=127.0.0.2:0",
                          "--web.config.file=/etc/olvadi/web.yml",
                          "--log.level=debug",
                          "--log.format=json",
                          "--history.limit=0"};
    options o;
    std::string error;
    ASSERT_TRUE(parse_flags(11, argv, &o, &error)) << error;
    // 0 is the lowest limit allowed and not an error; -1 and 100001 are refused in the next test.
    EXPECT_EQ(o.history_limit, 0u);
    // Given once or more, the flag replaces the default address.
    EXPECT_EQ(o.listen, (std::vector<listen_address>{{"127.0.0.1", 9100},
                                                     {"::1", 9101},
                                                     {"0.0.0.0", 0},
                                                     {"::", 0},
                                                     {"127.0.0.2", 0}}));
    // The brackets come back when an IPv6 address is written out, since its own colons would
    // otherwise run into the port's.
    EXPECT_EQ(listen_address_text("::1", 9101), "[::1]:9101");
    EXPECT_EQ(listen_address_text("127.0.0.1", 9100), "127.0.0.1:9100");
    EXPECT_EQ(o.web_config_file, "/etc/olvadi/web.yml");
    EXPECT_EQ(o.log_level_used, log_level::debug);
    EXPECT_EQ(o.log_format_used, log_format::json);
}

// Each inner list is one command line without the program's name, so a case can need two
// arguments, as the repeated listen address does.
TEST(ExporterFlags, RefusesBadFlags)
{
    // The listen cases keep the host strict: IPv6 needs brackets, IPv4 must not have them, and a
    // name other than localhost is refused. Log levels are matched by case, so INFO fails where
    // debug passes above, and a timeout offset needs its unit, so a bare 0.5 fails.
    const std::vector<std::vector<const char *>> cases = {
        {"--unknown=1"},
        {"--config.file"},
        {"--web.listen-address=localhost"},
        {"--web.listen-address=[::1]"},
        {"--web.listen-address=::1:9877"},
        {"--web.listen-address=[127.0.0.1]:9877"},
        {"--web.listen-address=[::g]:9877"},
        {"--web.listen-address=example.org:9877"},
        {"--web.listen-address=127.0.0.1:9877", "--web.listen-address=127.0.0.1:9877"},
        {"--web.config.file="},
        {"--log.level=trace"},
        {"--log.level=INFO"},
        {"--log.format=text"},
        {"--history.limit=-1"},
        {"--history.limit=100001"},
        {"--web.listen-address=127.0.0.1"},
        {"--web.listen-address=127.0.0.1:65536"},
        {"--web.listen-address=127.0.0.1:09877"},
        {"--timeout-offset=0.5"},
        {"--probe.max-in-flight=0"},
        {"--handle.idle-timeout=0s"},
        {"-x"},
    };
    for (const auto &c : cases) {
        // The program's name goes first, or parse_flags would skip the flag under test as argv[0].
        std::vector<const char *> argv = {"olvadi_exporter"};
        argv.insert(argv.end(), c.begin(), c.end());
        // Fresh for each case, so that an error left by an earlier one cannot satisfy the check
        // below.
        options o;
        std::string error;
        EXPECT_FALSE(parse_flags(static_cast<int>(argv.size()), argv.data(), &o, &error)) << c[0];
        EXPECT_FALSE(error.empty()) << c[0];
    }
}

// The list is kept by hand: a new flag is checked only once it is added here as well. The search
// is for the bare name, so the wording of the help text is free to change.
TEST(ExporterFlags, HelpListsEveryFlag)
{
    for (const char *flag : {"--config.file", "--web.listen-address", "--timeout-offset", "--config.check",
                             "--probe.max-in-flight", "--handle.max", "--handle.idle-timeout", "--version", "--help",
                             "--web.config.file", "--log.level", "--log.format", "--history.limit"})
        EXPECT_NE(std::string(USAGE).find(flag), std::string::npos) << flag;
}

// parse_target is stricter than split_target: the port must be in the text, and a host name such
// as device.local is refused. The bad cases also cover spaces at either end, a sign or leading
// zero in the port, and parts that are too many, too few or above 255.
TEST(ExporterTarget, Parses)
{
    struct {
        const char *text;
        bool ok;
        const char *address;
        uint16_t port;
    } cases[] = {
        {"127.0.1.1:5020", true, "127.0.1.1", 5020},
        {"0.0.0.0:1", true, "0.0.0.0", 1},
        {"255.255.255.255:65535", true, "255.255.255.255", 65535},
        {"127.0.1.1:0", false, "", 0},
        {"127.0.1.1:65536", false, "", 0},
        {"127.0.1.1", false, "", 0},
        {"127.0.1:5020", false, "", 0},
        {"127.0.1.1.1:5020", false, "", 0},
        {"127.0.01.1:5020", false, "", 0},
        {"256.0.0.1:5020", false, "", 0},
        {"device.local:5020", false, "", 0},
        {" 127.0.1.1:5020", false, "", 0},
        {"127.0.1.1:5020 ", false, "", 0},
        {"127.0.1.1:+502", false, "", 0},
        {"127.0.1.1:05020", false, "", 0},
        {"[::1]:5020", false, "", 0},
        {"", false, "", 0},
    };
    for (const auto &c : cases) {
        target t;
        EXPECT_EQ(parse_target(c.text, &t), c.ok) << c.text;
        // For a refused text the address and port columns are fillers and are not compared.
        if (c.ok) {
            EXPECT_EQ(t.address, c.address);
            EXPECT_EQ(t.port, c.port);
        }
    }
}

// Checks both bounds on a frame, the size of the reply and the size of the request, each with
// points for which only that bound matters.
TEST(ExporterTarget, ReadFramesSplitAtTheDatagram)
{
    module m;
    m.points.resize(3);
    for (point &p : m.points)
        p.length = 30000;
    // Receives the index of each frame's first point; four slots are more than either case needs.
    size_t firsts[4];
    // 10 + 30000 + 30000 fits a reply of 65,507 bytes; a third does not.
    ASSERT_EQ(read_frames(m, firsts, 4), 2u);
    EXPECT_EQ(firsts[0], 0u);
    // Points 0 and 1 take 60,010 bytes with the header, so the second frame starts at point 2.
    EXPECT_EQ(firsts[1], 2u);
    // One-byte values keep the reply small: all 10,000 would take 10,010 bytes. Only the request's
    // 8 bytes a point can split this read, which leaves 1,813 points for the second frame.
    m.points.assign(10000, point{});
    for (point &p : m.points)
        p.length = 1;
    // The request bound: (65,507 - 10) / 8 = 8,187 entries a frame.
    ASSERT_EQ(read_frames(m, firsts, 4), 2u);
    EXPECT_EQ(firsts[1], 8187u);
}
