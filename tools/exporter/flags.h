// The exporter's command line, in the style of Prometheus's exporters:
// --name=value or --name value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace exporter {

struct options {
    std::string config_file = "/etc/olvadi/exporter.yml";
    std::string listen_host = "127.0.0.1";
    uint16_t listen_port = 9877; // 0: the system picks one, printed at start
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

// "HOST:PORT" with HOST a dotted IPv4 address or empty (every address).
bool parse_listen_address(const std::string &text, std::string *host, uint16_t *port);

} // namespace exporter
