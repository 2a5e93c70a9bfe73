// What txweb reads of a request itself (libevent parses the HTTP): the
// session cookie, the bearer token, numbers of the query string, the fields of
// a JSON body, the gzip wish and an asset path. Pure functions, fuzzed.
#pragma once

#include <cstdint>
#include <string>

namespace txweb {

// The value of cookie NAME in a Cookie header ("" when absent or malformed).
std::string cookie_value(const char* header, const char* name);

// The token of "Authorization: Bearer TOKEN" ("" otherwise).
std::string bearer_token(const char* header);

// Parameter NAME of a query string as an unsigned number up to max; false
// when absent; *bad set when present but not such a number.
bool query_number(const char* query, const char* name, std::uint64_t max, std::uint64_t* out,
                  bool* bad);

// Whether an Accept-Encoding header takes gzip (not with q=0).
bool accepts_gzip(const char* header);

// The request path as a file name under the assets folder ("index.html" for
// "/"); false for anything but letters, digits and ._-/ in names that do not
// start with a dot (no "..", no hidden files, no empty segments).
bool asset_name(const char* path, std::string* out);

// A JSON body's fields. parse_json_object() is false unless the text is one
// JSON object of at most max_bytes.
struct JsonFields;
class JsonBody {
public:
    JsonBody();
    ~JsonBody();
    JsonBody(const JsonBody&) = delete;
    JsonBody& operator=(const JsonBody&) = delete;

    bool parse(const char* data, std::size_t len, std::size_t max_bytes);
    // A string field; false when absent or not a string (or over max_len bytes).
    bool string(const char* name, std::size_t max_len, std::string* out) const;
    // A boolean field.
    bool boolean(const char* name, bool* out) const;
    // An integer field in [lo, hi].
    bool integer(const char* name, std::int64_t lo, std::int64_t hi, std::int64_t* out) const;
    bool has(const char* name) const;

private:
    JsonFields* f_;
};

} // namespace txweb
