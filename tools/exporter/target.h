// A probe's target as Prometheus gives it: HOST:PORT, or HOST alone when the
// module names a default port. HOST is a dotted IPv4 address or a host name;
// a name is looked up (IPv4 only) before the library sees it, since the
// library takes dotted addresses only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace exporter {

struct target_parts {
    std::string host;
    bool is_address = false; // a strict dotted quad, used as it is
    uint16_t port = 0;
};

enum class target_form {
    ok,
    bad,     // neither a dotted IPv4 address nor a host name, or a bad port
    no_port, // no ":PORT" and the module names no default port
};

// Four decimal parts 0 to 255 without leading zeros, signs or spaces.
bool is_dotted_quad(std::string_view text);

// Splits the text into host and port, with `default_port` (0: none) for a
// text without ":PORT". A host of only digits and dots must be a dotted quad;
// a name is letters, digits, '-' and '_' in dot-separated labels, and none
// that the system's resolver would take for an address written another way
// ("127.1", "0x7f.0.0.1"): those are refused here, before any lookup.
target_form split_target(std::string_view text, uint16_t default_port, target_parts *out);

// The first IPv4 address of the name, from the system's resolver (hosts
// file, DNS as nsswitch.conf says). False with `error` set when it has none.
bool resolve_ipv4(const std::string &name, std::string *address, std::string *error);

} // namespace exporter
