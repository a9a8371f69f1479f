/*
 * Turns the exporter's YAML text into a config and stops at the first fault with a message for the
 * user. load_config reads the file and hands it to parse_config, which calls read_module for each
 * module, and that calls read_point for each point. One reader, holding the file name and the
 * place for the error text, is passed down the whole way, and a false return travels straight back
 * up. The caller's config is replaced only after everything has been accepted.
 */
#include "config.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <set>

#include "exposition.h"
#include "yaml_reader.h"

namespace exporter {

namespace {

// Decimal or 0x hexadecimal, digits only, up to `max`.
bool parse_unsigned(const std::string &t, uint64_t max, uint64_t *out)
{
    int base = 10;
    size_t start = 0;
    // More than two characters are needed for hexadecimal, so a bare "0x" is read as decimal and
    // fails on the 'x'. A leading 0 alone does not mean octal: "010" is 10.
    if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
        base = 16;
        start = 2;
    }
    if (start >= t.size() || t.size() - start > 16)
        return false;
    uint64_t v = 0;
    for (size_t i = start; i < t.size(); ++i) {
        int d;
        char c = t[i];
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return false;
        v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
        // Tested after every digit, which also keeps the next multiplication from overflowing: the
        // callers' `max` is at most UINT32_MAX, and 16 times that plus 15 fits in 64 bits. "0x1F"
        // goes 1, then 1 * 16 + 15 = 31.
        if (v > max)
            return false;
    }
    *out = v;
    return true;
}

bool parse_number(const std::string &t, double *out)
{
    if (t.empty())
        return false;
    char *end = nullptr;
    double v = std::strtod(t.c_str(), &end);
    // strtod stops at the first character it cannot use, so the end must be the end of the text:
    // "1.5x" is refused. isfinite turns away "inf", "nan" and numbers too large for a double, such
    // as "1e999".
    if (end != t.c_str() + t.size() || !std::isfinite(v))
        return false;
    *out = v;
    return true;
}

bool valid_module_name(const std::string &n)
{
    return !n.empty() && n.size() <= 128 && std::all_of(n.begin(), n.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
               c == '.';
    });
}

// Fills `p` from one entry of a module's points. The order matters: the length is read before
// type, scale, offset and labels, because a value longer than 8 bytes is shown as hex in a label
// and limits what those may say. After a false return `p` may be partly filled and must be
// dropped.
bool read_point(reader &r, const YAML::Node &n, point *p)
{
    if (!check_keys(r, n, "a point", {"id", "length", "name", "help", "type", "scale", "offset", "labels"}))
        return false;
    for (const char *required : {"id", "length", "name"})
        if (!n[required])
            return r.fail(n, std::string("a point needs \"") + required + "\"");
    std::string t;
    uint64_t v;
    if (!scalar_text(r, n["id"], "id", &t))
        return false;
    if (!parse_unsigned(t, UINT32_MAX, &v))
        return r.fail(n["id"], "id \"" + t + "\" is not a number from 0 to 0xFFFFFFFF");
    p->id = static_cast<uint32_t>(v);
    if (!scalar_text(r, n["length"], "length", &t))
        return false;
    // The range is tested on the 64-bit number, before the cast to 16 bits, or a length of 65537
    // would pass as 1.
    if (!parse_unsigned(t, UINT32_MAX, &v) || v < 1 || v > POINT_LENGTH_MAX)
        return r.fail(n["length"], "length \"" + t + "\" cannot be carried: it must be 1 to " +
                                       std::to_string(POINT_LENGTH_MAX) + " bytes");
    p->length = static_cast<uint16_t>(v);
    if (!scalar_text(r, n["name"], "name", &p->name))
        return false;
    if (!valid_metric_name(p->name))
        return r.fail(n["name"], "\"" + p->name + "\" is not a valid metric name");
    if (is_reserved_metric_name(p->name))
        return r.fail(n["name"], "\"" + p->name + "\" is a name the exporter gives its own samples");
    if (n["help"] && !scalar_text(r, n["help"], "help", &p->help))
        return false;
    if (n["type"]) {
        if (!scalar_text(r, n["type"], "type", &t))
            return false;
        if (t == "gauge")
            p->type = metric_type::gauge;
        else if (t == "counter")
            p->type = metric_type::counter;
        else
            return r.fail(n["type"], "type \"" + t + "\" must be gauge or counter");
        if (p->type == metric_type::counter && p->length > 8)
            return r.fail(n["type"], "a value longer than 8 bytes is shown as an info-style gauge, not a counter");
    }
    // Each pair holds a key and the address of its field, so one loop body serves both. A key that
    // is absent leaves the point's default as it is.
    for (auto [key, target] : {std::pair{"scale", &p->scale}, std::pair{"offset", &p->offset}}) {
        if (!n[key])
            continue;
        if (!scalar_text(r, n[key], key, &t))
            return false;
        if (!parse_number(t, target))
            return r.fail(n[key], std::string(key) + " \"" + t + "\" is not a number");
    }
    if (p->length > 8 && (n["scale"] || n["offset"]))
        return r.fail(n, "a value longer than 8 bytes is shown in hex: scale and offset do not apply");
    if (n["labels"]) {
        const YAML::Node &labels = n["labels"];
        if (!labels.IsMap())
            return r.fail(labels, "labels must be a mapping of names to values");
        std::set<std::string> seen;
        for (auto it = labels.begin(); it != labels.end(); ++it) {
            std::string name, value;
            if (!scalar_text(r, it->first, "a label name", &name) ||
                !scalar_text(r, it->second, "a label value", &value))
                return false;
            if (!valid_label_name(name))
                return r.fail(it->first, "\"" + name + "\" is not a valid label name");
            // The exporter adds a label of this name to long values itself, and a sample cannot
            // carry the same label twice. For values up to 8 bytes the name is free.
            if (p->length > 8 && name == "value")
                return r.fail(it->first, "the label \"value\" carries the hex of a value longer than 8 bytes");
            if (!seen.insert(name).second)
                return r.fail(it->first, "label \"" + name + "\" given twice");
            p->labels.emplace_back(name, value);
        }
        // Sorted so that the order in the file does not count: read_module compares whole lists,
        // and {b: 2, a: 1} must equal {a: 1, b: 2}.
        std::sort(p->labels.begin(), p->labels.end());
    }
    return true;
}

// Reads one module and checks its points against each other, which read_point cannot do as it sees
// one at a time. Optional keys that are absent leave the defaults.
bool read_module(reader &r, const std::string &name, const YAML::Node &n, module *m)
{
    m->name = name;
    if (!check_keys(r, n, "module \"" + name + "\"", {"timeout", "timestamp", "port", "points"}))
        return false;
    // In seconds, the timeout of a module that names none.
    double timeout = 2;
    std::string t;
    if (n["timeout"]) {
        if (!scalar_text(r, n["timeout"], "timeout", &t))
            return false;
        // The limits are tested while the value is still a double, because casting one that does
        // not fit in uint32_t is undefined. Zero is refused here; a part of a millisecond is cut
        // off by the cast, so "1.5ms" becomes 1.
        if (!parse_duration(t, &timeout) || timeout * 1000 < 1 ||
            timeout * 1000 > static_cast<double>(TIMEOUT_MAX_MS))
            return r.fail(n["timeout"],
                          "timeout \"" + t + "\" must be a duration from 1ms to 4294967ms (as 2s, 500ms)");
    }
    m->timeout_ms = static_cast<uint32_t>(timeout * 1000);
    if (n["timestamp"]) {
        if (!scalar_text(r, n["timestamp"], "timestamp", &t))
            return false;
        if (t != "true" && t != "false")
            return r.fail(n["timestamp"], "timestamp \"" + t + "\" must be true or false");
        m->timestamp = t == "true";
    }
    if (n["port"]) {
        uint64_t port = 0;
        if (!scalar_text(r, n["port"], "port", &t))
            return false;
        // parse_unsigned would take hexadecimal, so the characters are checked first: "0x50" is
        // refused although it is in range.
        if (t.find_first_not_of("0123456789") != std::string::npos || !parse_unsigned(t, 65535, &port) || port == 0)
            return r.fail(n["port"], "port \"" + t + "\" must be a decimal number from 1 to 65535");
        m->port = static_cast<uint16_t>(port);
    }
    if (n["points"]) {
        const YAML::Node &points = n["points"];
        if (!points.IsSequence())
            return r.fail(points, "points must be a list");
        if (points.size() > UINT16_MAX)
            return r.fail(points, "a module reads at most 65535 points");
        for (const YAML::Node &pn : points) {
            point p;
            if (!read_point(r, pn, &p))
                return false;
            // One family per name: its samples share type and help, and
            // no two have the same labels.
            for (const point &q : m->points) {
                if (q.name != p.name)
                    continue;
                // Works as a plain comparison because read_point has sorted both lists. Two points
                // "temp" labelled room=a and room=b pass; a second one with room=a is a duplicate.
                if (q.labels == p.labels)
                    return r.fail(pn, "duplicate metric name \"" + p.name + "\" with the same labels");
                // The length counts only as a kind, number or hex: lengths 2 and 4 may share a
                // name, 4 and 12 may not.
                if (q.type != p.type || q.help != p.help || (q.length > 8) != (p.length > 8))
                    return r.fail(pn, "metric \"" + p.name + "\" given again with another type, help or kind");
            }
            m->points.push_back(std::move(p));
        }
    }
    // A module without points is accepted if it asks for the timestamp, since there is then still
    // something to read.
    if (m->points.empty() && !m->timestamp)
        return r.fail(n, "module \"" + name + "\" reads nothing: give it points or timestamp: true");
    return true;
}

} // namespace

// Turns a number with a unit into seconds: "500ms" gives 500 * 0.001 = 0.5 and "2m" gives 120. The
// unit is required, and `seconds` is left alone on failure.
bool parse_duration(const std::string &text, double *seconds)
{
    // "ms" must come before "s": "500ms" also ends in "s", and the rest "500m" would then be
    // refused as a number.
    static const std::pair<const char *, double> units[] = {{"ms", 0.001}, {"s", 1}, {"m", 60}, {"h", 3600}};
    for (auto [unit, factor] : units) {
        size_t n = std::char_traits<char>::length(unit);
        if (text.size() <= n || text.compare(text.size() - n, n, unit) != 0)
            continue;
        std::string number = text.substr(0, text.size() - n);
        // Narrower than parse_number, which would accept signs, exponents and leading spaces:
        // "-1s" and "1e3s" fail here, while "1.2.3s" gets through and fails in parse_number.
        if (number.find_first_not_of("0123456789.") != std::string::npos)
            return false;
        double v;
        if (!parse_number(number, &v) || v < 0)
            return false;
        *seconds = v * factor;
        return true;
    }
    return false;
}

// Builds a local config and moves it to `out` as the last step, so a faulty file leaves the
// caller's present configuration untouched.
bool parse_config(const std::string &text, const std::string &file, config *out, std::string *error)
{
    reader r{file, error};
    config c;
    c.file = file;
    // yaml-cpp reports malformed text by throwing. The handler covers the walk through the nodes
    // as well, so its exceptions come back as an error text and a false return like the other
    // faults.
    try {
        YAML::Node root = YAML::Load(text);
        if (!root.IsDefined() || root.IsNull())
            return r.fail(root, "the file is empty: it needs \"modules\"");
        if (!check_keys(r, root, "the configuration", {"modules"}))
            return false;
        const YAML::Node &modules = root["modules"];
        if (!modules)
            return r.fail(root, "the configuration needs \"modules\"");
        if (!modules.IsMap())
            return r.fail(modules, "\"modules\" must be a mapping of module names to modules");
        std::set<std::string> seen;
        for (auto it = modules.begin(); it != modules.end(); ++it) {
            std::string name;
            if (!scalar_text(r, it->first, "a module name", &name))
                return false;
            if (!valid_module_name(name))
                return r.fail(it->first, "module name \"" + name + "\" may hold only letters, digits, _ - and .");
            // Names are compared as text after scalar_text, so the fault is reported at the second
            // key, where the user has to look.
            if (!seen.insert(name).second)
                return r.fail(it->first, "module \"" + name + "\" given twice");
            module m;
            if (!read_module(r, name, it->second, &m))
                return false;
            c.modules.emplace(name, std::move(m));
        }
        if (c.modules.empty())
            return r.fail(modules, "\"modules\" holds no module");
    } catch (const YAML::Exception &e) {
        return yaml_fault(file, e, error);
    }
    *out = std::move(c);
    return true;
}

bool load_config(const std::string &file, config *out, std::string *error)
{
    std::string text;
    // && stops at a failed read, so its error text is not overwritten by a complaint about an
    // empty file.
    return read_whole_file(file, &text, error) && parse_config(text, file, out, error);
}

} // namespace exporter
