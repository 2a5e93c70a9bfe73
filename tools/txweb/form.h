#pragma once
// Parsers of what a browser sends that the HTTP library leaves to txweb: a
// cookie out of the Cookie header, a key of the query string, fields of a JSON
// body. Every input may be hostile: each result is bounded, each error a
// stable code (form_error_code) for the answer's "code". No exceptions leave
// these functions.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace txweb {

enum class FormError {
    Ok,
    Missing,     // no such cookie, key or field
    Duplicate,   // named twice (which one is meant is not clear: neither is taken)
    TooLong,     // over the bound
    TooShort,    // under the bound
    BadEncoding, // bad %-escape, a control character or a character a cookie cannot hold
    BadNumber,   // not a number in range
    BadJson,     // not JSON
    NotObject,   // JSON, but not an object
    WrongType,   // a field of another JSON type
    BadField,    // a field the request does not take
};

// "ok", "missing", "duplicate", "too_long", "too_short", "bad_encoding",
// "bad_number", "bad_json", "not_object", "wrong_type", "bad_field".
const char* form_error_code(FormError error);

// ---- Cookie header ----------------------------------------------------------

// The value of cookie name in a Cookie header ("a=1; b=2"), without the
// quotes a value may be given in. Missing when not there, Duplicate when there
// twice, TooLong over max_len bytes, BadEncoding for a character RFC 6265
// does not allow in a value. *value is set only on Ok.
FormError cookie_value(std::string_view header, std::string_view name, std::size_t max_len,
                       std::string* value);

// ---- query string -------------------------------------------------------------

// Decodes %XY escapes (and '+' as a space when plus_is_space) into *out, at
// most max_len bytes. A bad escape or a decoded NUL is BadEncoding.
FormError percent_decode(std::string_view in, bool plus_is_space, std::size_t max_len,
                         std::string* out);

// The decoded value of key in a query string ("offset=0&x=%41"; '+' is a
// space; "key" alone is an empty value), at most max_len bytes.
FormError query_value(std::string_view query, std::string_view key, std::size_t max_len,
                      std::string* value);

// key's value as a decimal number no larger than max (digits only).
FormError query_u64(std::string_view query, std::string_view key, std::uint64_t max,
                    std::uint64_t* value);

// ---- JSON body ----------------------------------------------------------------

// Parses a body of at most max_bytes as one JSON object (TooLong, BadJson,
// NotObject); a member named twice is Duplicate.
FormError json_body(std::string_view body, std::size_t max_bytes, nlohmann::json* out);

// Ok when every member of obj is one of allowed, else BadField (*bad, may be
// null, names it, up to 64 bytes).
FormError json_only_fields(const nlohmann::json& obj, std::initializer_list<const char*> allowed,
                           std::string* bad = nullptr);

// A string member of min_chars to max_chars characters (UTF-8 code points),
// no control characters. When not required and missing: Ok, *out untouched.
FormError json_string(const nlohmann::json& obj, const char* key, bool required,
                      std::size_t min_chars, std::size_t max_chars, std::string* out);

// A boolean member. When not required and missing: Ok, *out untouched.
FormError json_bool(const nlohmann::json& obj, const char* key, bool required, bool* out);

// An integer member in [min, max] (a fraction is BadNumber, a string
// WrongType). When not required and missing: Ok, *out untouched.
FormError json_int(const nlohmann::json& obj, const char* key, bool required, std::int64_t min,
                   std::int64_t max, std::int64_t* out);

} // namespace txweb
