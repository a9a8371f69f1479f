// Just enough JSON for the tests' case files: null, true, false, integers,
// strings (with \uXXXX escapes below 0x80 and the one-letter escapes),
// arrays and objects. A parse error gives a null value and `error` set.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// One node of the parsed tree. `kind` tells which of the other fields holds the value; the rest
// keep their defaults.
struct json {
    enum kind_t { null, boolean, number, string, array, object } kind = null;
    bool flag = false;
    int64_t integer = 0;
    std::string text;
    std::vector<json> items;
    std::map<std::string, json> members;

    bool has(const std::string &key) const { return kind == object && members.count(key) != 0; }
    // Unlike std::map's operator, a missing key inserts nothing: it gives a shared null node, so
    // v["a"]["b"] works even when "a" is absent or v is not an object.
    const json &operator[](const std::string &key) const
    {
        static const json none;
        auto found = members.find(key);
        return found == members.end() ? none : found->second;
    }
};

// A recursive descent parser that moves one cursor, at_, through the text. It keeps a reference to
// the source, which must outlive it, and never rewinds, so each reader serves one parse.
class json_reader {
public:
    explicit json_reader(const std::string &source) : s_(source) {}

    // *error is written only on failure, so the caller should pass in an empty string to tell the
    // outcomes apart.
    json parse(std::string *error)
    {
        json value = read();
        skip();
        if (error_.empty() && at_ != s_.size())
            error_ = "text after the value";
        if (!error_.empty())
            *error = error_ + " at offset " + std::to_string(at_);
        return value;
    }

private:
    void skip()
    {
        while (at_ < s_.size() && (s_[at_] == ' ' || s_[at_] == '\n' || s_[at_] == '\r' || s_[at_] == '\t'))
            ++at_;
    }
    // Skips white space even when c does not follow; c itself is consumed only on a match.
    bool eat(char c)
    {
        skip();
        if (at_ < s_.size() && s_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }
    // compare() cuts the range off at the end of the text, so a shortened word such as "nul"
    // simply does not match.
    bool word(const char *w)
    {
        std::string want(w);
        if (s_.compare(at_, want.size(), want) != 0)
            return false;
        at_ += want.size();
        return true;
    }
    // Keeps the first message, which is the innermost cause. Moving the cursor to the end makes
    // each enclosing eat() fail, so the loops stop and the recursion unwinds.
    json fail(const char *why)
    {
        if (error_.empty())
            error_ = why;
        at_ = s_.size();
        return json{};
    }
    json read()
    {
        skip();
        json v;
        if (at_ >= s_.size())
            return fail("unexpected end");
        // Taken before word() moves the cursor, because the boolean's value is read from this
        // first letter.
        char c = s_[at_];
        if (word("null"))
            return v;
        if (word("true") || word("false")) {
            v.kind = json::boolean;
            v.flag = c == 't';
            return v;
        }
        if (c == '-' || (c >= '0' && c <= '9'))
            return read_number();
        if (c == '"') {
            v.kind = json::string;
            if (!read_string(&v.text))
                return fail("bad string");
            return v;
        }
        if (eat('[')) {
            v.kind = json::array;
            if (eat(']'))
                return v;
            // A value must follow each comma: in "[1,]" the second read() meets ']' and fails.
            do
                v.items.push_back(read());
            while (eat(','));
            return eat(']') ? v : fail("expected ]");
        }
        if (eat('{')) {
            v.kind = json::object;
            if (eat('}'))
                return v;
            do {
                // read_string() expects the quote right at the cursor, so white space before a key
                // is skipped here.
                skip();
                std::string key;
                if (!read_string(&key) || !eat(':'))
                    return fail("bad member");
                // A repeated key replaces the earlier value.
                v.members[key] = read();
            } while (eat(','));
            return eat('}') ? v : fail("expected }");
        }
        return fail("unexpected character");
    }
    json read_number()
    {
        json v;
        v.kind = json::number;
        bool negative = s_[at_] == '-';
        if (negative)
            ++at_;
        // Set after the sign, so that a lone "-" is caught as having no digits. For "-42" the loop
        // builds 4, then 42, and the sign is applied last.
        size_t start = at_;
        while (at_ < s_.size() && s_[at_] >= '0' && s_[at_] <= '9')
            v.integer = v.integer * 10 + (s_[at_++] - '0');
        if (at_ == start || (at_ < s_.size() && (s_[at_] == '.' || s_[at_] == 'e' || s_[at_] == 'E')))
            return fail("only integers");
        if (negative)
            v.integer = -v.integer;
        return v;
    }
    bool read_string(std::string *out)
    {
        if (at_ >= s_.size() || s_[at_] != '"')
            return false;
        ++at_;
        // Ends at a closing quote or at the end of the text; the check after the loop tells the
        // two apart.
        while (at_ < s_.size() && s_[at_] != '"') {
            char c = s_[at_++];
            if (c != '\\') {
                out->push_back(c);
                continue;
            }
            if (at_ >= s_.size())
                return false;
            char e = s_[at_++];
            if (e == 'u') {
                if (at_ + 4 > s_.size())
                    return false;
                unsigned long code = std::stoul(s_.substr(at_, 4), nullptr, 16);
                at_ += 4;
                if (code >= 0x80)
                    return false;
                out->push_back(static_cast<char>(code));
            } else {
                // The two strings run in parallel: 'n' is at index 5 in the first, and index 5 of
                // the second is the newline.
                const std::string from = "\"\\/bfnrt", to = "\"\\/\b\f\n\r\t";
                size_t k = from.find(e);
                if (k == std::string::npos)
                    return false;
                out->push_back(to[k]);
            }
        }
        if (at_ >= s_.size())
            return false;
        ++at_;
        return true;
    }

    const std::string &s_;
    size_t at_ = 0;
    std::string error_;
};
