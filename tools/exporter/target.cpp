/*
 * Checks the text of a probe's target, splits it into host and port, and turns a host name into an
 * IPv4 address. split_target does no lookup: is_address tells whether the host is a dotted quad
 * already, and a name still has to go through resolve_ipv4, which can block on the system's
 * resolver. No state is kept between calls, and results are written only on success.
 */
#include "target.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>

namespace exporter {

namespace {

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// A decimal number from 1 to `max` digits without a leading zero, at most
// `limit`.
bool decimal(std::string_view t, size_t max_digits, uint32_t limit, uint32_t *out)
{
    if (t.empty() || t.size() > max_digits || (t.size() > 1 && t[0] == '0'))
        return false;
    uint32_t v = 0;
    for (char c : t) {
        if (!is_digit(c))
            return false;
        // The digit cap rules out overflow: the callers allow 3 or 5 digits, so v is at most
        // 99,999 before it is held against the limit.
        v = v * 10 + static_cast<uint32_t>(c - '0');
    }
    if (v > limit)
        return false;
    *out = v;
    return true;
}

bool host_name(std::string_view t)
{
    if (t.empty() || t.size() > 253)
        return false;
    size_t label = 0;
    for (size_t i = 0; i < t.size(); ++i) {
        char c = t[i];
        if (c == '.') {
            // An empty label is refused here (".a", "a..b"); one after a trailing dot ("a.") fails
            // at the final return.
            if (label == 0)
                return false;
            label = 0;
            continue;
        }
        bool ok = is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
        if (!ok || ++label > 63)
            return false;
    }
    return label > 0;
}

} // namespace

bool is_dotted_quad(std::string_view text)
{
    size_t from = 0;
    for (int part = 0; part < 4; ++part) {
        // The last part runs to the end of the text, so "1.2.3.4.5" leaves "4.5" here, and its dot
        // fails the digit check.
        size_t to = part < 3 ? text.find('.', from) : text.size();
        if (to == std::string_view::npos)
            return false;
        uint32_t v;
        if (!decimal(text.substr(from, to - from), 3, 255, &v))
            return false;
        from = to + 1;
    }
    return true;
}

target_form split_target(std::string_view text, uint16_t default_port, target_parts *out)
{
    size_t colon = text.rfind(':');
    std::string_view host = colon == std::string_view::npos ? text : text.substr(0, colon);
    uint32_t port = default_port;
    if (colon != std::string_view::npos && !decimal(text.substr(colon + 1), 5, 65535, &port))
        return target_form::bad;
    bool digits_and_dots = !host.empty() &&
                           std::all_of(host.begin(), host.end(), [](char c) { return is_digit(c) || c == '.'; });
    bool address = is_dotted_quad(host);
    if (!address) {
        if (digits_and_dots || !host_name(host))
            return target_form::bad;
        // What inet_aton takes (hex, octal, fewer parts) getaddrinfo takes
        // as an address without a lookup.
        std::string h(host);
        in_addr unused;
        if (inet_aton(h.c_str(), &unused) != 0)
            return target_form::bad;
    }
    // A written ":0" is bad, while a 0 from default_port means that there is none. The host was
    // checked first, so a bad host without a port is bad, not no_port.
    if (colon != std::string_view::npos && port == 0)
        return target_form::bad;
    if (port == 0)
        return target_form::no_port;
    out->host = std::string(host);
    out->is_address = address;
    out->port = static_cast<uint16_t>(port);
    return target_form::ok;
}

bool resolve_ipv4(const std::string &name, std::string *address, std::string *error)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // With one socket type named, getaddrinfo does not list the same address once for each type.
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo *found = nullptr;
    int rc = getaddrinfo(name.c_str(), nullptr, &hints, &found);
    if (rc != 0 || found == nullptr) {
        *error = rc == EAI_SYSTEM ? "the resolver failed" : gai_strerror(rc != 0 ? rc : EAI_NONAME);
        if (found)
            freeaddrinfo(found);
        return false;
    }
    char text[INET_ADDRSTRLEN] = {};
    const auto *in = reinterpret_cast<const sockaddr_in *>(found->ai_addr);
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    // `in` points into this list, so the address must be in `text` before the list is freed.
    freeaddrinfo(found);
    *address = text;
    return true;
}

} // namespace exporter
