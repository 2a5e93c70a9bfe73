// The control API's request lines: what is taken (requests, their arguments
// and id, escapes) and every way a line is refused, each with its code.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/api_request.h"

namespace {

// One line the parser must accept and what it must yield. A null arg0 or arg1 leaves that argument
// unchecked. The id is compared even when has_id is false, so without an id the parser must leave
// id at 0.
struct Taken {
    const char* line;
    const char* verb;
    std::size_t argc;
    const char* arg0;
    const char* arg1;
    bool has_id;
    long long id;
};

TEST(ApiRequest, GoodLinesAreTakenWithTheirArgumentsAndId) {
    const Taken cases[] = {
        {R"({"v":1,"req":"status"})", "status", 0, nullptr, nullptr, false, 0},
        {R"(  { "req" : "help" , "v" : 1 }  )", "help", 0, nullptr, nullptr, false, 0},
        {R"({"v":1,"req":"set","args":["bitrate","auto"],"id":7})", "set", 2, "bitrate", "auto",
         true, 7},
        {R"({"id":-3,"v":1,"req":"get","args":[]})", "get", 0, nullptr, nullptr, true, -3},
        {R"({"v":1,"req":"get","args":["tally"]})", "get", 1, "tally", nullptr, false, 0},
        {R"({"v":1,"req":"events","args":["42"]})", "events", 1, "42", nullptr, false, 0},
        {R"({"v":1,"req":"set","args":["ssid","a\"b\\c\/d\u0041\u00e9"]})", "set", 2, "ssid",
         "a\"b\\c/dA\xc3\xa9", false, 0},
        {R"({"v":1,"req":"set","args":["ssid","tab\there"]})", "set", 2, "ssid", "tab\there", false,
         0},
        {R"({"v":1,"req":"watch"})", "watch", 0, nullptr, nullptr, false, 0},
        {R"({"v":1,"req":"alarms","id":123456789012345})", "alarms", 0, nullptr, nullptr, true,
         123456789012345LL},
    };
    // SCOPED_TRACE puts the raw line on every failure of this pass, so a broken case is named
    // without a case index.
    for (const Taken& c : cases) {
        SCOPED_TRACE(c.line);
        ApiRequest r;
        ApiError e;
        // ASSERT ends the whole test on a failed parse, so the fields below are never read from a
        // request the parser did not fill.
        ASSERT_TRUE(bApiParse(c.line, std::strlen(c.line), &r, &e)) << e.code << ": " << e.error;
        EXPECT_STREQ(r.info->name, c.verb);
        EXPECT_EQ(r.argc, c.argc);
        if (c.arg0 != nullptr) {
            EXPECT_STREQ(r.args[0], c.arg0);
        }
        if (c.arg1 != nullptr) {
            EXPECT_STREQ(r.args[1], c.arg1);
        }
        EXPECT_EQ(r.has_id, c.has_id);
        EXPECT_EQ(r.id, c.id);
    }
}

// The line is a std::string so that cases can hold embedded control bytes and be built from the
// length constants.
struct Refused {
    std::string line;
    const char* code;
};

// long_arg is one byte over kApiArgLen, so that case must give bad_arguments, not bad_json. The
// last case is kApiLineMax + 1 spaces: the length rule wins over the JSON rule, which would call
// spaces alone bad_json. Other rules shown here: 1.0 is not a version, a repeated key is refused,
// and a 16-digit id is refused where 15 digits pass. A raw newline inside a string is refused too.
TEST(ApiRequest, BadLinesAreRefusedWithTheirCode) {
    const std::string long_arg(kApiArgLen + 1, 'x');
    const Refused cases[] = {
        {"", "bad_json"},
        {"status", "bad_json"},
        {"garbage\x01\xff", "bad_json"},
        {R"({"v":1,"req":"status")", "bad_json"},
        {R"({"v":1,"req":"status"} {})", "bad_json"},
        {R"({"v":1,"req":"status",})", "bad_json"},
        {R"([{"v":1,"req":"status"}])", "bad_json"},
        {R"({"v":1,"req":status})", "bad_json"},
        {R"({"v":1.0,"req":"status"})", "bad_json"},
        {R"({"v":1,"v":1,"req":"status"})", "bad_json"},
        {R"({"v":1,"req":"set","args":["a",1]})", "bad_json"},
        {R"({"v":1,"req":"set","args":"bitrate auto"})", "bad_json"},
        {R"({"v":1,"req":"set","args":["a","b\u0000"]})", "bad_json"},
        {R"({"v":1,"req":"set","args":["a","\ud800"]})", "bad_json"},
        {R"({"v":1,"req":"set","args":["a","\x"]})", "bad_json"},
        {std::string("{\"v\":1,\"req\":\"set\",\"args\":[\"a\",\"b\nc\"]}"), "bad_json"},
        {R"({"v":1,"req":"status","id":1e3})", "bad_json"},
        {R"({"v":1,"req":"status","id":1234567890123456})", "bad_json"},
        {R"({"req":"status"})", "bad_version"},
        {R"({"v":2,"req":"status"})", "bad_version"},
        {R"({"v":1})", "bad_request"},
        {R"({"v":1,"req":"stat"})", "unknown_request"},
        {R"({"v":1,"req":"statusstatusstatusstatusstatusstatus"})", "unknown_request"},
        {R"({"v":1,"req":"status","extra":1})", "bad_field"},
        {R"({"v":1,"req":"status","args":["x"]})", "bad_arguments"},
        {R"({"v":1,"req":"set","args":["bitrate"]})", "bad_arguments"},
        {R"({"v":1,"req":"events","args":["1","2"]})", "bad_arguments"},
        {R"({"v":1,"req":"set","args":["a","b","c","d","e"]})", "bad_arguments"},
        {R"({"v":1,"req":"set","args":["ssid",")" + long_arg + R"("]})", "bad_arguments"},
        {std::string(kApiLineMax + 1, ' '), "too_long"},
    };
    for (const Refused& c : cases) {
        SCOPED_TRACE(c.line);
        ApiRequest r;
        ApiError e;
        // The length is passed explicitly, so the embedded bytes and the over-long line reach the
        // parser whole.
        EXPECT_FALSE(bApiParse(c.line.data(), c.line.size(), &r, &e));
        EXPECT_STREQ(e.code, c.code) << e.error;
        // Each refusal must also carry a non-empty error text, not only a code.
        EXPECT_NE(std::strlen(e.error), 0u);
    }
}

TEST(ApiRequest, TheErrorShapeCarriesTheIdAndEscapesItsText) {
    char buf[256];
    const std::size_t n =
        uApiFormatError(buf, sizeof buf, ApiError{"bad_value", "a \"b\"\n"}, true, 9);
    EXPECT_EQ(std::string(buf, n),
              R"({"v":1,"ok":false,"id":9,"error":"a \"b\"\u000a","code":"bad_value"})");
    // Without the flag the id field is left out entirely, not written as null or 0.
    const std::size_t m = uApiFormatError(buf, sizeof buf, ApiError{"x", "y"}, false, 0);
    EXPECT_EQ(std::string(buf, m), R"({"v":1,"ok":false,"error":"y","code":"x"})");
}

// The buffer holds 16 bytes. raw writes the 5 bytes {"a": and str then writes only its opening
// quote. The 16 characters and the closing quote would need 17 more bytes, so none of the value is
// kept. full() reports the stop, and len() stays below 16.
TEST(ApiRequest, TheWriterStopsWholeWhenItsBufferRunsOut) {
    char buf[16];
    ApiOut out(buf, sizeof buf);
    out.raw("{\"a\":");
    out.str("0123456789abcdef");
    EXPECT_TRUE(out.full());
    EXPECT_EQ(std::string(out.text()), "{\"a\":\"");
    EXPECT_LT(out.len(), sizeof buf);
}

} // namespace
