/*
 * Keeps the latest probe results in memory and renders them as an HTML table. Writers and readers
 * share one queue under a lock, and a reader gets a copy, so the slower work of building the page
 * holds up no probe.
 */
#include "history.h"

#include <time.h>

#include <cmath>
#include <cstdio>

#include "olvadi.h"

namespace exporter {

// Goes through the input once, so the '&' of an entity it has just written is not escaped again:
// "a<b" becomes "a&lt;b".
std::string html_escape(const std::string &text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

namespace {

std::string utc_text(double seconds)
{
    // The cast drops the fraction, which is printed as milliseconds below: 12.25 gives second 12
    // and 250 ms.
    time_t whole = static_cast<time_t>(seconds);
    tm utc;
    gmtime_r(&whole, &utc);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<int>((seconds - static_cast<double>(whole)) * 1000) % 1000);
    return text;
}

} // namespace

void probe_history::add(probe_record r)
{
    // This return is needed for more than speed: with a limit of 0 the size test below would hold
    // for an empty queue and pop from it.
    if (limit_ == 0)
        return;
    std::lock_guard<std::mutex> guard(lock_);
    // Each call adds one record, so dropping one is enough to keep the size within the limit.
    if (records_.size() >= limit_)
        records_.pop_front();
    records_.push_back(std::move(r));
}

std::vector<probe_record> probe_history::recent() const
{
    std::lock_guard<std::mutex> guard(lock_);
    // The copy is finished before the guard releases the lock; walking backwards puts the newest
    // first.
    return std::vector<probe_record>(records_.rbegin(), records_.rend());
}

std::string history_html(const std::vector<probe_record> &records)
{
    std::string out = "<table>\n<tr><th>Ended (UTC)</th><th>Module</th><th>Target</th><th>Result</th>"
                      "<th>Duration</th></tr>\n";
    for (const probe_record &r : records) {
        char duration[32];
        std::snprintf(duration, sizeof duration, "%.3f ms", r.duration_seconds * 1000);
        std::string result = r.result_code == 0 ? std::string("success")
                                                : "failed: " + std::to_string(r.result_code) + " (" +
                                                      html_escape(olvadi_result_text(r.result_code)) + ")";
        out += "<tr><td>" + utc_text(r.time) + "</td><td>" + html_escape(r.module) + "</td><td>" +
               html_escape(r.target) + "</td><td>" + result + "</td><td>" + duration + "</td></tr>\n";
    }
    return out + "</table>\n";
}

} // namespace exporter
