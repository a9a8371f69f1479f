/*
 * Turns a loaded configuration back into YAML text in one walk, module by module and point by
 * point, feeding an emitter in document order. Maps and sequences have to be closed in the reverse
 * of the order they were opened. Optional keys are left out when they hold their empty value, and
 * ids, timeouts and floating-point numbers become text before they reach the emitter.
 */
#include "config_view.h"

#include <yaml-cpp/yaml.h>

#include <cstdio>

#include "exposition.h"

namespace exporter {

namespace {

std::string hex(uint32_t v)
{
    // A 32-bit value needs at most "0x", eight digits and the terminator, 11 bytes in all.
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", v);
    return text;
}

} // namespace

std::string config_yaml(const config &c)
{
    YAML::Emitter out;
    out << YAML::BeginMap << YAML::Key << "modules" << YAML::Value << YAML::BeginMap;
    for (const auto &[name, m] : c.modules) {
        out << YAML::Key << name << YAML::Value << YAML::BeginMap;
        // A duration needs its unit to be read back: 1500 gives "1500ms".
        out << YAML::Key << "timeout" << YAML::Value << std::to_string(m.timeout_ms) + "ms";
        out << YAML::Key << "timestamp" << YAML::Value << m.timestamp;
        if (m.port != 0)
            out << YAML::Key << "port" << YAML::Value << m.port;
        out << YAML::Key << "points" << YAML::Value << YAML::BeginSeq;
        for (const point &p : m.points) {
            out << YAML::BeginMap;
            out << YAML::Key << "id" << YAML::Value << hex(p.id);
            out << YAML::Key << "length" << YAML::Value << p.length;
            out << YAML::Key << "name" << YAML::Value << p.name;
            if (!p.help.empty())
                out << YAML::Key << "help" << YAML::Value << p.help;
            out << YAML::Key << "type" << YAML::Value << (p.type == metric_type::counter ? "counter" : "gauge");
            out << YAML::Key << "scale" << YAML::Value << format_value(p.scale);
            out << YAML::Key << "offset" << YAML::Value << format_value(p.offset);
            if (!p.labels.empty()) {
                out << YAML::Key << "labels" << YAML::Value << YAML::BeginMap;
                for (const auto &[k, v] : p.labels)
                    out << YAML::Key << k << YAML::Value << v;
                out << YAML::EndMap;
            }
            out << YAML::EndMap;
        }
        out << YAML::EndSeq << YAML::EndMap;
    }
    out << YAML::EndMap << YAML::EndMap;
    // The text belongs to the emitter, so it is copied into a string before the emitter goes away.
    return std::string(out.c_str()) + "\n";
}

} // namespace exporter
