/*
 * Validates and extracts single values from a Cookie header, a query string and a JSON request
 * body, reporting each outcome as a FormError. The small helpers at the top split text on a
 * separator, trim blanks and look up an object member. cookie_value and query_value walk the
 * pieces once, reject a name seen twice, and only then apply their length and character rules.
 * query_u64 builds on query_value, and the json_* checks take the object that json_body produced.
 * Result parameters, other than json_only_fields's *bad, are written only on Ok.
 */
#include "form.h"

#include "hex.h"

#include <vector>

namespace txweb {

namespace {

using Json = nlohmann::json;

// RFC 6265 cookie-octet.
bool cookie_octet(unsigned char c) {
    // Accepts printable ASCII 0x21–0x7E except the double quote, comma, semicolon and backslash.
    // Space, control bytes and bytes above 0x7E fail, so a value holding any of them is
    // BadEncoding.
    return c == 0x21 || (c >= 0x23 && c <= 0x2B) || (c >= 0x2D && c <= 0x3A) ||
           (c >= 0x3C && c <= 0x5B) || (c >= 0x5D && c <= 0x7E);
}

// Strips only spaces and tabs from both ends, the blanks that may surround Cookie pieces and their
// '='.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// The pieces of s between separators, one at a time.
bool next_piece(std::string_view* rest, char sep, std::string_view* piece) {
    // A view with null data marks the end: after the last piece, rest becomes a default view, so
    // the next call returns false. An empty but non-null view still yields one empty piece.
    // Example: "a;b" gives "a", then "b", then false.
    if (rest->data() == nullptr)
        return false;
    const std::size_t at = rest->find(sep);
    *piece = rest->substr(0, at);
    *rest = at == std::string_view::npos ? std::string_view() : rest->substr(at + 1);
    return true;
}

// Null both when obj is not an object and when it lacks key, so the json_* checks treat the two
// alike as missing.
const Json* member(const Json& obj, const char* key) {
    if (!obj.is_object())
        return nullptr;
    const auto it = obj.find(key);
    return it != obj.end() ? &*it : nullptr;
}

} // namespace

// BadField, and any value outside the enum, falls through to the return after the switch and gives
// "bad_field".
const char* form_error_code(FormError error) {
    switch (error) {
    case FormError::Ok:
        return "ok";
    case FormError::Missing:
        return "missing";
    case FormError::Duplicate:
        return "duplicate";
    case FormError::TooLong:
        return "too_long";
    case FormError::TooShort:
        return "too_short";
    case FormError::BadEncoding:
        return "bad_encoding";
    case FormError::BadNumber:
        return "bad_number";
    case FormError::BadJson:
        return "bad_json";
    case FormError::NotObject:
        return "not_object";
    case FormError::WrongType:
        return "wrong_type";
    case FormError::BadField:
        break;
    }
    return "bad_field";
}

FormError cookie_value(std::string_view header, std::string_view name, std::size_t max_len,
                       std::string* value) {
    std::string_view found;
    bool seen = false;
    // An empty non-null view lets the loop see one empty piece, which has no '=', so the result is
    // Missing instead of stopping before any piece.
    std::string_view rest = header.data() != nullptr ? header : std::string_view("", 0);
    std::string_view piece;
    while (next_piece(&rest, ';', &piece)) {
        piece = trim(piece);
        const std::size_t eq = piece.find('=');
        // Pieces without '=' and pieces with other names are skipped, and the comparison is exact
        // and case-sensitive. Example: "a=1; b=2" with name "b" gives the pieces "a=1" and " b=2";
        // the second trims to "b=2" and found is "2".
        if (eq == std::string_view::npos || trim(piece.substr(0, eq)) != name)
            continue;
        // A second match returns at once, even when both values are equal.
        if (seen)
            return FormError::Duplicate;
        seen = true;
        found = trim(piece.substr(eq + 1));
    }
    if (!seen || name.empty())
        return FormError::Missing;
    // Quotes are dropped before the length check, so "\"abc\"" with max_len 3 is Ok. A lone quote
    // is left in place and then fails cookie_octet.
    if (found.size() >= 2 && found.front() == '"' && found.back() == '"')
        found = found.substr(1, found.size() - 2);
    if (found.size() > max_len)
        return FormError::TooLong;
    for (char c : found)
        if (!cookie_octet(static_cast<unsigned char>(c)))
            return FormError::BadEncoding;
    value->assign(found.data(), found.size());
    return FormError::Ok;
}

FormError percent_decode(std::string_view in, bool plus_is_space, std::size_t max_len,
                         std::string* out) {
    std::string result;
    for (std::size_t i = 0; i < in.size(); ++i) {
        char c = in[i];
        if (c == '%') {
            // At least two characters must follow '%', so "%4" at the end is BadEncoding instead
            // of a read past in.
            if (in.size() - i < 3)
                return FormError::BadEncoding;
            const int hi = hex_digit(in[i + 1]);
            const int lo = hex_digit(in[i + 2]);
            if (hi < 0 || lo < 0)
                return FormError::BadEncoding;
            // Example: "%41" gives hi 4 and lo 1, the byte 0x41 'A', and i skips the two digits.
            c = static_cast<char>(hi << 4 | lo);
            i += 2;
        } else if (c == '+' && plus_is_space) {
            c = ' ';
        }
        // Checked after decoding, so a raw NUL byte and "%00" are both BadEncoding.
        if (c == '\0')
            return FormError::BadEncoding;
        // Checked before appending, so the result never exceeds max_len and decoding stops at the
        // first byte beyond it. With max_len 3, "abcd" fails on the 'd'.
        if (result.size() >= max_len)
            return FormError::TooLong;
        result += c;
    }
    *out = std::move(result);
    return FormError::Ok;
}

FormError query_value(std::string_view query, std::string_view key, std::size_t max_len,
                      std::string* value) {
    std::string found;
    bool seen = false;
    std::string_view rest = query.data() != nullptr ? query : std::string_view("", 0);
    std::string_view piece;
    std::string name;
    while (next_piece(&rest, '&', &piece)) {
        if (piece.empty())
            continue;
        // Without '=', eq is npos, so the whole piece is the name and the value stays empty:
        // "flag" alone gives "". The name bound of key.size()+1 makes a longer name fail one byte
        // past key's length.
        const std::size_t eq = piece.find('=');
        // Only key's own piece matters: another name too long to be it, or
        // one that does not decode, is passed over.
        if (percent_decode(piece.substr(0, eq), true, key.size() + 1, &name) != FormError::Ok ||
            name != key)
            continue;
        // "a=1&a=2" is Duplicate even though both values decode.
        if (seen)
            return FormError::Duplicate;
        seen = true;
        // An error in key's own value, BadEncoding or TooLong, is returned as is, unlike a bad
        // name, which is passed over.
        if (eq != std::string_view::npos) {
            const FormError v = percent_decode(piece.substr(eq + 1), true, max_len, &found);
            if (v != FormError::Ok)
                return v;
        }
    }
    if (!seen)
        return FormError::Missing;
    *value = std::move(found);
    return FormError::Ok;
}

FormError query_u64(std::string_view query, std::string_view key, std::uint64_t max,
                    std::uint64_t* value) {
    std::string text;
    // 24 decoded bytes hold the 20 digits of the largest uint64. Longer text becomes BadNumber
    // rather than TooLong.
    const FormError e = query_value(query, key, 24, &text);
    if (e == FormError::TooLong)
        return FormError::BadNumber;
    if (e != FormError::Ok)
        return e;
    // "key" or "key=" alone gives empty text, which is BadNumber rather than zero.
    if (text.empty())
        return FormError::BadNumber;
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return FormError::BadNumber;
        const auto d = static_cast<std::uint64_t>(c - '0');
        // Tested before the multiply and add. Example with max 100: for "100", the last step has v
        // 10, d 0 and (100-0)/10 = 10, which passes. For "101", the last step has v 10, d 1 and
        // (100-1)/10 = 9, so 10 > 9 rejects it.
        if (v > (max - d) / 10)
            return FormError::BadNumber;
        v = v * 10 + d;
    }
    *value = v;
    return FormError::Ok;
}

FormError json_body(std::string_view body, std::size_t max_bytes, Json* out) {
    // Checked before parsing, so an oversized body never reaches the parser.
    if (body.size() > max_bytes)
        return FormError::TooLong;
    // Members of the top object, to find one named twice (the parser would
    // keep the last silently).
    std::vector<std::string> keys;
    bool twice = false;
    // The callback sees every key event. Depth 1 limits it to members of the top-level value, so
    // one name in two nested objects is not a duplicate. At most 64 names are kept, which bounds
    // the comparisons made for each key.
    Json::parser_callback_t watch = [&](int depth, Json::parse_event_t event, Json& parsed) {
        if (event == Json::parse_event_t::key && depth == 1 && parsed.is_string()) {
            const std::string& k = parsed.get_ref<const std::string&>();
            for (const std::string& seen : keys)
                twice = twice || seen == k;
            if (keys.size() < 64)
                keys.push_back(k);
        }
        return true;
    };
    // With allow_exceptions false, invalid JSON yields a discarded value instead of an exception.
    // Returning true from the callback keeps every value.
    Json j = Json::parse(body.begin(), body.end(), watch, false);
    if (j.is_discarded())
        return FormError::BadJson;
    // A valid array or scalar body is NotObject.
    if (!j.is_object())
        return FormError::NotObject;
    if (twice)
        return FormError::Duplicate;
    *out = std::move(j);
    return FormError::Ok;
}

FormError json_only_fields(const Json& obj, std::initializer_list<const char*> allowed,
                           std::string* bad) {
    if (!obj.is_object())
        return FormError::NotObject;
    // Each member is looked up in allowed by a linear scan. The first unknown member in the
    // object's iteration order is the one reported.
    for (const auto& item : obj.items()) {
        bool known = false;
        for (const char* a : allowed)
            known = known || item.key() == a;
        if (!known) {
            if (bad != nullptr)
                *bad = item.key().substr(0, 64);
            return FormError::BadField;
        }
    }
    return FormError::Ok;
}

FormError json_string(const Json& obj, const char* key, bool required, std::size_t min_chars,
                      std::size_t max_chars, std::string* out) {
    const Json* v = member(obj, key);
    if (v == nullptr)
        return required ? FormError::Missing : FormError::Ok;
    if (!v->is_string())
        return FormError::WrongType;
    const std::string& s = v->get_ref<const std::string&>();
    std::size_t chars = 0;
    // Control bytes and DEL fail. Counting only bytes that are not UTF-8 continuation bytes
    // (10xxxxxx) counts code points: "é" is C3 A9, one character. The length test inside the loop
    // stops at the first character over max_chars.
    for (char c : s) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F)
            return FormError::BadEncoding;
        if ((u & 0xC0) != 0x80)
            ++chars;
        if (chars > max_chars)
            return FormError::TooLong;
    }
    // An empty string fails whenever min_chars is above 0.
    if (chars < min_chars)
        return FormError::TooShort;
    *out = s;
    return FormError::Ok;
}

FormError json_bool(const Json& obj, const char* key, bool required, bool* out) {
    const Json* v = member(obj, key);
    if (v == nullptr)
        return required ? FormError::Missing : FormError::Ok;
    if (!v->is_boolean())
        return FormError::WrongType;
    *out = v->get<bool>();
    return FormError::Ok;
}

FormError json_int(const Json& obj, const char* key, bool required, std::int64_t min,
                   std::int64_t max, std::int64_t* out) {
    const Json* v = member(obj, key);
    if (v == nullptr)
        return required ? FormError::Missing : FormError::Ok;
    if (!v->is_number())
        return FormError::WrongType;
    // The parser stores non-negative integers as unsigned, so this branch handles them, and a
    // negative max admits none of them. Once u <= max holds, the cast to int64 keeps the value.
    if (v->is_number_unsigned()) {
        const std::uint64_t u = v->get<std::uint64_t>();
        if (max < 0 || u > static_cast<std::uint64_t>(max) || static_cast<std::int64_t>(u) < min)
            return FormError::BadNumber;
        *out = static_cast<std::int64_t>(u);
        return FormError::Ok;
    }
    // A fraction such as 1.5 is a float, so it is BadNumber rather than WrongType.
    if (!v->is_number_integer())
        return FormError::BadNumber;
    const std::int64_t i = v->get<std::int64_t>();
    if (i < min || i > max)
        return FormError::BadNumber;
    *out = i;
    return FormError::Ok;
}

} // namespace txweb
