// The most recent probes, for the landing page (--history.limit), as
// blackbox_exporter lists its own: when, which module and target, the
// result and how long it took. Nothing of the device's values is kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace exporter {

struct probe_record {
    double time = 0; // seconds since the epoch, when the probe ended
    std::string target, module;
    int32_t result_code = 0;
    double duration_seconds = 0;
};

class probe_history {
public:
    explicit probe_history(size_t limit) : limit_(limit) {}
    // Keeps the record, dropping the oldest beyond the limit; a limit of 0
    // keeps nothing.
    void add(probe_record r);
    // Newest first.
    std::vector<probe_record> recent() const;
    size_t limit() const { return limit_; }

private:
    mutable std::mutex lock_;
    std::deque<probe_record> records_; // oldest first
    size_t limit_;
};

// The records as an HTML table, every text escaped.
std::string history_html(const std::vector<probe_record> &records);

// Text for an HTML page: & < > and " as entities.
std::string html_escape(const std::string &text);

} // namespace exporter
