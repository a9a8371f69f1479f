/*
 * Formats events and writes them to standard error. log_event tests the level, builds the line in
 * the chosen format, puts the time in front and writes it under a lock. Level and format are
 * atomics set by log_setup, so threads read them without that lock. log_limiter stands apart:
 * log_event does not consult it, and a caller that wants a limit asks it first.
 */
#include "log.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>

namespace exporter {

namespace {

std::atomic<log_level> min_level{log_level::info};
std::atomic<log_format> format_used{log_format::logfmt};
std::mutex write_lock;

const char *level_name(log_level level)
{
    switch (level) {
    case log_level::debug:
        return "debug";
    case log_level::info:
        return "info";
    case log_level::warn:
        return "warn";
    case log_level::error:
        return "error";
    }
    return "error";
}

// RFC 3339 in UTC with milliseconds, as the Go exporters write it.
std::string now_text()
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    tm utc;
    gmtime_r(&ts.tv_sec, &utc);
    char text[96];
    // Whole milliseconds, cut and not rounded: 987654321 ns prints as 987.
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, ts.tv_nsec / 1000000);
    return text;
}

// Serves both logfmt and JSON. Bytes from 0x80 up pass unchanged, which keeps UTF-8 sequences
// whole.
void append_escaped(std::string *out, const std::string &text)
{
    for (char ch : text) {
        // Where char is signed, a byte such as 0xC3 would be negative and pass for a control byte
        // below.
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"':
            *out += "\\\"";
            break;
        case '\\':
            *out += "\\\\";
            break;
        case '\n':
            *out += "\\n";
            break;
        case '\r':
            *out += "\\r";
            break;
        case '\t':
            *out += "\\t";
            break;
        default:
            if (c < 0x20 || c == 0x7F) {
                char escape[8];
                std::snprintf(escape, sizeof escape, "\\u%04x", c);
                *out += escape;
            } else {
                *out += ch;
            }
        }
    }
}

} // namespace

bool parse_log_level(const std::string &text, log_level *out)
{
    // Comparing with level_name keeps the accepted spellings the same as the written ones.
    for (log_level l : {log_level::debug, log_level::info, log_level::warn, log_level::error})
        if (text == level_name(l)) {
            *out = l;
            return true;
        }
    return false;
}

bool parse_log_format(const std::string &text, log_format *out)
{
    if (text == "logfmt" || text == "json") {
        *out = text == "json" ? log_format::json : log_format::logfmt;
        return true;
    }
    return false;
}

std::string logfmt_value(const std::string &text)
{
    bool quote = text.empty();
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        // A backslash alone does not force quotes, so a\b is written as it stands; inside quotes
        // it is doubled.
        quote = quote || c <= 0x20 || c == '=' || c == '"' || c == 0x7F;
    }
    if (!quote)
        return text;
    std::string out = "\"";
    append_escaped(&out, text);
    return out + "\"";
}

std::string json_string(const std::string &text)
{
    std::string out = "\"";
    append_escaped(&out, text);
    return out + "\"";
}

std::string log_line_text(log_format format, log_level level, const std::string &msg, const log_fields &fields)
{
    std::string line;
    if (format == log_format::json) {
        // The braces are left out because log_event puts "ts" first and closes the object.
        line = std::string("\"level\":\"") + level_name(level) + "\",\"msg\":" + json_string(msg);
        // Appended piece by piece: g++ 12 at -O2 warns (-Wrestrict, wrongly)
        // of "," + a temporary string.
        for (const auto &[key, value] : fields) {
            line += ',';
            line += json_string(key);
            line += ':';
            line += json_string(value);
        }
        return line;
    }
    line = std::string("level=") + level_name(level) + " msg=" + logfmt_value(msg);
    for (const auto &[key, value] : fields) {
        line += ' ';
        // Keys are written bare here, unlike in JSON, so callers must pass ones without spaces or
        // '='.
        line += key;
        line += '=';
        line += logfmt_value(value);
    }
    return line;
}

log_limiter::log_limiter(double per_second, double burst) : per_second_(per_second), burst_(burst), tokens_(burst) {}

bool log_limiter::allow(double now_seconds, unsigned long *held_back)
{
    std::lock_guard<std::mutex> guard(lock_);
    // A negative last_ marks the first call, when the bucket is still full. With 5 per second and
    // a burst of 20, an empty bucket gains one token in 0.2 s, and after 10 s holds 20, not 50.
    if (last_ >= 0)
        tokens_ = std::min(burst_, tokens_ + (now_seconds - last_) * per_second_);
    // Moved on for refused lines too, since their elapsed time has already been credited and would
    // otherwise count twice.
    last_ = now_seconds;
    if (tokens_ < 1) {
        ++held_back_;
        return false;
    }
    tokens_ -= 1;
    *held_back = held_back_;
    // Starting again from 0 makes each held-back line count in one report only.
    held_back_ = 0;
    return true;
}

void log_setup(log_level level, log_format format)
{
    // Two separate stores: an event logged in between can see the new level with the old format.
    min_level = level;
    format_used = format;
}

bool log_enabled(log_level level)
{
    // Relies on log_level being declared from least to most severe.
    return level >= min_level.load(std::memory_order_relaxed);
}

void log_event(log_level level, const std::string &msg, const log_fields &fields)
{
    if (!log_enabled(level))
        return;
    log_format format = format_used.load(std::memory_order_relaxed);
    // Line and time are made before the lock is taken, which keeps it short; lines from two
    // threads may therefore appear slightly out of time order.
    std::string body = log_line_text(format, level, msg, fields);
    std::string line = format == log_format::json ? "{\"ts\":\"" + now_text() + "\"," + body + "}\n"
                                                  : "ts=" + now_text() + " " + body + "\n";
    std::lock_guard<std::mutex> guard(write_lock);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

} // namespace exporter
