/*
 * Checks YAML nodes and reads files for the parsers, leaving one message in the caller's error
 * string and returning false on a fault. The node checks report through the reader's fail, whose
 * constant false lets them return it directly. Each stops at its first fault, and success leaves
 * the error string untouched.
 */
#include "yaml_reader.h"

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

namespace exporter {

bool reader::fail(const YAML::Node &at, const std::string &why)
{
    *error = file + ':' + std::to_string(line_of(at)) + ": " + why;
    return false;
}

int line_of(const YAML::Node &n)
{
    // yaml-cpp counts lines from 0 and marks a node without a position -1, so 4 becomes 5 and -1
    // becomes 1.
    return std::max(n.Mark().line, 0) + 1;
}

bool check_keys(reader &r, const YAML::Node &map, const std::string &what,
                std::initializer_list<const char *> allowed, std::initializer_list<const char *> not_offered)
{
    if (!map.IsMap())
        return r.fail(map, what + " must be a mapping");
    auto among = [](const std::string &key, std::initializer_list<const char *> names) {
        return std::find_if(names.begin(), names.end(), [&](const char *n) { return key == n; }) != names.end();
    };
    std::set<std::string> seen;
    for (auto it = map.begin(); it != map.end(); ++it) {
        // A key that is itself a list or mapping becomes "", and is refused as unknown unless a
        // list names "".
        std::string key = it->first.IsScalar() ? it->first.Scalar() : std::string();
        if (!among(key, allowed)) {
            if (among(key, not_offered))
                return r.fail(it->first, "\"" + key + "\" in " + what + " is not supported by olvadi_exporter");
            return r.fail(it->first, "unknown key \"" + key + "\" in " + what);
        }
        if (!seen.insert(key).second)
            return r.fail(it->first, "key \"" + key + "\" given twice in " + what);
    }
    return true;
}

bool scalar_text(reader &r, const YAML::Node &n, const std::string &what, std::string *out)
{
    // A bare `key:` is null, not a scalar, so it is refused, while `key: ""` passes.
    if (!n.IsScalar())
        return r.fail(n, what + " must be a single value");
    *out = n.Scalar();
    return true;
}

bool yaml_fault(const std::string &file, const YAML::Exception &e, std::string *error)
{
    *error = file + ':' + std::to_string(std::max(e.mark.line, 0) + 1) + ": " + e.msg;
    return false;
}

bool read_whole_file(const std::string &file, std::string *text, std::string *error)
{
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        *error = file + ": cannot be read";
        return false;
    }
    std::ostringstream whole;
    // An empty file sets failbit on `whole`, not `in`, so it still yields empty text and true.
    whole << in.rdbuf();
    if (in.bad()) {
        *error = file + ": cannot be read";
        return false;
    }
    *text = whole.str();
    return true;
}

} // namespace exporter
