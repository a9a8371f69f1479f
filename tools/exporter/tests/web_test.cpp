// The web configuration's parser (a table of bad files and the FILE:LINE
// each is refused with), basic authentication, and the log's quoting.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "auth.h"
#include "history.h"
#include "log.h"
#include "tls.h"
#include "web_config.h"

using namespace exporter;

namespace {

// Feeds the web configuration's parser text from memory and checks the stored fields or the start
// of the error, so the files named there need not exist. One parsed configuration goes on to
// tls_context_create, to see that a line remembered while parsing reaches the later error. The
// other tests cover authentication headers, base64, log quoting, the log limiter and the probe
// history. Where a cache, limiter or history lives through a series of calls, their order matters.
// This hash only has to pass the format check; no password is verified against it.
const std::string HASH = "$2b$04$abcdefghijklmnopqrstuuvtgU2k8cXqQ3XR7Qv2nWrn9V5tF3Nxi"; // well-formed

} // namespace

// One full file with a relative and an absolute path, a plain and a quoted hash, then the short
// files that leave TLS off.
TEST(WebConfig, ReadsTheExporterToolkitFormat)
{
    web_config c;
    std::string error;
    // ASSERT, because the checks below mean nothing on a configuration that was not filled.
    ASSERT_TRUE(parse_web_config("tls_server_config:\n"
                                 "  cert_file: server.crt\n"
                                 "  key_file: /etc/keys/server.key\n"
                                 "  client_auth_type: RequireAndVerifyClientCert\n"
                                 "  client_ca_file: ca.crt\n"
                                 "  min_version: TLS13\n"
                                 "basic_auth_users:\n"
                                 "  prometheus: " +
                                     HASH + "\n  other: '" + HASH + "'\n",
                                 "/etc/olvadi/web.yml", &c, &error))
        << error;
    EXPECT_TRUE(c.tls);
    // Relative paths start from the file's directory.
    EXPECT_EQ(c.cert_file, "/etc/olvadi/server.crt");
    // A path that starts with '/' is kept as it is.
    EXPECT_EQ(c.key_file, "/etc/keys/server.key");
    EXPECT_EQ(c.client_ca_file, "/etc/olvadi/ca.crt");
    // Lines count from 1, and cert_file stands on the second. tls_context_create puts this number
    // in its errors.
    EXPECT_EQ(c.cert_line, 2);
    EXPECT_EQ(c.auth, client_auth::require_and_verify);
    EXPECT_EQ(c.min_version, "TLS13");
    EXPECT_EQ(c.users.size(), 2u);
    // The '$' signs need no quoting in YAML. The hash must come back byte for byte, or the right
    // password would no longer match it.
    EXPECT_EQ(c.users.at("prometheus"), HASH);

    // An empty file, or TLS settings without any of the four that turn it
    // on, leaves plain HTTP; users alone are allowed.
    for (const char *text :
         {"", "tls_server_config:\n", "tls_server_config:\n  min_version: TLS13\n", "basic_auth_users:\n"}) {
        web_config d;
        ASSERT_TRUE(parse_web_config(text, "web.yml", &d, &error)) << text << error;
        // min_version alone names no certificate, so it must not switch the server to TLS.
        EXPECT_FALSE(d.tls) << text;
        // A basic_auth_users with nothing after it is a null node, taken as no users and not
        // refused as something other than a mapping.
        EXPECT_TRUE(d.users.empty()) << text;
    }
}

TEST(WebConfig, RefusesBadFilesWithFileAndLine)
{
    const std::string tls = "tls_server_config:\n  cert_file: a.crt\n  key_file: a.key\n";
    // Three of the hash rows break a single rule of the format: 59 bytes instead of 60, cost 03
    // below the minimum of 04, and the variant 2x. substr(6) keeps HASH from its third '$' on, so
    // six new bytes in front make 60 again.
    struct {
        std::string text;
        // Compared with the start of the message alone; two rows stop after the position and leave
        // the wording open.
        std::string error;
    } cases[] = {
        {"basic_auth_users: [\n", "web.yml:2: "},
        {"- a\n", "web.yml:1: the web configuration must be a mapping"},
        {"tls_server_config: {}\nusers:\n", "web.yml:2: unknown key \"users\" in the web configuration"},
        {"http_server_config:\n  http2: false\n", "web.yml:1: \"http_server_config\" in the web configuration is "
                                                  "not supported by olvadi_exporter"},
        {tls + "  cipher_suites: [TLS_AES_128_GCM_SHA256]\n", "web.yml:4: \"cipher_suites\" in tls_server_config is "
                                                              "not supported"},
        {tls + "  cert_file: b.crt\n", "web.yml:4: key \"cert_file\" given twice in tls_server_config"},
        {"tls_server_config:\n  key_file: a.key\n", "web.yml:2: tls_server_config needs cert_file"},
        {"tls_server_config:\n  cert_file: a.crt\n", "web.yml:2: tls_server_config needs key_file"},
        {"tls_server_config:\n  cert_file: [a, b]\n  key_file: a.key\n",
         "web.yml:2: cert_file must be a single value"},
        {tls + "  client_auth_type: RequireClientCert\n",
         "web.yml:4: client_auth_type \"RequireClientCert\" is none"},
        {tls + "  client_auth_type: VerifyClientCertIfGiven\n",
         "web.yml:4: client_auth_type VerifyClientCertIfGiven needs client_ca_file"},
        {tls + "  client_ca_file: ca.crt\n", "web.yml:4: client_ca_file is given without a client_auth_type"},
        {tls + "  min_version: TLS1.2\n", "web.yml:4: min_version \"TLS1.2\" is none of TLS10, TLS11, TLS12, TLS13"},
        {tls + "  min_version: TLS13\n  max_version: TLS12\n", "web.yml:5: max_version TLS12 is below min_version"},
        {"basic_auth_users:\n  - prometheus\n", "web.yml:2: basic_auth_users must be a mapping"},
        {"basic_auth_users:\n  prometheus: secret\n",
         "web.yml:2: the password of user \"prometheus\" is not a bcrypt hash"},
        {"basic_auth_users:\n  a: " + HASH + "\n  b: $1$abc$0123456789012345678901\n",
         "web.yml:3: the password of user \"b\" is not a bcrypt hash"},
        {"basic_auth_users:\n  a: " + HASH.substr(0, 59) + "\n", "web.yml:2: the password of user \"a\""},
        {"basic_auth_users:\n  a: $2b$03" + HASH.substr(6) + "\n", "web.yml:2: the password of user \"a\""},
        {"basic_auth_users:\n  a: $2x$10" + HASH.substr(6) + "\n", "web.yml:2: the password of user \"a\""},
        {"basic_auth_users:\n  'a:b': " + HASH + "\n", "web.yml:2: user name \"a:b\" must be non-empty"},
        {"basic_auth_users:\n  a: " + HASH + "\n  a: " + HASH + "\n", "web.yml:3: "},
        {"basic_auth_users:\n  a: [" + HASH + "]\n", "web.yml:2: a password hash must be a single value"},
    };
    for (const auto &c : cases) {
        web_config w;
        std::string error;
        EXPECT_FALSE(parse_web_config(c.text, "web.yml", &w, &error)) << c.text;
        // rfind from position 0 can match nowhere else, which makes it a test for a prefix.
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.text << "\n got: " << error;
        // A message never repeats a password hash.
        EXPECT_EQ(error.find("abcdefghijklmnop"), std::string::npos) << error;
    }
    web_config w;
    std::string error;
    // An unreadable file fails before any parsing, so its message has no line number.
    EXPECT_FALSE(load_web_config("/nonexistent/web.yml", &w, &error));
    EXPECT_EQ(error, "/nonexistent/web.yml: cannot be read");
}

TEST(WebConfig, CertificateFilesThatCannotBeLoadedNameTheirLine)
{
    web_config c;
    std::string error;
    ASSERT_TRUE(parse_web_config("tls_server_config:\n  key_file: none.key\n  cert_file: none.crt\n",
                                 "/nonexistent/web.yml", &c, &error));
    EXPECT_EQ(tls_context_create(c, &error), nullptr);
    // What follows the prefix is OpenSSL's own reason and is not compared.
    EXPECT_EQ(error.rfind("/nonexistent/web.yml:3: cert_file \"/nonexistent/none.crt\" cannot be loaded: ", 0), 0u)
        << error;
}

// The rows share one cache and run in order. After the first successes, a wrong password, a
// password with one byte more and another user with the same password must still fail.
TEST(BasicAuth, ChecksUserAndPassword)
{
    // Cost 4 is the lowest that valid_bcrypt_hash accepts, 2^4 = 16 rounds, which keeps the test
    // quick.
    const std::string hash = bcrypt_hash("right horse", 4);
    ASSERT_TRUE(valid_bcrypt_hash(hash)) << hash;
    const std::map<std::string, std::string> users = {{"prometheus", hash}, {"other", bcrypt_hash("x", 4)}};
    auth_cache cache;
    std::string user;
    // "prometheus:right horse" and others, in base64.
    struct {
        const char *header;
        bool ok;
    } cases[] = {
        {"Basic cHJvbWV0aGV1czpyaWdodCBob3JzZQ==", true},
        {"basic cHJvbWV0aGV1czpyaWdodCBob3JzZQ==", true},  // the scheme is case-insensitive
        {"Basic cHJvbWV0aGV1czpyaWdodCBob3JzZQ==", true},  // again, from what was remembered
        {"Basic cHJvbWV0aGV1czp3cm9uZw==", false},         // prometheus:wrong
        {"Basic cHJvbWV0aGV1czpyaWdodCBob3JzZSA=", false}, // a trailing space
        {"Basic b3RoZXI6cmlnaHQgaG9yc2U=", false},         // other:right horse
        {"Basic bm9ib2R5OnJpZ2h0IGhvcnNl", false},         // nobody:right horse
        {"Basic cHJvbWV0aGV1cw==", false},                 // no colon
        {"Basic cHJvbWV0aGV1czpyaWdodCBob3JzZQ", false},   // unpadded
        {"Basic cHJvbWV0aGV1czpyaWdodC@ob3JzZQ==", false}, // not base64
        {"Bearer cHJvbWV0aGV1czpyaWdodCBob3JzZQ==", false},
        {"", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(basic_auth_check(users, c.header, &cache, &user), c.ok) << c.header;
    // Without users nobody passes: the caller asks only when there are some.
    EXPECT_FALSE(basic_auth_check({}, cases[0].header, &cache, &user));
}

// Four characters give three bytes, less one for each '=' at the end.
TEST(BasicAuth, Base64)
{
    std::string out;
    // In AP8= the values 0, 15 and 60 join to the bits of 00 and ff. The length 2 is given because
    // the string would otherwise end at its zero byte.
    for (auto [text, bytes] : std::vector<std::pair<std::string, std::string>>{{"", ""},
                                                                               {"YQ==", "a"},
                                                                               {"YWI=", "ab"},
                                                                               {"YWJj", "abc"},
                                                                               {"AP8=", std::string("\0\xff", 2)}}) {
        ASSERT_TRUE(base64_decode(text, &out)) << text;
        EXPECT_EQ(out, bytes) << text;
    }
    // Refused are a length that is no multiple of four, a '=' before the end, a space, and Y===,
    // whose single character holds 6 bits and so no whole byte.
    for (const char *bad : {"Y", "YQ=", "Y===", "YQ==YQ==", "=YQ=", "Y Q=", "YQ=a"})
        EXPECT_FALSE(base64_decode(bad, &out)) << bad;
}

TEST(Log, LogfmtAndJsonQuoting)
{
    // The address goes bare, colon included, while a space forces quotes. An empty value is
    // written as a pair of quotes, so the key is not left without one.
    EXPECT_EQ(log_line_text(log_format::logfmt, log_level::info, "Probe failed",
                            {{"target", "127.0.0.2:5020"}, {"module", "a b"}, {"err", "x=\"1\"\n\\"}, {"e", ""}}),
              "level=info msg=\"Probe failed\" target=127.0.0.2:5020 module=\"a b\" err=\"x=\\\"1\\\"\\n\\\\\" "
              "e=\"\"");
    EXPECT_EQ(log_line_text(log_format::logfmt, log_level::warn, "x", {{"k", std::string("\x01\x7f\t\r", 4)}}),
              "level=warn msg=x k=\"\\u0001\\u007f\\t\\r\"");
    // The JSON text is a run of members without the surrounding braces, and a value that looks
    // like a number stays a string.
    EXPECT_EQ(log_line_text(log_format::json, log_level::error, "a \"b\"", {{"k", "\x1f\\"}, {"n", "2"}}),
              "\"level\":\"error\",\"msg\":\"a \\\"b\\\"\",\"k\":\"\\u001f\\\\\",\"n\":\"2\"");
    log_level l;
    log_format f;
    EXPECT_TRUE(parse_log_level("warn", &l) && l == log_level::warn);
    // Names must match in full.
    EXPECT_FALSE(parse_log_level("warning", &l));
    EXPECT_TRUE(parse_log_format("json", &f) && f == log_format::json);
}

TEST(Log, LimiterHoldsBackFloodsAndCountsThem)
{
    log_limiter limit(2, 3); // 2 a second, 3 at once
    // A value that no call here should report, so the 0 below proves that allow wrote it.
    unsigned long held = 99;
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(limit.allow(10.0, &held));
    EXPECT_EQ(held, 0u);
    // 0.1 s at 2 a second earns 0.2 of a line, not enough for one.
    for (int i = 0; i < 5; ++i)
        EXPECT_FALSE(limit.allow(10.1, &held));
    // Half a second gives one line back, which tells of the five held back.
    EXPECT_TRUE(limit.allow(10.6, &held));
    EXPECT_EQ(held, 5u);
    // The 0.6 s since the burst earned 1.2 lines and one is spent, so 0.2 is left and this call is
    // held back.
    EXPECT_FALSE(limit.allow(10.6, &held));
    EXPECT_TRUE(limit.allow(100, &held));
    // The count began again once the 5 was reported, so it is 1 and not 6.
    EXPECT_EQ(held, 1u);
}

TEST(History, KeepsTheNewestUpToTheLimitAndEscapes)
{
    probe_history h(3);
    // Five entries go into a history of three, so 1 and 2 drop out. Entry 5 carries 16 and the
    // others 0, which puts both outcomes on the page.
    for (int i = 1; i <= 5; ++i)
        h.add({1799000000.0 + i, "127.0.0." + std::to_string(i) + ":5020", "m<" + std::to_string(i) + ">",
               i == 5 ? 16 : 0, 0.0015});
    auto r = h.recent();
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].target, "127.0.0.5:5020"); // newest first
    EXPECT_EQ(r[2].target, "127.0.0.3:5020");
    std::string html = history_html(r);
    // 1799000005 seconds after the epoch is 18:13:25 UTC on that day; the time of day is not
    // compared.
    EXPECT_NE(html.find("<td>2027-01-03T"), std::string::npos) << html;
    EXPECT_NE(html.find("<td>m&lt;5&gt;</td><td>127.0.0.5:5020</td><td>failed: 16 (no reply"), std::string::npos)
        << html;
    // 0.0015 s is shown in milliseconds with three decimals.
    EXPECT_NE(html.find("<td>success</td><td>1.500 ms</td>"), std::string::npos) << html;
    EXPECT_EQ(html.find("m<"), std::string::npos);
    // A limit of 0 keeps nothing, and adding is still allowed.
    probe_history none(0);
    none.add({1, "a", "b", 0, 0});
    EXPECT_TRUE(none.recent().empty());
}
