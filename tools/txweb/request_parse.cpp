#include "request_parse.h"

#include "form.h"

#include <cstring>
#include <nlohmann/json.hpp>

namespace txweb {

struct JsonFields {
    nlohmann::json j;
};

namespace {

bool is_space(char c) {
    return c == ' ' || c == '\t';
}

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

std::string bearer_token(const char* header) {
    if (header == nullptr)
        return "";
    while (is_space(*header))
        ++header;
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
        const bool gzip = lower_eq(start, static_cast<std::size_t>(p - start), "gzip");
        // Parameters: only q=0 (0, 0.0, 0.00 ...) says no.
        bool zero = false;
        while (*p != '\0' && *p != ',') {
            while (is_space(*p) || *p == ';')
                ++p;
            if ((p[0] == 'q' || p[0] == 'Q') && p[1] == '=') {
                const char* q = p + 2;
                zero = *q == '0';
                for (++q; zero && *q != '\0' && *q != ',' && *q != ';' && !is_space(*q); ++q)
                    zero = *q == '0' || *q == '.';
            }
            while (*p != '\0' && *p != ',' && *p != ';')
                ++p;
        }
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
    if (name.size() > 128 || name.back() == '/')
        return false;
    bool segment_start = true;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-' || c == '/';
        if (!ok)
            return false;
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
    f_->j = nlohmann::json();
    if (data == nullptr ||
        json_body(std::string_view(data, len), max_bytes, &f_->j) != FormError::Ok) {
        f_->j = nlohmann::json();
        return false;
    }
    return true;
}

bool JsonBody::has(const char* name) const {
    return f_->j.is_object() && f_->j.contains(name);
}

bool JsonBody::string(const char* name, std::size_t max_len, std::string* out) const {
    return has(name) && json_string(f_->j, name, true, 0, max_len, out) == FormError::Ok;
}

bool JsonBody::boolean(const char* name, bool* out) const {
    return has(name) && json_bool(f_->j, name, true, out) == FormError::Ok;
}

bool JsonBody::integer(const char* name, std::int64_t lo, std::int64_t hi,
                       std::int64_t* out) const {
    return has(name) && json_int(f_->j, name, true, lo, hi, out) == FormError::Ok;
}

} // namespace txweb
