// What txweb parses itself: cookies, bearer tokens, query numbers, the gzip
// wish, asset paths and JSON body fields.
#include "txweb/request_parse.h"
#include "txweb/static_files.h"

#include <cstring>
#include <gtest/gtest.h>

namespace {

using namespace txweb;

// cookie_value returns the value itself and gives "" for no match, an empty value or a null
// header. The name must begin a pair, so "a=txweb_session=zz" does not match. Trailing spaces
// after the value are dropped.
TEST(TxwebParse, Cookie) {
    struct Row {
        const char* header;
        const char* want;
    };
    const Row rows[] = {
        {"txweb_session=abc", "abc"},
        {"a=1; txweb_session=abc; b=2", "abc"},
        {"a=1;txweb_session=abc", "abc"},
        {"txweb_session=\"abc\"", "abc"},
        {"xtxweb_session=abc", ""},
        {"txweb_sessionx=abc", ""},
        {"txweb_session", ""},
        {"", ""},
        {";;;", ""},
        {"txweb_session=", ""},
        {"txweb_session=abc  ", "abc"},
        {"a=txweb_session=zz", ""},
    };
    for (const Row& r : rows)
        EXPECT_EQ(cookie_value(r.header, "txweb_session"), r.want) << r.header;
    EXPECT_EQ(cookie_value(nullptr, "txweb_session"), "");
}

// The scheme "Bearer" matches in any case and must be followed by a space. Extra spaces around the
// token are trimmed. A 300-character token gives "".
TEST(TxwebParse, Bearer) {
    EXPECT_EQ(bearer_token("Bearer abc"), "abc");
    EXPECT_EQ(bearer_token("bearer   abc "), "abc");
    EXPECT_EQ(bearer_token("Basic abc"), "");
    EXPECT_EQ(bearer_token("Bearer"), "");
    EXPECT_EQ(bearer_token("Bear"), "");
    EXPECT_EQ(bearer_token("Bearerabc"), "");
    EXPECT_EQ(bearer_token(nullptr), "");
    EXPECT_EQ(bearer_token(("Bearer " + std::string(300, 'a')).c_str()), "");
}

// query_number returns whether the name was found and reports a malformed value separately through
// bad. The limit is 0xffffffff, so 4294967295 passes and 4294967296 is bad. The name must match a
// whole pair name.
TEST(TxwebParse, QueryNumber) {
    struct Row {
        const char* query;
        bool found;
        bool bad;
        std::uint64_t value;
    };
    const Row rows[] = {
        {"since=12", true, false, 12},
        {"a=1&since=0", true, false, 0},
        {"since=", true, true, 0},
        {"since=-1", true, true, 0},
        {"since=1x", true, true, 0},
        {"since=4294967296", true, true, 0}, // over the maximum given
        {"since=4294967295", true, false, 4294967295u},
        {"since=99999999999999999999999", true, true, 0},
        {"sincex=1", false, false, 0},
        {"xsince=1", false, false, 0},
        {"", false, false, 0},
    };
    for (const Row& r : rows) {
        std::uint64_t v = 777;
        bool bad = false;
        EXPECT_EQ(query_number(r.query, "since", 0xffffffffull, &v, &bad), r.found) << r.query;
        EXPECT_EQ(bad, r.bad) << r.query;
        // v is checked only when the call reports a usable number.
        if (r.found && !r.bad) {
            EXPECT_EQ(v, r.value) << r.query;
        }
    }
    // bad starts out true, so this proves that a null query resets it to false.
    bool bad = true;
    std::uint64_t v = 0;
    EXPECT_FALSE(query_number(nullptr, "since", 10, &v, &bad));
    EXPECT_FALSE(bad);
}

// gzip matches in any case but only as a whole token, so "x-gzip2" does not count. A q of zero,
// with any number of zero decimals, refuses gzip, while q=0.001 still accepts it.
TEST(TxwebParse, AcceptsGzip) {
    EXPECT_TRUE(accepts_gzip("gzip"));
    EXPECT_TRUE(accepts_gzip("gzip, deflate, br"));
    EXPECT_TRUE(accepts_gzip("br;q=1.0, GZIP;q=0.5"));
    EXPECT_FALSE(accepts_gzip("gzip;q=0"));
    EXPECT_FALSE(accepts_gzip("gzip; q=0.000"));
    EXPECT_TRUE(accepts_gzip("gzip;q=0.001"));
    EXPECT_FALSE(accepts_gzip("x-gzip2"));
    EXPECT_FALSE(accepts_gzip("deflate"));
    EXPECT_FALSE(accepts_gzip(""));
    EXPECT_FALSE(accepts_gzip(nullptr));
}

TEST(TxwebParse, AssetNames) {
    struct Row {
        const char* path;
        const char* want; // nullptr: refused
    };
    // "/" maps to index.html. The path must start with '/'. Dot components, a leading dot, empty
    // components, a trailing slash, percent escapes, spaces and backslashes are all refused.
    const Row rows[] = {
        {"/", "index.html"},         {"/app.js", "app.js"}, {"/img/a-b_c.png", "img/a-b_c.png"},
        {"/../etc/passwd", nullptr}, {"/a/../b", nullptr},  {"/.hidden", nullptr},
        {"/a//b", nullptr},          {"/a/", nullptr},      {"/%2e%2e/x", nullptr},
        {"/a b", nullptr},           {"/a\\b", nullptr},    {"", nullptr},
        {"app.js", nullptr},
    };
    for (const Row& r : rows) {
        std::string out;
        const bool ok = asset_name(r.path, &out);
        EXPECT_EQ(ok, r.want != nullptr) << r.path;
        if (ok && r.want != nullptr) {
            EXPECT_EQ(out, r.want);
        }
    }
    EXPECT_STREQ(content_type("a.html"), "text/html; charset=utf-8");
    EXPECT_STREQ(content_type("uPlot.iife.min.js"), "text/javascript; charset=utf-8");
    EXPECT_STREQ(content_type("x.css"), "text/css; charset=utf-8");
    EXPECT_STREQ(content_type("noext"), "application/octet-stream");
    // ".js" has no name before the extension, so it falls back to the generic type.
    EXPECT_STREQ(content_type(".js"), "application/octet-stream");
}

TEST(TxwebParse, JsonBodyFields) {
    JsonBody b;
    // 1e300 is a number but not an integer, which makes it the failing case for integer().
    const std::string text = R"({"name":"bitrate","value":"10","on":true,"n":5,"big":1e300})";
    ASSERT_TRUE(b.parse(text.data(), text.size(), 4096));
    std::string s;
    EXPECT_TRUE(b.string("name", 64, &s));
    EXPECT_EQ(s, "bitrate");
    // "bitrate" is 7 characters, over the maximum of 3.
    EXPECT_FALSE(b.string("name", 3, &s)) << "too long";
    EXPECT_FALSE(b.string("on", 64, &s)) << "not a string";
    EXPECT_FALSE(b.string("missing", 64, &s));
    bool on = false;
    EXPECT_TRUE(b.boolean("on", &on));
    EXPECT_TRUE(on);
    EXPECT_FALSE(b.boolean("n", &on));
    std::int64_t n = 0;
    EXPECT_TRUE(b.integer("n", 1, 10, &n));
    EXPECT_EQ(n, 5);
    // 5 is below the minimum of 6.
    EXPECT_FALSE(b.integer("n", 6, 10, &n));
    EXPECT_FALSE(b.integer("big", 0, 10, &n));
    EXPECT_FALSE(b.integer("name", 0, 10, &n));

    // After each failed parse, has("a") is false. This holds even for the inputs that contain a
    // valid {"a":1} before their junk, so a failed parse keeps no fields.
    for (const char* bad : {"", "[]", "\"x\"", "{", "{\"a\":1} x", "null", "{\"a\":1}{}"}) {
        EXPECT_FALSE(b.parse(bad, std::strlen(bad), 4096)) << bad;
        EXPECT_FALSE(b.has("a"));
    }
    const std::string big = "{\"a\":\"" + std::string(5000, 'x') + "\"}";
    // 5000 + 8 = 5008 bytes, over the limit of 4096.
    EXPECT_FALSE(b.parse(big.data(), big.size(), 4096));
    // A cut-short or hostile body never throws.
    const std::string deep = std::string(2000, '[') + std::string(2000, ']');
    // The 4000 bytes fit under the limit, but the result is an array, so parse still returns
    // false.
    EXPECT_FALSE(b.parse(deep.data(), deep.size(), 4096));
    const std::string bad_utf8 = "{\"a\":\"\xff\xfe\"}";
    EXPECT_FALSE(b.parse(bad_utf8.data(), bad_utf8.size(), 4096));
}

} // namespace
