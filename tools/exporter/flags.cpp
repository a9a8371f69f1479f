/*
 * Turns the command line into options in one pass from left to right, stopping at the first fault.
 * Each value goes to a checker for its kind: a count, a duration, an address, a log setting or a
 * file name that must not be empty. A flag given again replaces its earlier value, except the
 * listen addresses, which add up. Addresses are kept in numeric form without brackets, and
 * listen_address_text puts the brackets back for display.
 */
#include "flags.h"

#include <cstdlib>
#include <cstring>

#include <arpa/inet.h>

#include "config.h"
#include "probe.h"

namespace exporter {

const char *const USAGE =
    "usage: olvadi_exporter [FLAG...]\n"
    "Prometheus exporter for olvadi devices: Prometheus scrapes /probe?target=A.B.C.D:PORT&module=NAME\n"
    "(or a host name for A.B.C.D, and no :PORT for a module that names a port), and the exporter\n"
    "reads the module's points from the device during the scrape. Linux only.\n"
    "  --config.file=FILE            configuration, YAML (default /etc/olvadi/exporter.yml)\n"
    "  --web.listen-address=A:P      address and port of the HTTP server (default 127.0.0.1:9877;\n"
    "                                port 0 lets the system pick one, printed at start); may be given\n"
    "                                more than once; A: IPv4, localhost, [IPv6] or empty for 0.0.0.0\n"
    "  --web.config.file=FILE        TLS and basic authentication, in the exporter-toolkit's format\n"
    "  --log.level=LEVEL             debug, info (default), warn or error\n"
    "  --log.format=FORMAT           logfmt (default) or json\n"
    "  --history.limit=N             recent probes listed on the landing page (default 100; 0: none)\n"
    "  --timeout-offset=DURATION     taken off Prometheus's scrape timeout (default 0.5s)\n"
    "  --config.check                check the configuration file and exit\n"
    "  --probe.max-in-flight=N       probes at once; beyond, 503 (default 512)\n"
    "  --handle.max=N                devices with a kept handle; beyond, 503 (default 10000)\n"
    "  --handle.idle-timeout=DURATION  close a device's handle unused this long (default 5m)\n"
    "  --version                     print the exporter's and the library's version and exit\n"
    "  -h, --help                    print this and exit\n"
    "DURATION: a number and ms, s, m or h (500ms, 2s, 1.5m).\n";

namespace {

// Takes digits only, so a sign, a space or a hex prefix is refused. Both bounds are inclusive, and
// *out is left alone on failure.
bool parse_count(const std::string &t, size_t min, size_t max, size_t *out)
{
    // Nine digits stay below 1,000,000,000, which fits even a 32-bit unsigned long, so strtoul
    // cannot overflow.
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
    // The last colon separates the port, since an IPv6 host has colons of its own: "[::1]:9877"
    // splits into "[::1]" and "9877".
    size_t colon = text.rfind(':');
    if (colon == std::string::npos)
        return false;
    std::string h = text.substr(0, colon), p = text.substr(colon + 1);
    size_t v;
    // A leading zero is accepted only when the port is "0" itself: "080" is refused.
    if (!parse_count(p, 0, 65535, &v) || (p.size() > 1 && p[0] == '0'))
        return false;
    if (h.empty()) {
        h = "0.0.0.0";
    } else if (h == "localhost") {
        h = "127.0.0.1";
    } else if (h.size() > 2 && h.front() == '[' && h.back() == ']') {
        // inet_pton takes the bare address, so the brackets have to go first.
        h = h.substr(1, h.size() - 2);
        in6_addr a;
        if (inet_pton(AF_INET6, h.c_str(), &a) != 1)
            return false;
    } else {
        // Port 1 is added only because the target parser is given a host with a port; the parsed
        // target is dropped and just the verdict counts.
        target t;
        if (!parse_target(h + ":1", &t))
            return false;
    }
    *host = h;
    *port = static_cast<uint16_t>(v);
    return true;
}

std::string listen_address_text(const std::string &host, int port)
{
    return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

bool parse_flags(int argc, const char *const *argv, options *out, std::string *error)
{
    // Filled apart from *out, so that a fault halfway leaves the caller's options untouched.
    options o;
    bool listen_given = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // The three switches match only as whole arguments. "--version=1" gets past them and is
        // refused below as an unknown flag.
        if (arg == "-h" || arg == "--help") {
            o.help = true;
            continue;
        }
        if (arg == "--version") {
            o.version = true;
            continue;
        }
        if (arg == "--config.check") {
            o.config_check = true;
            continue;
        }
        size_t eq = arg.find('=');
        std::string name = arg.substr(0, eq), value;
        static const char *const valued[] = {"--config.file",         "--web.listen-address", "--timeout-offset",
                                             "--probe.max-in-flight", "--handle.max",         "--handle.idle-timeout",
                                             "--web.config.file",     "--log.level",          "--log.format",
                                             "--history.limit"};
        bool known = false;
        for (const char *v : valued)
            known = known || name == v;
        // Checked before a value is taken, so an unknown flag is reported by its own name. It also
        // lets the last branch of the chain below stand for --handle.idle-timeout, the one listed
        // name without a test of its own: a new entry in the list needs its branch before that.
        if (!known) {
            *error = "unknown flag " + name;
            return false;
        }
        if (eq != std::string::npos) {
            // Only the first '=' separates, so "--config.file=a=b" gives the value "a=b".
            value = arg.substr(eq + 1);
        } else if (i + 1 < argc) {
            // The next argument is taken as it is, even if it starts with dashes, and the loop
            // then skips it.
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
            listen_address a;
            ok = parse_listen_address(value, &a.host, &a.port);
            // The first address given replaces the default one; later ones are added to it.
            if (!listen_given)
                o.listen.clear();
            listen_given = true;
            for (const listen_address &b : o.listen)
                ok = ok && !(a == b && a.port != 0);
            o.listen.push_back(a);
        } else if (name == "--web.config.file") {
            ok = !value.empty();
            o.web_config_file = value;
        } else if (name == "--log.level") {
            ok = parse_log_level(value, &o.log_level_used);
        } else if (name == "--log.format") {
            ok = parse_log_format(value, &o.log_format_used);
        } else if (name == "--history.limit") {
            ok = parse_count(value, 0, 100000, &o.history_limit);
        } else if (name == "--timeout-offset") {
            ok = parse_duration(value, &seconds);
            o.timeout_offset = seconds;
        } else if (name == "--probe.max-in-flight") {
            ok = parse_count(value, 1, 100000, &o.max_in_flight);
        } else if (name == "--handle.max") {
            ok = parse_count(value, 1, 1000000, &o.max_handles);
        } else {
            // Zero is refused here, unlike for --timeout-offset: main's janitor waits a quarter of
            // this time between rounds and would spin without a pause.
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
