/*
 * Turns the command line into options, checking each value as it is read. parse_flags fills a
 * local copy that starts from the defaults, takes a flag's value from behind the first = or from
 * the next argument, and hands it to the parser for its kind. The caller's options are assigned
 * once the whole line has passed, so after false they are unchanged. Help and version do not end
 * the parsing: a bad flag after them still fails the line. A flag given twice keeps its last
 * value.
 */
#include "flags.h"

#include <cstdlib>
#include <cstring>

#include "config.h"
#include "probe.h"

namespace exporter {

const char *const USAGE =
    "usage: olvadi_exporter [FLAG...]\n"
    "Prometheus exporter for olvadi devices: Prometheus scrapes /probe?target=A.B.C.D:PORT&module=NAME\n"
    "and the exporter reads the module's points from the device during the scrape. Linux only.\n"
    "  --config.file=FILE            configuration, YAML (default /etc/olvadi/exporter.yml)\n"
    "  --web.listen-address=A:P      address and port of the HTTP server (default 127.0.0.1:9877;\n"
    "                                port 0 lets the system pick one, printed at start)\n"
    "  --timeout-offset=DURATION     taken off Prometheus's scrape timeout (default 0.5s)\n"
    "  --config.check                check the configuration file and exit\n"
    "  --probe.max-in-flight=N       probes at once; beyond, 503 (default 512)\n"
    "  --handle.max=N                devices with a kept handle; beyond, 503 (default 10000)\n"
    "  --handle.idle-timeout=DURATION  close a device's handle unused this long (default 5m)\n"
    "  --version                     print the exporter's and the library's version and exit\n"
    "  -h, --help                    print this and exit\n"
    "DURATION: a number and ms, s, m or h (500ms, 2s, 1.5m).\n";

namespace {

bool parse_count(const std::string &t, size_t min, size_t max, size_t *out)
{
    // Nine digits at most keep the number below 10^9, so strtoul cannot overflow. The digit check
    // also refuses the signs and leading spaces that strtoul would accept.
    if (t.empty() || t.size() > 9 || t.find_first_not_of("0123456789") != std::string::npos)
        return false;
    size_t v = std::strtoul(t.c_str(), nullptr, 10);
    if (v < min || v > max)
        return false;
    *out = v;
    return true;
}

} // namespace

bool parse_listen_address(const std::string &text, std::string *host, uint16_t *port)
{
    size_t colon = text.rfind(':');
    if (colon == std::string::npos)
        return false;
    std::string h = text.substr(0, colon), p = text.substr(colon + 1);
    size_t v;
    // Port "0" is accepted and "080" is refused, so a port has one spelling.
    if (!parse_count(p, 0, 65535, &v) || (p.size() > 1 && p[0] == '0'))
        return false;
    if (h.empty()) {
        h = "0.0.0.0";
    } else {
        // The host is checked by the probe's own address parser, which wants a port as well; a
        // fixed 1 stands in because the real port may be 0 here.
        target t;
        if (!parse_target(h + ":1", &t))
            return false;
    }
    *host = h;
    *port = static_cast<uint16_t>(v);
    return true;
}

bool parse_flags(int argc, const char *const *argv, options *out, std::string *error)
{
    options o;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            o.help = true;
            continue;
        }
        // The switches are compared whole, so "--version=1" misses them and ends as an unknown
        // flag.
        if (arg == "--version") {
            o.version = true;
            continue;
        }
        if (arg == "--config.check") {
            o.config_check = true;
            continue;
        }
        // Without a = the position is npos and substr takes the whole argument. Later = signs stay
        // in the value: --config.file=a=b names the file "a=b".
        size_t eq = arg.find('=');
        std::string name = arg.substr(0, eq), value;
        static const char *const valued[] = {"--config.file",    "--web.listen-address",
                                             "--timeout-offset", "--probe.max-in-flight",
                                             "--handle.max",     "--handle.idle-timeout"};
        bool known = false;
        for (const char *v : valued)
            known = known || name == v;
        if (!known) {
            *error = "unknown flag " + name;
            return false;
        }
        if (eq != std::string::npos) {
            value = arg.substr(eq + 1);
        } else if (i + 1 < argc) {
            // The next argument is taken whatever it looks like, even when it starts with dashes,
            // and the loop then steps over it.
            value = argv[++i];
        } else {
            *error = name + " needs a value";
            return false;
        }
        bool ok = true;
        double seconds = 0;
        if (name == "--config.file") {
            ok = !value.empty();
            o.config_file = value;
        } else if (name == "--web.listen-address") {
            ok = parse_listen_address(value, &o.listen_host, &o.listen_port);
        } else if (name == "--timeout-offset") {
            ok = parse_duration(value, &seconds);
            o.timeout_offset = seconds;
        } else if (name == "--probe.max-in-flight") {
            ok = parse_count(value, 1, 100000, &o.max_in_flight);
        } else if (name == "--handle.max") {
            ok = parse_count(value, 1, 1000000, &o.max_handles);
        } else {
            // Zero is refused because the sweep for idle handles waits a quarter of this time
            // between rounds; at zero it would spin. A new valued flag needs its own branch above,
            // or it would land here.
            ok = parse_duration(value, &seconds) && seconds > 0;
            o.idle_timeout = seconds;
        }
        if (!ok) {
            *error = "bad value \"" + value + "\" for " + name;
            return false;
        }
    }
    *out = o;
    return true;
}

} // namespace exporter
