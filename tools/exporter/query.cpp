/*
 * Splits a request's query into decoded name and value pairs and looks names up in the result. The
 * raw text is cut at '&' and '=' first and decoded piece by piece afterwards, so an encoded
 * separator stays part of its name or value. Lookups compare decoded names, so differently encoded
 * spellings of one name count as repeats.
 */
#include "query.h"

namespace exporter {

namespace {

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool decode(std::string_view text, std::string *out)
{
    out->clear();
    out->reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            out->push_back(' ');
        } else if (c == '%') {
            // Both digits must lie inside the text: "%4" fails here, while "%41" passes and gives
            // 4 * 16 + 1 = 65, 'A'.
            if (i + 2 >= text.size())
                return false;
            int hi = hex_digit(text[i + 1]), lo = hex_digit(text[i + 2]);
            if (hi < 0 || lo < 0)
                return false;
            out->push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else {
            out->push_back(c);
        }
    }
    return true;
}

} // namespace

// A later '?' stays in the query. The result is a view, valid only while the request target's text
// lives.
std::string_view query_of(std::string_view request_target)
{
    size_t q = request_target.find('?');
    return q == std::string_view::npos ? std::string_view() : request_target.substr(q + 1);
}

bool parse_query(std::string_view query, std::vector<query_param> *out)
{
    out->clear();
    size_t from = 0;
    // When from equals the size, one last empty segment is read and skipped. That step sets from
    // past the size, which ends the loop, also for an empty query.
    while (from <= query.size()) {
        size_t to = query.find('&', from);
        if (to == std::string_view::npos)
            to = query.size();
        std::string_view pair = query.substr(from, to - from);
        from = to + 1;
        if (pair.empty())
            continue;
        // Only the first '=' separates, so "a=b=c" has the value "b=c". Without one, substr up to
        // npos takes the whole pair as the name.
        size_t eq = pair.find('=');
        query_param p;
        if (!decode(pair.substr(0, eq), &p.name))
            return false;
        if (eq != std::string_view::npos && !decode(pair.substr(eq + 1), &p.value))
            return false;
        out->push_back(std::move(p));
    }
    return true;
}

size_t param_count(const std::vector<query_param> &params, std::string_view name)
{
    size_t n = 0;
    for (const query_param &p : params)
        n += p.name == name ? 1 : 0;
    return n;
}

// The pointer leads into params and holds only while that vector is unchanged.
const std::string *param_value(const std::vector<query_param> &params, std::string_view name)
{
    const std::string *found = nullptr;
    for (const query_param &p : params) {
        if (p.name != name)
            continue;
        if (found)
            return nullptr;
        found = &p.value;
    }
    return found;
}

} // namespace exporter
