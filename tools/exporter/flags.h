// The exporter's command line, in the style of Prometheus's exporters:
// --name=value or --name value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "log.h"

namespace exporter {

struct listen_address {
    std::string host;  // a numeric IPv4 or IPv6 address
    uint16_t port = 0; // 0: the system picks one, printed at start
    bool operator==(const listen_address &) const = default;
};

struct options {
    std::string config_file = "/etc/olvadi/exporter.yml";
    std::vector<listen_address> listen = {{"127.0.0.1", 9877}}; // --web.listen-address, once or more
    std::string web_config_file;                                // empty: plain HTTP, no users
    log_level log_level_used = log_level::info;
    log_format log_format_used = log_format::logfmt;
    size_t history_limit = 100;  // recent probes on the landing page; 0: none
    double timeout_offset = 0.5; // seconds taken off Prometheus's scrape timeout
    bool config_check = false;
    size_t max_in_flight = 512; // probes at once; more answer 503
    size_t max_handles = 10000; // devices with a kept handle; more answer 503
    double idle_timeout = 300;  // seconds before an unused handle is closed
    bool help = false;
    bool version = false;
};

extern const char *const USAGE;

// False with `error` set for an unknown flag or a bad value.
bool parse_flags(int argc, const char *const *argv, options *out, std::string *error);

// "HOST:PORT" with HOST a dotted IPv4 address, localhost (127.0.0.1), an
// IPv6 address in brackets ([::1]) or empty (every IPv4 address).
bool parse_listen_address(const std::string &text, std::string *host, uint16_t *port);
// HOST:PORT again, IPv6 in brackets, as the start line shows it.
std::string listen_address_text(const std::string &host, int port);

} // namespace exporter
