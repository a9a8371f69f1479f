// The exporter's configuration: modules, each a list of device points and
// how to show them as Prometheus samples. Read from YAML; every error names
// the file and the line.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace exporter {

enum class metric_type { gauge, counter };

struct point {
    uint32_t id = 0;
    uint16_t length = 0;
    std::string name;
    std::string help;
    metric_type type = metric_type::gauge;
    double scale = 1;
    double offset = 0;
    std::vector<std::pair<std::string, std::string>> labels; // sorted by name
};

struct module {
    std::string name;
    uint32_t timeout_ms = 0; // the reply timeout, also the probe's longest wait
    bool timestamp = false;
    uint16_t port = 0; // for a target given without one; 0: such a target is refused
    std::vector<point> points;
};

struct config {
    std::string file;
    std::map<std::string, module> modules;
    uint32_t handle_timeout_ms = 0; // the kept handles' reply timeout, set by whoever loads it
};

// The longest value one read can carry over UDP/IPv4: the largest datagram
// payload less the reply's framing.
inline constexpr uint32_t POINT_LENGTH_MAX = 65497;
// The most the library can hold in microseconds.
inline constexpr uint64_t TIMEOUT_MAX_MS = 4294967;

// Parses the YAML text; `file` only names it in messages. False with
// `error` set to "FILE:LINE: why" on the first fault.
bool parse_config(const std::string &text, const std::string &file, config *out, std::string *error);
// Reads and parses the file.
bool load_config(const std::string &file, config *out, std::string *error);

// "2s", "500ms", "1.5m", "0.5s": a decimal number and one of ms, s, m, h.
// False for anything else or a negative number.
bool parse_duration(const std::string &text, double *seconds);

} // namespace exporter
