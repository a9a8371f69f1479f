/*
 * Turns the text of a probe request into a probe_request, or stops at the first fault with a
 * one-line reason. Query parameters are checked first, then the module is looked up, because the
 * target's default port and the starting budget both come from it. The scrape timeout header comes
 * last and can only shorten that budget. Text taken from the request goes through shown_value
 * before it enters a reason.
 */
#include "probe_request.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "exposition.h"
#include "query.h"

namespace exporter {

// The limit counts input bytes, not output: an escaped byte becomes four characters, so 100
// control bytes give 400 between the quotes. Bytes from 0x80 up pass unchanged.
std::string shown_value(std::string_view text)
{
    std::string out = "\"";
    for (size_t i = 0; i < text.size() && i < 100; ++i) {
        // As a plain char, a byte from 0x80 up could be negative, which would pass the c < 0x20
        // test and be escaped.
        auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F || c == '"' || c == '\\') {
            char escape[5];
            std::snprintf(escape, sizeof escape, "\\x%02x", c);
            out += escape;
        } else {
            out += static_cast<char>(c);
        }
    }
    if (text.size() > 100)
        out += "...";
    return out + "\"";
}

bool read_probe_request(std::string_view query, const std::vector<std::string> &scrape_timeouts, const config &c,
                        double timeout_offset, probe_request *out, std::string *why)
{
    std::vector<query_param> params;
    if (!parse_query(query, &params)) {
        *why = "the query " + shown_value(query) + " has a '%' not followed by two hex digits";
        return false;
    }
    // Repeats must be refused before the values are fetched: param_value returns null for a
    // repeated name as well as a missing one, so after this loop null can only mean missing.
    for (const char *name : {"target", "module", "debug"}) {
        if (param_count(params, name) > 1) {
            *why = std::string("parameter \"") + name + "\" given more than once";
            return false;
        }
    }
    const std::string *target_text = param_value(params, "target");
    const std::string *module_name = param_value(params, "module");
    const std::string *debug_text = param_value(params, "debug");
    if (target_text == nullptr) {
        *why = "parameter \"target\" is missing";
        return false;
    }
    if (module_name == nullptr) {
        *why = "parameter \"module\" is missing";
        return false;
    }
    // Filled locally and moved to *out at the end, so a refusal leaves *out as it was.
    probe_request r;
    if (debug_text) {
        if (*debug_text != "true" && *debug_text != "false") {
            *why = "debug " + shown_value(*debug_text) + " must be true or false";
            return false;
        }
        r.debug = *debug_text == "true";
    }
    auto found = c.modules.find(*module_name);
    if (found == c.modules.end()) {
        *why = "unknown module " + shown_value(*module_name);
        return false;
    }
    // Points into c.modules, so the request must not outlive that configuration.
    r.m = &found->second;
    r.target_text = *target_text;
    switch (split_target(*target_text, r.m->port, &r.target)) {
    case target_form::ok:
        break;
    case target_form::no_port:
        *why = "target " + shown_value(*target_text) + " has no port, and module " + shown_value(r.m->name) +
               " names no default port";
        return false;
    case target_form::bad:
        *why = "target " + shown_value(*target_text) +
               " is not A.B.C.D:PORT or NAME:PORT (a dotted IPv4 address or a host name, port 1 to 65535)";
        return false;
    }

    // The module's timeout, cut to what Prometheus waits less the offset.
    double budget = r.m->timeout_ms / 1000.0;
    // Rounds to a tenth of a millisecond: 0.12344 s becomes 1234.4, then 1234, shown as 123.4 ms.
    auto ms = [](double seconds) { return format_value(std::round(seconds * 1e4) / 10) + " ms"; };
    r.budget_note = "module timeout " + ms(budget);
    if (scrape_timeouts.size() > 1) {
        *why = std::string(SCRAPE_TIMEOUT_HEADER) + " given more than once";
        return false;
    }
    if (scrape_timeouts.size() == 1) {
        const std::string &header = scrape_timeouts[0];
        char *end = nullptr;
        // strtod stops at the first character it can't use, so comparing end with the end of the
        // string refuses "10s". Writing !(scrape > 0) also refuses NaN, and the upper bound
        // refuses infinity.
        double scrape = std::strtod(header.c_str(), &end);
        if (header.empty() || end != header.c_str() + header.size() || !(scrape > 0) || scrape > 1e9) {
            *why = std::string(SCRAPE_TIMEOUT_HEADER) + " " + shown_value(header) + " is not a number of seconds";
            return false;
        }
        // With an offset of 0.5, a scrape timeout of 3 gives 2.5 s, which shortens a 5 s module
        // timeout, while 10 gives 9.5 s and leaves it alone. A scrape timeout of 0.4 gives -0.1,
        // so half of it, 0.2 s, is used.
        double cut = scrape - timeout_offset;
        // An offset as long as the scrape timeout itself would leave nothing:
        // half of it then, so that the answer still comes before Prometheus
        // gives up.
        if (cut <= 0)
            cut = scrape / 2;
        if (cut < budget) {
            budget = cut;
            r.budget_note += ", cut to " + ms(cut) + " (scrape timeout " + header + " s less the offset)";
        }
    }
    r.budget_seconds = budget;
    *out = std::move(r);
    return true;
}

} // namespace exporter
