// The exporter's log, in the shape Prometheus's exporters write theirs:
// one line per event on standard error, logfmt (ts=... level=... msg=...
// key=value) or JSON, below a level chosen on the command line. Safe to call
// from any thread; a line is written whole.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace exporter {

enum class log_level { debug, info, warn, error };
enum class log_format { logfmt, json };

// "debug", "info", "warn", "error" / "logfmt", "json"; false for anything else.
bool parse_log_level(const std::string &text, log_level *out);
bool parse_log_format(const std::string &text, log_format *out);

using log_fields = std::vector<std::pair<std::string, std::string>>;

// Lines below `level` are dropped; the default is info in logfmt.
void log_setup(log_level level, log_format format);
bool log_enabled(log_level level);
void log_event(log_level level, const std::string &msg, const log_fields &fields = {});

// Lines that may come in floods (a failed probe each, from a fleet of silent
// devices) pass through a token bucket: `per_second` on average, `burst` at
// once. allow() says whether a line may be written at `now_seconds` (any
// monotonic clock) and how many were held back since the last one allowed.
class log_limiter {
public:
    log_limiter(double per_second, double burst);
    bool allow(double now_seconds, unsigned long *held_back);

private:
    std::mutex lock_;
    double per_second_, burst_, tokens_, last_ = -1;
    unsigned long held_back_ = 0;
};

// One line without the time stamp, for the tests: what log_event writes
// after "ts=...", or a JSON object without "ts".
std::string log_line_text(log_format format, log_level level, const std::string &msg, const log_fields &fields);

// A logfmt value, quoted when it holds a space, '=', '"', a control byte or
// nothing, with \" \\ \n \r \t and \u00XX escapes inside the quotes.
std::string logfmt_value(const std::string &text);
// A JSON string literal, quotes included.
std::string json_string(const std::string &text);

} // namespace exporter
