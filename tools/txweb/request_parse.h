// What txweb reads of a request itself beside the form parsers (form.h): the
// bearer token, the gzip wish, an asset path, and a JSON body's fields as the
// handlers take them (through form.h). Pure functions, fuzzed.
#pragma once

#include <cstdint>
#include <string>

namespace txweb {

// The token of "Authorization: Bearer TOKEN" ("" otherwise).
std::string bearer_token(const char* header);

// Whether an Accept-Encoding header takes gzip (not with q=0).
bool accepts_gzip(const char* header);

// The request path as a file name under the assets folder ("index.html" for
// "/"); false for anything but letters, digits and ._-/ in names that do not
// start with a dot (no "..", no hidden files, no empty segments).
bool asset_name(const char* path, std::string* out);

// A JSON body's fields (form.h's json_body and json_* underneath). parse() is
// false unless the text is one JSON object of at most max_bytes with no
// member named twice.
struct JsonFields;
class JsonBody {
public:
    JsonBody();
    ~JsonBody();
    JsonBody(const JsonBody&) = delete;
    JsonBody& operator=(const JsonBody&) = delete;

    bool parse(const char* data, std::size_t len, std::size_t max_bytes);
    // A string field; false when absent, not a string, over max_len characters
    // or holding control characters.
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
