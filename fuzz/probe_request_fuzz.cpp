// libFuzzer target over the exporter's reading of a /probe request: the
// request target with its query (repeated, empty and percent-encoded
// parameters, ';' and stray '?'), the scrape-timeout header given none,
// once or twice, and the configured timeout offset. No lookup and no
// exchange happen here: what reaches the resolver or the library must have
// passed these checks.
//
// Input layout: byte 0 selects how many header values follow (0 to 2),
// byte 1 the offset; then the header values, each ending at '\n', then the
// request target ("/probe?target=...&module=...").
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config.h"
#include "harness.h"
#include "probe_request.h"
#include "query.h"
#include "target.h"

extern const char *const FUZZ_TARGET_NAME = "fuzz_probe_request";

namespace {

using namespace exporter;

const config &modules()
{
    static const config c = [] {
        config made;
        for (auto [name, timeout, port] :
             {std::tuple{"sim", 2000u, 0}, std::tuple{"named", 1000u, 502}, std::tuple{"a;b", 5u, 1}}) {
            module m;
            m.name = name;
            m.timeout_ms = timeout;
            m.port = static_cast<uint16_t>(port);
            m.timestamp = true;
            made.modules.emplace(name, m);
        }
        return made;
    }();
    return c;
}

bool digits_and_dots(std::string_view s)
{
    for (char c : s)
        if ((c < '0' || c > '9') && c != '.')
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const size_t header_count = data[0] % 3;
    static const double offsets[] = {0.5, 0, 10, 1e-9};
    const double offset = offsets[data[1] % 4];
    std::string_view rest(reinterpret_cast<const char *>(data) + 2, size - 2);
    std::vector<std::string> headers;
    for (size_t i = 0; i < header_count; ++i) {
        size_t end = rest.find('\n');
        if (end == std::string_view::npos)
            return 0;
        headers.emplace_back(rest.substr(0, end));
        rest.remove_prefix(end + 1);
    }
    const std::string_view query = query_of(rest);

    probe_request r;
    std::string why;
    const bool accepted = read_probe_request(query, headers, modules(), offset, &r, &why);
    if (!accepted) {
        // A refusal is one line, with what the request carried escaped.
        CHECK(!why.empty());
        CHECK(why.find('\n') == std::string::npos && why.find('\r') == std::string::npos);
        return 0;
    }
    CHECK(why.empty());
    // One reading of the query: what was accepted is there exactly once.
    std::vector<query_param> params;
    CHECK(parse_query(query, &params));
    CHECK(param_count(params, "target") == 1 && param_count(params, "module") == 1);
    CHECK(param_count(params, "debug") <= 1);
    const std::string *module_name = param_value(params, "module");
    const std::string *target_text = param_value(params, "target");
    CHECK(module_name != nullptr && target_text != nullptr);
    auto found = modules().modules.find(*module_name);
    CHECK(found != modules().modules.end() && r.m == &found->second);
    CHECK(headers.size() <= 1);
    // The budget is positive and never longer than the module's timeout.
    CHECK(r.budget_seconds > 0 && r.budget_seconds <= r.m->timeout_ms / 1000.0);
    // The target: a strict address, or a name that is not digits and dots.
    CHECK(r.target.port >= 1);
    CHECK(r.target.is_address == is_dotted_quad(r.target.host));
    CHECK(r.target.is_address || !digits_and_dots(r.target.host));
    CHECK(target_text->find(r.target.host) == 0);
    // Written out again, it reads the same.
    target_parts again;
    CHECK(split_target(r.target.host + ":" + std::to_string(r.target.port), 0, &again) == target_form::ok);
    CHECK(again.host == r.target.host && again.port == r.target.port && again.is_address == r.target.is_address);
    return 0;
}
