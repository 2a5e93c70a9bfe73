// Request lines of the camera emulator's control socket.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "camera_emu/camera_verbs.h"
#include "sim_verbs_util.h"

namespace {

using namespace std::string_literals;
using camerareq::parse;
using camerareq::Verb;
using simverbs_test::counting_bytes;
using simverbs_test::hex_of;

// One request line the parser must accept, and what it must yield from it; only the field that
// belongs to the verb is compared, so the other fields stay zero or empty.
struct Good {
    std::string line;
    Verb verb;
    // Hex digits as hex_of renders them, in lower case; spaces only group them for reading and are
    // stripped before comparing.
    std::string bytes; // send
    // For stream, the expected count; for answer, 1 means on and 0 means off.
    std::size_t count; // stream, or answer on (1) / off (0)
};

TEST(CameraVerbs, AcceptedRequests) {
    const Good kCases[] = {
        {"send 81", Verb::Send, "81", 0},
        {"send 81 01 04 38 02 FF", Verb::Send, "81010438 02ff", 0},
        {"send 8 1", Verb::Send, "81", 0},
        {"send\t81\r\v\f01", Verb::Send, "8101", 0}, // every white space separates here
        // far more bytes than a frame, each its own word: none is lost
        {"send " + counting_bytes(1500, " "), Verb::Send, counting_bytes(1500, ""), 0},
        {"stream 1", Verb::Stream, "", 1},
        {"stream 4194304", Verb::Stream, "", 4194304},
        {"stream 16777216", Verb::Stream, "", 16777216}, // the queue decides, not the parser
        {"answer on", Verb::Answer, "", 1},
        {"answer off\r", Verb::Answer, "", 0},
        {"received", Verb::Received, "", 0},
        {"config", Verb::Config, "", 0},
        {" state ", Verb::State, "", 0},
        {"help", Verb::Help, "", 0},
    };
    for (const Good& c : kCases) {
        // Cut to 60 characters so the 1500-byte send line does not flood the failure report.
        SCOPED_TRACE(c.line.substr(0, 60));
        const camerareq::Parsed p = parse(c.line);
        // ASSERT rather than EXPECT: a refused line leaves p.req with nothing to compare, so the
        // test stops and prints the parser's error.
        ASSERT_TRUE(p.ok) << p.error;
        EXPECT_EQ(p.req.verb, c.verb);
        if (c.verb == Verb::Send) {
            std::string want = c.bytes;
            // "81010438 02ff" becomes "8101043802ff"; upper-case input digits such as FF must come
            // back in lower case from hex_of.
            want.erase(std::remove(want.begin(), want.end(), ' '), want.end());
            EXPECT_EQ(hex_of(p.req.bytes.data(), p.req.bytes.size()), want);
        } else if (c.verb == Verb::Stream) {
            EXPECT_EQ(p.req.count, c.count);
        } else if (c.verb == Verb::Answer) {
            EXPECT_EQ(p.req.on, c.count == 1);
        }
    }
}

// The number of words picks the outcome before any value is checked: a bare "stream" or "stream 1
// 2" is an unknown request, while a bad single count gets stream's usage text. The NUL case uses
// the s suffix so the string keeps its bytes after the NUL.
TEST(CameraVerbs, RefusedRequests) {
    const char* kSend = "usage: send HEX...";
    const char* kStream = camerareq::kStreamUsage;
    const struct {
        std::string line;
        const char* error;
    } kCases[] = {
        {"", "empty request"},
        {"\r\n", "empty request"},
        {"send", kSend},
        {"send 8", kSend},
        {"send 0x81", kSend},
        {"send 8g", kSend},
        {"send 81\0"s
         "01",
         kSend},
        {"send 81\x1b", kSend},
        {"stream 0", kStream},
        {"stream -1", kStream},
        {"stream 16777217", kStream},
        {"stream 99999999999999999999999", kStream},
        {"stream 1k", kStream},
        {"stream", "unknown request"},
        {"stream 1 2", "unknown request"},
        {"answer", "unknown request"},
        {"answer yes", "unknown request"},
        {"received 1", "unknown request"},
        {"help me", "unknown request"},
        {"config now", "unknown request"},
        {"State", "unknown request"},
        {std::string(5000, 's'), "unknown request"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.line.substr(0, 60));
        const camerareq::Parsed p = parse(c.line);
        EXPECT_FALSE(p.ok);
        EXPECT_STREQ(p.error, c.error);
    }
}

} // namespace
