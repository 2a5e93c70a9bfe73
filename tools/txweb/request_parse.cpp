/*
 * Small parsers for the pieces of a request that the web server reads itself. They work on raw C
 * strings or a body buffer and return "" or false on anything malformed. JsonBody keeps the parsed
 * nlohmann value behind a pointer, so the header needs no JSON include; parse() must run before
 * the field getters, which otherwise see an empty value.
 */
#include "request_parse.h"

#include <cstring>
#include <nlohmann/json.hpp>

namespace txweb {

struct JsonFields {
    nlohmann::json j;
};

namespace {

// Only space and tab count as blanks here, not line breaks.
bool is_space(char c) {
    return c == ' ' || c == '\t';
}

// Only a is lowered, so b must already be lower case; the lengths must match exactly, so "gzipx"
// does not equal "gzip".
bool lower_eq(const char* a, std::size_t n, const char* b) {
    if (std::strlen(b) != n)
        return false;
    for (std::size_t i = 0; i < n; ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != b[i])
            return false;
    }
    return true;
}

} // namespace

std::string cookie_value(const char* header, const char* name) {
    if (header == nullptr)
        return "";
    const std::size_t name_len = std::strlen(name);
    const char* p = header;
    while (*p != '\0') {
        // Pairs are split on ';' and leading blanks are skipped; the name must match exactly and
        // case-sensitively up to the '=', and the first match wins.
        while (is_space(*p) || *p == ';')
            ++p;
        const char* start = p;
        while (*p != '\0' && *p != ';')
            ++p;
        const char* eq = static_cast<const char*>(std::memchr(start, '=', p - start));
        if (eq != nullptr && static_cast<std::size_t>(eq - start) == name_len &&
            std::memcmp(start, name, name_len) == 0) {
            const char* v = eq + 1;
            const char* end = p;
            // Trailing blanks are trimmed, and a value wrapped in quotes loses them: for name sid,
            // the header `a=1; sid="abc" ` gives abc.
            while (end > v && is_space(end[-1]))
                --end;
            if (end - v >= 2 && *v == '"' && end[-1] == '"') {
                ++v;
                --end;
            }
            return std::string(v, static_cast<std::size_t>(end - v));
        }
    }
    return "";
}

std::string bearer_token(const char* header) {
    if (header == nullptr)
        return "";
    while (is_space(*header))
        ++header;
    // The length passed is at most 6, and lower_eq also needs strlen("bearer") to equal it, so a
    // header shorter than six characters fails here; header[6] is then in bounds and must be a
    // blank. Tokens over 256 characters give "". Blanks inside the token are kept.
    if (!lower_eq(header, std::strlen(header) < 6 ? std::strlen(header) : 6, "bearer") ||
        !is_space(header[6]))
        return "";
    const char* v = header + 6;
    while (is_space(*v))
        ++v;
    std::string t = v;
    while (!t.empty() && is_space(t.back()))
        t.pop_back();
    return t.size() <= 256 ? t : "";
}

bool query_number(const char* query, const char* name, std::uint64_t max, std::uint64_t* out,
                  bool* bad) {
    *bad = false;
    if (query == nullptr)
        return false;
    const std::size_t name_len = std::strlen(name);
    const char* p = query;
    while (*p != '\0') {
        const char* start = p;
        while (*p != '\0' && *p != '&')
            ++p;
        const char* end = p;
        if (*p == '&')
            ++p;
        // Pairs are split on '&' with no percent-decoding, and the first parameter with this exact
        // name decides.
        if (static_cast<std::size_t>(end - start) > name_len && start[name_len] == '=' &&
            std::memcmp(start, name, name_len) == 0) {
            const char* v = start + name_len + 1;
            // An empty value, or one over 20 characters, is marked bad.
            if (v == end || end - v > 20) {
                *bad = true;
                return true;
            }
            std::uint64_t n = 0;
            for (const char* c = v; c < end; ++c) {
                // This refuses a digit when n * 10 + d would pass max, without overflowing. With
                // max 100, the value 101 fails at its last digit because 10 > (100 - 1) / 10 = 9,
                // while 100 passes because 10 is not greater than 10.
                if (*c < '0' || *c > '9' || n > (max - static_cast<std::uint64_t>(*c - '0')) / 10) {
                    *bad = true;
                    return true;
                }
                n = n * 10 + static_cast<std::uint64_t>(*c - '0');
            }
            *out = n;
            return true;
        }
    }
    return false;
}

bool accepts_gzip(const char* header) {
    if (header == nullptr)
        return false;
    const char* p = header;
    while (*p != '\0') {
        while (is_space(*p) || *p == ',')
            ++p;
        const char* start = p;
        while (*p != '\0' && *p != ',' && *p != ';' && !is_space(*p))
            ++p;
        // Codings are compared case-insensitively, and only the literal gzip counts; "*" does not.
        const bool gzip = lower_eq(start, static_cast<std::size_t>(p - start), "gzip");
        // Parameters: only q=0 (0, 0.0, 0.00 ...) says no.
        bool zero = false;
        while (*p != '\0' && *p != ',') {
            while (is_space(*p) || *p == ';')
                ++p;
            if ((p[0] == 'q' || p[0] == 'Q') && p[1] == '=') {
                const char* q = p + 2;
                // The q value counts as zero when it starts with '0' and holds only '0' and '.':
                // q=0.00 refuses gzip, q=0.5 accepts it.
                zero = *q == '0';
                for (++q; zero && *q != '\0' && *q != ',' && *q != ';' && !is_space(*q); ++q)
                    zero = *q == '0' || *q == '.';
            }
            while (*p != '\0' && *p != ',' && *p != ';')
                ++p;
        }
        // The first gzip entry decides; other codings' parameters are skipped.
        if (gzip)
            return !zero;
    }
    return false;
}

bool asset_name(const char* path, std::string* out) {
    if (path == nullptr || path[0] != '/')
        return false;
    std::string name = path + 1;
    if (name.empty())
        name = "index.html";
    // The trailing-slash check also keeps the later name.back() reads in range. Names over 128
    // characters are refused.
    if (name.size() > 128 || name.back() == '/')
        return false;
    bool segment_start = true;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-' || c == '/';
        if (!ok)
            return false;
        // A segment may not start with '.' or '/'. This refuses "..", hidden files, "//" and a
        // path that began with two slashes: "/css/app.css" gives "css/app.css", while "/a/../b"
        // fails at the '.' after the slash.
        if (segment_start && (c == '.' || c == '/'))
            return false;
        segment_start = c == '/';
    }
    *out = name;
    return true;
}

JsonBody::JsonBody() : f_(new JsonFields) {}

JsonBody::~JsonBody() {
    delete f_;
}

bool JsonBody::parse(const char* data, std::size_t len, std::size_t max_bytes) {
    // Clearing first means that a failed parse leaves no fields from an earlier body.
    f_->j = nlohmann::json();
    if (len > max_bytes || data == nullptr)
        return false;
    // With exceptions off, bad JSON yields a discarded value, which is not an object and so is
    // refused below like an array or number.
    f_->j = nlohmann::json::parse(data, data + len, nullptr, false);
    if (!f_->j.is_object()) {
        f_->j = nlohmann::json();
        return false;
    }
    return true;
}

bool JsonBody::has(const char* name) const {
    return f_->j.is_object() && f_->j.contains(name);
}

bool JsonBody::string(const char* name, std::size_t max_len, std::string* out) const {
    if (!has(name))
        return false;
    // has() has just confirmed the key, so this const lookup finds an existing member.
    const nlohmann::json& v = f_->j[name];
    if (!v.is_string())
        return false;
    const std::string& s = v.get_ref<const std::string&>();
    // The max_len limit counts bytes of the UTF-8 text, not characters.
    if (s.size() > max_len)
        return false;
    *out = s;
    return true;
}

bool JsonBody::boolean(const char* name, bool* out) const {
    if (!has(name) || !f_->j[name].is_boolean())
        return false;
    *out = f_->j[name].get<bool>();
    return true;
}

bool JsonBody::integer(const char* name, std::int64_t lo, std::int64_t hi,
                       std::int64_t* out) const {
    if (!has(name))
        return false;
    const nlohmann::json& v = f_->j[name];
    // Floating-point numbers such as 1.5 or 2.0 are refused.
    if (!v.is_number_integer())
        return false;
    // An unsigned value above INT64_MAX is clamped to INT64_MAX before the range check, so it
    // fails unless hi is INT64_MAX.
    const std::int64_t n = v.is_number_unsigned() && v.get<std::uint64_t>() > INT64_MAX
                               ? INT64_MAX
                               : v.get<std::int64_t>();
    if (n < lo || n > hi)
        return false;
    *out = n;
    return true;
}

} // namespace txweb
