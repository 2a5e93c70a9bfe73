// The parsers of what a browser sends: cookies, query strings and JSON bodies,
// each fed hostile input from a table.
#include <gtest/gtest.h>

#include <string>

#include "form.h"

namespace {

using txweb::FormError;
using E = FormError;

// Each row is a Cookie header, the result cookie_value must give for the name txweb_session with a
// 64-byte limit, and the value expected on success. The name must match exactly, including case.
// Spaces around pairs and around '=' are dropped, and one pair of surrounding quotes is removed.
// An '=' inside the value is kept. A repeated name is Duplicate. Space, comma, backslash, an
// unmatched quote, NUL, DEL and non-ASCII bytes in the value give BadEncoding. Bad bytes in
// another cookie do not matter.
TEST(TxwebForm, CookieValue) {
    struct Case {
        std::string header;
        E want;
        std::string value;
    };
    // 65 bytes is one over the limit of 64 passed below, so this row must give TooLong while the
    // 64-byte row passes.
    const std::string long_value(65, 'a');
    const Case cases[] = {
        {"txweb_session=abc123", E::Ok, "abc123"},
        {"a=1; txweb_session=abc; b=2", E::Ok, "abc"},
        {"a=1;txweb_session=abc;b=2", E::Ok, "abc"},
        {"  txweb_session = abc  ", E::Ok, "abc"},
        {"txweb_session=\"abc\"", E::Ok, "abc"},
        {"txweb_session=", E::Ok, ""},
        {"txweb_session=a=b", E::Ok, "a=b"},
        {"txweb_session=" + std::string(64, 'a'), E::Ok, std::string(64, 'a')},
        {"txweb_session=" + long_value, E::TooLong, ""},
        {"", E::Missing, ""},
        {";;;", E::Missing, ""},
        {"txweb_session", E::Missing, ""},
        {"xtxweb_session=1; txweb_sessionx=2", E::Missing, ""},
        {"TXWEB_SESSION=abc", E::Missing, ""},
        {"txweb_session=a; txweb_session=b", E::Duplicate, ""},
        {"txweb_session=a b", E::BadEncoding, ""},
        {"txweb_session=a,b", E::BadEncoding, ""},
        {"txweb_session=a\\b", E::BadEncoding, ""},
        {"txweb_session=\"a", E::BadEncoding, ""},
        {std::string("txweb_session=a\0b", 17), E::BadEncoding, ""},
        {"txweb_session=a\x7f", E::BadEncoding, ""},
        {"txweb_session=\xc3\xa9", E::BadEncoding, ""},
        {"other=\x01\x02; txweb_session=ok", E::Ok, "ok"},
    };
    for (const Case& c : cases) {
        // The sentinel lets the next check prove that any call that is not Ok leaves the output as
        // it was.
        std::string v = "untouched";
        EXPECT_EQ(txweb::cookie_value(c.header, "txweb_session", 64, &v), c.want) << c.header;
        EXPECT_EQ(v, c.want == E::Ok ? c.value : "untouched") << c.header;
    }
    std::string v;
    // A null string_view header counts as Missing, and so does an empty cookie name, even against
    // "=x", a pair whose own name is empty.
    EXPECT_EQ(txweb::cookie_value(std::string_view(), "a", 64, &v), E::Missing);
    EXPECT_EQ(txweb::cookie_value("=x", "", 64, &v), E::Missing);
}

// The value is percent-decoded and '+' becomes a space. Names are decoded too, so "si%6Ece" and
// "sin%63e" both count as "since", and the second one makes the Duplicate row. A bare name gives
// an empty value, and only the first '=' splits a pair. Empty pairs are skipped. A 10000-byte name
// that is not "since" is just not a match. Bad escapes in other pairs are ignored, as the last row
// shows.
TEST(TxwebForm, QueryValue) {
    struct Case {
        std::string query;
        E want;
        std::string value;
    };
    // The 32/33 rows straddle the limit of 32 passed below. Twenty '%' signs are under that limit,
    // so their result is BadEncoding, not TooLong. %00 is refused, but a decoded high byte such as
    // %e9 is accepted.
    const Case cases[] = {
        {"since=12", E::Ok, "12"},
        {"a=1&since=12&b=2", E::Ok, "12"},
        {"since=a%20b+c", E::Ok, "a b c"},
        {"since=%41%42%e9", E::Ok, "AB\xe9"},
        {"si%6Ece=7", E::Ok, "7"},
        {"since", E::Ok, ""},
        {"since=", E::Ok, ""},
        {"since==", E::Ok, "="},
        {"&&since=1&&", E::Ok, "1"},
        {"since=" + std::string(32, 'x'), E::Ok, std::string(32, 'x')},
        {"since=" + std::string(33, 'x'), E::TooLong, ""},
        {"since=" + std::string(20, '%'), E::BadEncoding, ""},
        {"", E::Missing, ""},
        {"sinc=1&sincee=2&Since=3", E::Missing, ""},
        {std::string(10000, 'a') + "=1", E::Missing, ""},
        {"since=1&since=2", E::Duplicate, ""},
        {"since=1&sin%63e=2", E::Duplicate, ""},
        {"since=%", E::BadEncoding, ""},
        {"since=%4", E::BadEncoding, ""},
        {"since=%zz", E::BadEncoding, ""},
        {"since=%00", E::BadEncoding, ""},
        {"since=a%", E::BadEncoding, ""},
        {"x=%zz&%zz=2&since=1", E::Ok, "1"},
    };
    for (const Case& c : cases) {
        std::string v = "untouched";
        EXPECT_EQ(txweb::query_value(c.query, "since", 32, &v), c.want) << c.query;
        EXPECT_EQ(v, c.want == E::Ok ? c.value : "untouched") << c.query;
    }
}

// query_u64 accepts only plain decimal digits, leading zeros included. An empty value, a bare
// name, a sign, an exponent or a hex prefix all give BadNumber, unlike query_value, which returns
// Ok with an empty string. A value over the limit or past 2^64 is also BadNumber. A decoding error
// such as %00 is reported as BadEncoding first. %31 decodes to the digit 1.
TEST(TxwebForm, QueryNumber) {
    struct Case {
        const char* query;
        E want;
        std::uint64_t value;
    };
    const Case cases[] = {
        {"offset=0", E::Ok, 0},
        {"offset=262144", E::Ok, 262144},
        {"offset=0007", E::Ok, 7},
        {"offset=67108864", E::Ok, 67108864},
        {"offset=67108865", E::BadNumber, 0},
        {"offset=18446744073709551616", E::BadNumber, 0},
        {"offset=99999999999999999999999999", E::BadNumber, 0},
        {"offset=", E::BadNumber, 0},
        {"offset", E::BadNumber, 0},
        {"offset=-1", E::BadNumber, 0},
        {"offset=+1", E::BadNumber, 0},
        {"offset=1e3", E::BadNumber, 0},
        {"offset=0x10", E::BadNumber, 0},
        {"offset=%31", E::Ok, 1},
        {"offset=1%00", E::BadEncoding, 0},
        {"", E::Missing, 0},
        {"offset=1&offset=1", E::Duplicate, 0},
    };
    for (const Case& c : cases) {
        std::uint64_t v = 12345;
        // 64u << 20 is 67108864, the limit that the 67108864 and 67108865 rows straddle.
        EXPECT_EQ(txweb::query_u64(c.query, "offset", 64u << 20, &v), c.want) << c.query;
        EXPECT_EQ(v, c.want == E::Ok ? c.value : 12345u) << c.query;
    }
    std::uint64_t v = 0;
    // With UINT64_MAX as the limit, 18446744073709551615 passes, and one more gives BadNumber
    // rather than a wrapped value.
    EXPECT_EQ(txweb::query_u64("n=18446744073709551615", "n", UINT64_MAX, &v), E::Ok);
    EXPECT_EQ(v, UINT64_MAX);
    EXPECT_EQ(txweb::query_u64("n=18446744073709551616", "n", UINT64_MAX, &v), E::BadNumber);
}

// json_body is called with a 4096-byte limit. Whitespace around the object is allowed. Duplicate
// keys are refused only among the top-level members. Trailing data, a lone surrogate escape and
// invalid UTF-8 give BadJson. Any valid value that is not an object gives NotObject.
TEST(TxwebForm, JsonBody) {
    struct Case {
        std::string body;
        E want;
    };
    const Case cases[] = {
        {R"({"password":"secret12"})", E::Ok},
        {R"(  {"a":{"a":1,"a":2}} )", E::Ok}, // nested members are not the body's own
        {"{}", E::Ok},
        {"", E::BadJson},
        {"{", E::BadJson},
        {R"({"a":1}{"b":2})", E::BadJson},
        {R"({"a":"\ud800"})", E::BadJson},
        {"{\"a\":\"\xff\"}", E::BadJson},
        {"{\"a\":\"\xc3\"}", E::BadJson},
        {"[1,2]", E::NotObject},
        {"\"text\"", E::NotObject},
        {"null", E::NotObject},
        {std::string(5000, '['), E::TooLong},
        {std::string(2000, '[') + std::string(2000, ']'), E::NotObject},
        {R"({"password":"a","password":"b"})", E::Duplicate},
        {R"({"a":1,"b":2,"a":3})", E::Duplicate},
        {"{\"x\":\"" + std::string(4090, 'x') + "\"}", E::TooLong},
    };
    for (const Case& c : cases) {
        nlohmann::json j;
        // substr keeps the failure message short for the bodies that run to thousands of bytes.
        EXPECT_EQ(txweb::json_body(c.body, 4096, &j), c.want) << c.body.substr(0, 60);
    }
}

TEST(TxwebForm, JsonFields) {
    nlohmann::json j;
    ASSERT_EQ(
        txweb::json_body(
            R"({"code":"123456","password":"p\u00e4ssw\u00f6rd","short":"abc",)"
            R"("ctl":"a\u0000b","tab":"a\tb","num":5,"neg":-3,"frac":1.5,"big":18446744073709551615,)"
            R"("yes":true,"nul":null,"arr":[],"obj":{}})",
            4096, &j),
        E::Ok);
    struct Case {
        const char* key;
        bool required;
        E want;
    };
    const Case strings[] = {
        {"code", true, E::Ok},         {"password", true, E::Ok},     {"short", true, E::TooShort},
        {"ctl", true, E::BadEncoding}, {"tab", true, E::BadEncoding}, {"num", true, E::WrongType},
        {"nul", true, E::WrongType},   {"arr", true, E::WrongType},   {"obj", true, E::WrongType},
        {"yes", true, E::WrongType},   {"none", true, E::Missing},    {"none", false, E::Ok},
    };
    for (const Case& c : strings) {
        std::string v = "untouched";
        // The limits are 6 to 10 characters: "abc" is TooShort, and "123456" fits at exactly 6. A
        // missing key is Missing when required and Ok when optional.
        EXPECT_EQ(txweb::json_string(j, c.key, c.required, 6, 10, &v), c.want) << c.key;
        // The output must stay untouched on any failure and for the absent optional key.
        // Successful reads are not checked here.
        if (c.want != E::Ok || std::string(c.key) == "none") {
            EXPECT_EQ(v, "untouched") << c.key;
        }
    }
    std::string v;
    // Characters, not bytes: "pässwörd" is 8 characters in 10 bytes.
    EXPECT_EQ(txweb::json_string(j, "password", true, 8, 8, &v), E::Ok);
    EXPECT_EQ(v, "p\xc3\xa4ssw\xc3\xb6rd");
    // A maximum of 7 is under the 8 characters of "pässwörd", and a minimum of 9 is over them.
    EXPECT_EQ(txweb::json_string(j, "password", true, 1, 7, &v), E::TooLong);
    EXPECT_EQ(txweb::json_string(j, "password", true, 9, 64, &v), E::TooShort);

    // The range is 1 to 10000. -3 falls below it, 1.5 is not truncated, and 2^64 - 1 does not fit
    // an int64_t, so all three give BadNumber. The string "123456" gives WrongType even though it
    // is all digits.
    const Case ints[] = {
        {"num", true, E::Ok},        {"neg", true, E::BadNumber},  {"frac", true, E::BadNumber},
        {"big", true, E::BadNumber}, {"code", true, E::WrongType}, {"yes", true, E::WrongType},
        {"none", true, E::Missing},  {"none", false, E::Ok},
    };
    for (const Case& c : ints) {
        std::int64_t n = 77;
        EXPECT_EQ(txweb::json_int(j, c.key, c.required, 1, 10000, &n), c.want) << c.key;
        // n changes only on the one success, the key "num".
        EXPECT_EQ(n, std::string(c.key) == "num" ? 5 : 77) << c.key;
    }
    std::int64_t n = 0;
    // With the range widened to -5..5, -3 is accepted. The earlier BadNumber for "neg" therefore
    // came from the range, not from the sign.
    EXPECT_EQ(txweb::json_int(j, "neg", true, -5, 5, &n), E::Ok);
    EXPECT_EQ(n, -3);
    EXPECT_EQ(txweb::json_int(j, "num", true, -10, -1, &n), E::BadNumber);

    bool b = false;
    EXPECT_EQ(txweb::json_bool(j, "yes", true, &b), E::Ok);
    EXPECT_TRUE(b);
    EXPECT_EQ(txweb::json_bool(j, "num", true, &b), E::WrongType);
    // A JSON null does not count as false.
    EXPECT_EQ(txweb::json_bool(j, "nul", true, &b), E::WrongType);
    EXPECT_EQ(txweb::json_bool(j, "none", true, &b), E::Missing);

    std::string bad;
    // The body has many fields besides code and password, so the check fails and names an
    // offending field in bad.
    EXPECT_EQ(txweb::json_only_fields(j, {"code", "password"}, &bad), E::BadField);
    EXPECT_FALSE(bad.empty());
    nlohmann::json login;
    ASSERT_EQ(txweb::json_body(R"({"password":"x"})", 4096, &login), E::Ok);
    EXPECT_EQ(txweb::json_only_fields(login, {"password"}), E::Ok);
    // An empty list of allowed fields refuses an object that has any field at all.
    EXPECT_EQ(txweb::json_only_fields(login, {}), E::BadField);
    EXPECT_EQ(txweb::json_only_fields(nlohmann::json::array(), {"a"}), E::NotObject);
    // Not an object at all: every field is missing.
    EXPECT_EQ(txweb::json_string(nlohmann::json::array(), "a", true, 0, 9, &v), E::Missing);

    // form_error_code gives the snake_case text of an error.
    EXPECT_STREQ(txweb::form_error_code(E::BadEncoding), "bad_encoding");
    EXPECT_STREQ(txweb::form_error_code(E::Duplicate), "duplicate");
}

} // namespace
