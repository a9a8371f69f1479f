/*
 * Turns a module's points and the bytes a probe read for them into Prometheus text. probe_text
 * drives the rest: it writes the probe's own gauges, stops there on a failure, and otherwise walks
 * the points, heading each family through write_family and adding its lines through write_sample.
 * Help and label values are escaped on the way out, but metric and label names are copied as they
 * are, so they must have passed valid_metric_name and valid_label_name before. The functions share
 * no mutable state, so several probes can be rendered at once.
 */
#include "exposition.h"

#include <charconv>
#include <cmath>

namespace exporter {

namespace {

bool name_char(char c, bool first, bool colon)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_')
        return true;
    if (colon && c == ':')
        return true;
    return !first && c >= '0' && c <= '9';
}

// Quotes are escaped for label values, which stand between quotes; HELP text keeps them. The
// backslash has to be doubled too, or a backslash followed by the letter n would read back as a
// newline.
void append_escaped(std::string *out, const std::string &text, bool quotes)
{
    for (char c : text) {
        if (c == '\\')
            *out += "\\\\";
        else if (c == '\n')
            *out += "\\n";
        else if (quotes && c == '"')
            *out += "\\\"";
        else
            *out += c;
    }
}

} // namespace

bool valid_metric_name(const std::string &name)
{
    if (name.empty())
        return false;
    for (size_t i = 0; i < name.size(); ++i)
        if (!name_char(name[i], i == 0, true))
            return false;
    return true;
}

bool valid_label_name(const std::string &name)
{
    // A lone "_" passes: compare then sees one character, which differs from "__".
    if (name.empty() || name.compare(0, 2, "__") == 0)
        return false;
    for (size_t i = 0; i < name.size(); ++i)
        if (!name_char(name[i], i == 0, false))
            return false;
    return true;
}

bool is_reserved_metric_name(const std::string &name)
{
    // 13 and 16 are the lengths of the two prefixes; change a prefix and its count together, or
    // the comparison no longer matches.
    return name.compare(0, 13, "olvadi_probe_") == 0 || name == "olvadi_device_timestamp" ||
           name.compare(0, 16, "olvadi_exporter_") == 0;
}

std::string format_value(double v)
{
    if (std::isnan(v))
        return "NaN";
    if (std::isinf(v))
        return v > 0 ? "+Inf" : "-Inf";
    // The shortest form of a double takes at most 24 characters, so 32 is enough and ec needs no
    // check. to_chars writes no terminator, hence the string built up to end.
    char buffer[32];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, v);
    return std::string(buffer, end);
}

void write_family(std::string *out, const std::string &name, const std::string &help, const char *type)
{
    *out += "# HELP ";
    *out += name;
    *out += ' ';
    append_escaped(out, help, false);
    *out += "\n# TYPE ";
    *out += name;
    *out += ' ';
    *out += type;
    *out += '\n';
}

void write_sample(std::string *out, const std::string &name, const label_list &labels, double value)
{
    *out += name;
    if (!labels.empty()) {
        *out += '{';
        for (size_t i = 0; i < labels.size(); ++i) {
            if (i)
                *out += ',';
            *out += labels[i].first;
            *out += "=\"";
            append_escaped(out, labels[i].second, true);
            *out += '"';
        }
        *out += '}';
    }
    *out += ' ';
    *out += format_value(value);
    *out += '\n';
}

double point_value(const point &p, const uint8_t *bytes)
{
    // Bytes 01 2C with length 2 give 1 * 256 + 44 = 300; scale 0.5 and offset -40 make that 110.
    // Numbers above 2^53 lose their lowest bits in the double.
    uint64_t v = 0;
    for (uint16_t i = 0; i < p.length && i < 8; ++i)
        v = v << 8 | bytes[i];
    return static_cast<double>(v) * p.scale + p.offset;
}

std::string hex(const uint8_t *bytes, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) {
        s += digits[bytes[i] >> 4];
        s += digits[bytes[i] & 15];
    }
    return s;
}

std::string probe_text(const module &m, const probe_outcome &o)
{
    std::string out;
    bool ok = o.result_code == 0;
    write_family(&out, "olvadi_probe_success", "Whether every exchange of the probe succeeded", "gauge");
    write_sample(&out, "olvadi_probe_success", {}, ok ? 1 : 0);
    write_family(&out, "olvadi_probe_result_code", "The library's result code of the probe, 0 for success", "gauge");
    write_sample(&out, "olvadi_probe_result_code", {}, o.result_code);
    write_family(&out, "olvadi_probe_duration_seconds", "How long the probe took", "gauge");
    write_sample(&out, "olvadi_probe_duration_seconds", {}, o.duration_seconds);
    // The size check also keeps o.values[j] below within range.
    if (!ok || o.values.size() != m.points.size())
        return out;
    // A family's samples go together, under the first point of its name.
    std::vector<bool> written(m.points.size());
    // With points named a, b, a, the first round writes points 0 and 2 under one header and the
    // third round is skipped.
    for (size_t i = 0; i < m.points.size(); ++i) {
        if (written[i])
            continue;
        const point &first = m.points[i];
        // More than 8 bytes do not fit the number, so such a value becomes a hex label on a
        // constant 1. The first point of a name settles this, the help and the type for its whole
        // family.
        const bool info = first.length > 8;
        write_family(&out, first.name, first.help.empty() ? "Device value " + std::to_string(first.id) : first.help,
                     info || first.type == metric_type::gauge ? "gauge" : "counter");
        for (size_t j = i; j < m.points.size(); ++j) {
            const point &p = m.points[j];
            if (p.name != first.name)
                continue;
            written[j] = true;
            const std::vector<uint8_t> &bytes = o.values[j];
            if (info) {
                label_list labels = p.labels;
                labels.emplace_back("value", hex(bytes.data(), bytes.size()));
                write_sample(&out, p.name, labels, 1);
            } else {
                write_sample(&out, p.name, p.labels, point_value(p, bytes.data()));
            }
        }
    }
    if (m.timestamp) {
        write_family(&out, "olvadi_device_timestamp", "The two words of the device's timestamp, in reply order",
                     "gauge");
        write_sample(&out, "olvadi_device_timestamp", {{"word", "first"}}, o.timestamp[0]);
        write_sample(&out, "olvadi_device_timestamp", {{"word", "second"}}, o.timestamp[1]);
    }
    return out;
}

} // namespace exporter
