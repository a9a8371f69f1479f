// A /probe request read once: the query, the parameters, the target's forms
// and the scrape-timeout header, each a table of cases.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config.h"
#include "probe_request.h"
#include "query.h"
#include "target.h"

using namespace exporter;

namespace {

// Runs the query splitter, the probe request reader and the target splitter over tables of inputs
// and compares each outcome with the one written in its row. The request test repeats some cases
// of the other two, but looks at the refusal text and at the host, port and time budget that come
// out. This fixture gives it two modules that differ in timeout, 2000 against 1000 ms, and in that
// "named" alone sets a port, so a result shows which module was used. The tests share no state.
config two_modules()
{
    config c;
    module one;
    one.name = "one";
    one.timeout_ms = 2000;
    one.timestamp = true;
    module named;
    named.name = "named";
    named.timeout_ms = 1000;
    named.timestamp = true;
    named.port = 502;
    c.modules.emplace("one", one);
    c.modules.emplace("named", named);
    return c;
}

} // namespace

// Pairs come back in the order of the query, duplicates included; it is the request reader that
// refuses a repeated name. An empty piece, as in a=1&&b=, yields nothing, a name without '=' gets
// an empty value, and the first '=' ends the name, so a=b=c is a with b=c. Names are decoded as
// well as values: t%61rget arrives as target.
TEST(ExporterQuery, SplitOnAmpersandOnlyAndDecoded)
{
    struct {
        const char *query;
        // False where a '%' lacks its two hex digits, in a name as much as in a value; params is
        // then not compared.
        bool ok;
        std::vector<std::pair<std::string, std::string>> params;
    } cases[] = {
        {"", true, {}},
        {"a=1&b=2", true, {{"a", "1"}, {"b", "2"}}},
        // A ';' is part of the value, never a separator.
        {"module=one;target=127.0.0.2:5", true, {{"module", "one;target=127.0.0.2:5"}}},
        {"a=1&&b=&c", true, {{"a", "1"}, {"b", ""}, {"c", ""}}},
        {"a=1&a=1", true, {{"a", "1"}, {"a", "1"}}},
        {"t%61rget=127.0.0.2%3A5&x=a+b%20c", true, {{"target", "127.0.0.2:5"}, {"x", "a b c"}}},
        {"=v", true, {{"", "v"}}},
        {"a=b=c", true, {{"a", "b=c"}}},
        {"a=%", false, {}},
        {"a=%4", false, {}},
        {"a=%zz", false, {}},
        {"%=1", false, {}},
    };
    for (const auto &c : cases) {
        std::vector<query_param> got;
        ASSERT_EQ(parse_query(c.query, &got), c.ok) << c.query;
        if (!c.ok)
            continue;
        // The sizes must match before the loop, which indexes c.params by positions in got. EXPECT
        // would carry on and could read past its end.
        ASSERT_EQ(got.size(), c.params.size()) << c.query;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].name, c.params[i].first) << c.query;
            EXPECT_EQ(got[i].value, c.params[i].second) << c.query;
        }
    }
    // The cut is at the first '?', so a later one stays in the query.
    EXPECT_EQ(query_of("/probe?a=1?b"), "a=1?b");
    EXPECT_EQ(query_of("/probe"), "");
}

TEST(ExporterProbeRequest, RefusalsAndBudgets)
{
    const config c = two_modules();
    struct {
        const char *query;
        // The values of the scrape-timeout header, one entry per occurrence. Without one the
        // module's timeout is the whole budget.
        std::vector<std::string> headers;
        const char *refusal; // null: accepted
        // Host, port and budget are compared for accepted rows alone, so refused ones carry null
        // and zeros.
        const char *host;
        uint16_t port;
        // In seconds, after the offset of 0.5 is taken from the header: 1.5 gives 1.0 and 0.7
        // gives 0.2. A header of 0.3 is below the offset and is halved to 0.15 instead. The
        // module's timeout is the ceiling: 10 would leave 9.5 but ends at 2.0.
        double budget;
    } cases[] = {
        {"target=127.0.0.2:5020&module=one", {}, nullptr, "127.0.0.2", 5020, 2.0},
        // What the HTTP library's own parameters and a split on ';' once
        // disagreed on: one reading only, and a clear refusal.
        {"module=one;target=127.0.0.2:5020", {}, "parameter \"target\" is missing", nullptr, 0, 0},
        {"target=127.0.0.2:5020;module=one", {}, "parameter \"module\" is missing", nullptr, 0, 0},
        {"target=127.0.0.2:5020&module=one;target=127.0.0.3:1",
         {},
         "unknown module \"one;target=127.0.0.3:1\"",
         nullptr,
         0,
         0},
        {"target=127.0.0.2:5020;x&module=one", {}, "is not A.B.C.D:PORT or NAME:PORT", nullptr, 0, 0},
        {"target=127.0.0.2:5020&target=127.0.0.2:5020&module=one",
         {},
         "parameter \"target\" given more than once",
         nullptr,
         0,
         0},
        {"target=127.0.0.2:5020&target=&module=one", {}, "parameter \"target\" given more than once", nullptr, 0, 0},
        {"target=&module=one", {}, "target \"\" is not A.B.C.D:PORT", nullptr, 0, 0},
        {"target&module=one", {}, "target \"\" is not A.B.C.D:PORT", nullptr, 0, 0},
        {"target=127.0.0.2:5020&module=", {}, "unknown module \"\"", nullptr, 0, 0},
        {"target=127.0.0.2:5020&module=one&module=one",
         {},
         "parameter \"module\" given more than once",
         nullptr,
         0,
         0},
        {"target=127.0.0.2:5020&module=one&debug=true&debug=true",
         {},
         "parameter \"debug\" given more than once",
         nullptr,
         0,
         0},
        {"target=127.0.0.2:5020&module=one&debug=", {}, "debug \"\" must be true or false", nullptr, 0, 0},
        {"target=127.0.0.2%3A5020&module=one&x=%G0", {}, "not followed by two hex digits", nullptr, 0, 0},
        {"target=127.0.0.2&module=one", {}, "has no port, and module \"one\" names no default port", nullptr, 0, 0},
        {"target=127.0.0.2&module=named", {}, nullptr, "127.0.0.2", 502, 1.0},
        {"target=device-7.example:5020&module=named", {}, nullptr, "device-7.example", 5020, 1.0},
        {"target=127.0.3:5020&module=one", {}, "is not A.B.C.D:PORT", nullptr, 0, 0},
        {"target=300.1.1.1:5020&module=one", {}, "is not A.B.C.D:PORT", nullptr, 0, 0},
        {"target=127.0.0.2:5020&module=one", {"1.5"}, nullptr, "127.0.0.2", 5020, 1.0},
        {"target=127.0.0.2:5020&module=one", {"0.7"}, nullptr, "127.0.0.2", 5020, 0.2},
        // No less than the offset: half the scrape timeout.
        {"target=127.0.0.2:5020&module=one", {"0.3"}, nullptr, "127.0.0.2", 5020, 0.15},
        {"target=127.0.0.2:5020&module=one", {"10"}, nullptr, "127.0.0.2", 5020, 2.0},
        {"target=127.0.0.2:5020&module=one", {""}, "is not a number of seconds", nullptr, 0, 0},
        {"target=127.0.0.2:5020&module=one", {"soon"}, "is not a number of seconds", nullptr, 0, 0},
        {"target=127.0.0.2:5020&module=one", {"nan"}, "is not a number of seconds", nullptr, 0, 0},
        {"target=127.0.0.2:5020&module=one", {"-1"}, "is not a number of seconds", nullptr, 0, 0},
        {"target=127.0.0.2:5020&module=one", {"1", "1"}, "given more than once", nullptr, 0, 0},
    };
    for (const auto &k : cases) {
        // Fresh for each row, so a field left unset cannot pass with the value of the row before.
        probe_request r;
        std::string why;
        bool ok = read_probe_request(k.query, k.headers, c, 0.5, &r, &why);
        if (k.refusal) {
            EXPECT_FALSE(ok) << k.query;
            // A search, not an equality, which leaves the rest of the wording free to change.
            EXPECT_NE(why.find(k.refusal), std::string::npos) << k.query << ": " << why;
            EXPECT_EQ(why.find('\n'), std::string::npos) << why;
            // k.host is null in refused rows, and comparing a std::string with a null pointer is
            // undefined.
            continue;
        }
        ASSERT_TRUE(ok) << k.query << ": " << why;
        EXPECT_EQ(r.target.host, k.host) << k.query;
        EXPECT_EQ(r.target.port, k.port) << k.query;
        // 0.7 - 0.5 is not exactly 0.2 in binary; this comparison allows the few units in the last
        // place between them.
        EXPECT_DOUBLE_EQ(r.budget_seconds, k.budget) << k.query;
    }
}

// Digits and dots are an address or nothing: the system's resolver would
// read 127.0.3 as 127.0.0.3 and look 300.1.1.1 up in DNS. No case here
// reaches a resolver.
TEST(ExporterTarget, DigitsAndDotsAreADottedQuadOrRefused)
{
    struct {
        const char *text;
        uint16_t default_port;
        target_form form;
        bool is_address;
    } cases[] = {
        {"127.0.0.2:5020", 0, target_form::ok, true},
        {"255.255.255.255:1", 0, target_form::ok, true},
        {"0.0.0.0:65535", 0, target_form::ok, true},
        {"127.0.0.2", 502, target_form::ok, true},
        {"127.0.0.2", 0, target_form::no_port, true},
        {"127.0.3:5020", 0, target_form::bad, false},
        {"127.0.3", 502, target_form::bad, false},
        {"300.1.1.1:5020", 0, target_form::bad, false},
        {"1.2.3.4.5:5020", 0, target_form::bad, false},
        {"127.0.0.02:5020", 0, target_form::bad, false},
        {"127..0.2:5020", 0, target_form::bad, false},
        {"127.0.0.2.:5020", 0, target_form::bad, false},
        {"2130706434:5020", 0, target_form::bad, false},
        {"...:5020", 0, target_form::bad, false},
        // Other spellings of an address that the resolver takes without a
        // lookup are refused as well.
        {"0x7f.0.0.2:5020", 0, target_form::bad, false},
        {"0x7f000002:5020", 0, target_form::bad, false},
        {"127.0.0.2:0", 0, target_form::bad, false},
        {"127.0.0.2:65536", 0, target_form::bad, false},
        {"127.0.0.2:05020", 0, target_form::bad, false},
        {"127.0.0.2:", 502, target_form::bad, false},
        {":5020", 0, target_form::bad, false},
        {"device-7.example:5020", 0, target_form::ok, false},
        {"device-7", 502, target_form::ok, false},
        {"device-7", 0, target_form::no_port, false},
        {"1e100.net:5020", 0, target_form::ok, false},
        {"device 7:5020", 0, target_form::bad, false},
        {"device..example:5020", 0, target_form::bad, false},
        {"[::1]:5020", 0, target_form::bad, false},
        {"", 502, target_form::bad, false},
    };
    for (const auto &c : cases) {
        target_parts t;
        EXPECT_EQ(split_target(c.text, c.default_port, &t), c.form) << c.text;
        // The parts are looked at after ok alone; for the other forms the verdict is all that is
        // compared.
        if (c.form == target_form::ok) {
            EXPECT_EQ(t.is_address, c.is_address) << c.text;
        }
    }
    // The check on its own takes no port: four parts pass, three do not.
    EXPECT_TRUE(is_dotted_quad("10.0.0.1"));
    EXPECT_FALSE(is_dotted_quad("10.0.0"));
}
