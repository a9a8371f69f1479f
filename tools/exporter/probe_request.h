// A /probe request read into what the probe needs, or refused with one line
// saying why (answered 400, nothing sent). Only the request's query and its
// scrape-timeout headers are read, each once.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config.h"
#include "target.h"

namespace exporter {

inline constexpr const char *SCRAPE_TIMEOUT_HEADER = "X-Prometheus-Scrape-Timeout-Seconds";

struct probe_request {
    const module *m = nullptr; // in the configuration that was passed
    target_parts target;
    std::string target_text; // as the query gave it, for the log and the history
    bool debug = false;
    double budget_seconds = 0; // the module's timeout, cut to the scrape timeout less the offset
    std::string budget_note;   // how the budget was found, for the debug view
};

// `query` as query_of gives it; `scrape_timeouts` every value of the scrape
// timeout header (none, one, or more for a request that repeats it).
bool read_probe_request(std::string_view query, const std::vector<std::string> &scrape_timeouts, const config &c,
                        double timeout_offset, probe_request *out, std::string *why);

// A value from the request, as a refusal repeats it: in quotes, at most 100
// bytes, control bytes, quotes and backslashes as \xNN, so that a reason
// stays one line.
std::string shown_value(std::string_view text);

} // namespace exporter
