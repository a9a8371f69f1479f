// The query of a request, read once and one way: name=value pairs split on
// '&' only (a ';' is part of a value, as in the HTTP library and Go's
// net/url), '+' read as a space and %XX decoded in names and values.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace exporter {

struct query_param {
    std::string name;
    std::string value; // empty for "name" and "name="
};

// The part of a request target after its first '?', empty when it has none.
std::string_view query_of(std::string_view request_target);

// Every pair in order, a name given twice kept twice; empty segments ("&&")
// are skipped. False when a '%' is not followed by two hex digits.
bool parse_query(std::string_view query, std::vector<query_param> *out);

// How often `name` is given.
size_t param_count(const std::vector<query_param> &params, std::string_view name);

// The value of `name` when it is given exactly once; null otherwise.
const std::string *param_value(const std::vector<query_param> &params, std::string_view name);

} // namespace exporter
