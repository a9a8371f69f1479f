// Prometheus's text exposition format (version 0.0.4): metric families with
// their HELP and TYPE lines, samples with escaped labels, and the answer of
// one probe.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "config.h"

namespace exporter {

inline constexpr const char *EXPOSITION_CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8";

using label_list = std::vector<std::pair<std::string, std::string>>;

bool valid_metric_name(const std::string &name);
// Also refuses the names Prometheus keeps for itself (__...).
bool valid_label_name(const std::string &name);
// The names of the samples every probe gives (olvadi_probe_*,
// olvadi_device_timestamp), which no point may take.
bool is_reserved_metric_name(const std::string &name);

// Go's spelling of a float as Prometheus reads it: the shortest decimal that
// reads back the same, NaN, +Inf, -Inf.
std::string format_value(double v);

void write_family(std::string *out, const std::string &name, const std::string &help, const char *type);
void write_sample(std::string *out, const std::string &name, const label_list &labels, double value);

// A point of 1 to 8 bytes: their big-endian unsigned number times scale plus
// offset.
double point_value(const point &p, const uint8_t *bytes);
std::string hex(const uint8_t *bytes, size_t n);

// What one probe found out, to be shown.
struct probe_outcome {
    int32_t result_code = 0; // the library's; 0 when every exchange succeeded
    double duration_seconds = 0;
    std::vector<std::vector<uint8_t>> values; // per point, in the module's order (empty on failure)
    uint32_t timestamp[2] = {0, 0};
};

// The probe's answer: olvadi_probe_success, _result_code, _duration_seconds,
// then on success one sample per point and the timestamp words.
std::string probe_text(const module &m, const probe_outcome &o);

} // namespace exporter
