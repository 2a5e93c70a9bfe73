// Request lines of the Wi-Fi module emulator's control socket: each setting
// and its range, the switches, fade and restart times, the connection verbs,
// and the usage answers.
#include <gtest/gtest.h>

#include <string>

#include "wifi_emu/wifi_verbs.h"

namespace {

using namespace std::string_literals;
using wifireq::parse;
using wifireq::Verb;

// One accepted line and the fields its verb fills; unused fields stay 0, and the final else branch
// relies on that for state, help and drop.
struct Good {
    std::string line;
    Verb verb;
    long value;       // the number, or on (1) / off (0) for a switch
    // Milliseconds, from a seconds argument that may be fractional or in exponent form.
    std::uint64_t ms; // fade and restart
    long from, to;    // fade
};

// Numbers are decimal only: "010" is 10, and a + sign is allowed, unlike the peer parser's octal.
// Fade seconds are rounded to whole milliseconds: 0.0005 s is 0.5 ms and becomes 1, 1.5 becomes
// 1500, and 2e1 becomes 20000. Restart accepts 0, and fractions such as .25 give 250 ms.
TEST(WifiVerbs, AcceptedRequests) {
    const Good kCases[] = {
        {"state", Verb::State, 0, 0, 0, 0},
        {"help", Verb::Help, 0, 0, 0, 0},
        {"signal 0", Verb::Signal, 0, 0, 0, 0},
        {"signal 100", Verb::Signal, 100, 0, 0, 0},
        {"signal 010", Verb::Signal, 10, 0, 0, 0}, // decimal, not octal
        {"signal +7", Verb::Signal, 7, 0, 0, 0},
        {"snr -100", Verb::Snr, -100, 0, 0, 0},
        {"snr 100", Verb::Snr, 100, 0, 0, 0},
        {"rate 0", Verb::Rate, 0, 0, 0, 0},
        {"rate 100000", Verb::Rate, 100000, 0, 0, 0},
        {"channel 1", Verb::Channel, 1, 0, 0, 0},
        {"channel 196", Verb::Channel, 196, 0, 0, 0},
        {"connected 0", Verb::Connected, 0, 0, 0, 0},
        {"\tconnected  1 ", Verb::Connected, 1, 0, 0, 0},
        {"obey off", Verb::Obey, 0, 0, 0, 0},
        {"silent on", Verb::Silent, 1, 0, 0, 0},
        {"search off", Verb::Search, 0, 0, 0, 0},
        {"stray 1", Verb::Stray, 1, 0, 0, 0},
        {"stray 4096", Verb::Stray, 4096, 0, 0, 0},
        {"flood 60", Verb::Flood, 60, 0, 0, 0},
        {"cut 523", Verb::Cut, 523, 0, 0, 0},
        {"drop", Verb::Drop, 0, 0, 0, 0},
        {"fade 55 5 20", Verb::Fade, 0, 20000, 55, 5},
        {"fade 0 100 0.0005", Verb::Fade, 0, 1, 0, 100}, // rounds to 1 ms
        {"fade 100 0 3600", Verb::Fade, 0, 3600000, 100, 0},
        {"fade 1 2 1.5", Verb::Fade, 0, 1500, 1, 2},
        {"fade 1 2 2e1", Verb::Fade, 0, 20000, 1, 2},
        {"restart 0", Verb::Restart, 0, 0, 0, 0},
        {"restart 10", Verb::Restart, 0, 10000, 0, 0},
        {"restart .25", Verb::Restart, 0, 250, 0, 0},
    };
    for (const Good& c : kCases) {
        SCOPED_TRACE(c.line);
        const wifireq::Parsed p = parse(c.line);
        // error is read through data(); a refused line stops the test and shows that text.
        ASSERT_TRUE(p.ok) << p.error.data();
        EXPECT_EQ(p.req.verb, c.verb);
        // The three on/off switches fill req.on; connected, though it takes 0 or 1, is a number
        // and lands in req.value.
        if (c.verb == Verb::Obey || c.verb == Verb::Silent || c.verb == Verb::Search) {
            EXPECT_EQ(p.req.on, c.value == 1);
        } else if (c.verb == Verb::Fade) {
            EXPECT_EQ(p.req.from, c.from);
            EXPECT_EQ(p.req.to, c.to);
            EXPECT_EQ(p.req.ms, c.ms);
        } else if (c.verb == Verb::Restart) {
            EXPECT_EQ(p.req.ms, c.ms);
        } else {
            // Also reached by state, help and drop, whose expected value is 0.
            EXPECT_EQ(p.req.value, c.value);
        }
    }
}

// req.name and req.text keep the words as typed, so "055" and "1.50" survive even though they
// parse as 55 and 1.5 s.
TEST(WifiVerbs, VerbAndArgumentsAreKeptAsWrittenForTheLog) {
    const wifireq::Parsed p = parse("fade 055 5 1.50");
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.req.name, "fade");
    EXPECT_EQ(p.req.text[0], "055");
    // text is indexed from the first argument: text[0] is FROM and text[2] is SECONDS.
    EXPECT_EQ(p.req.text[2], "1.50");
}

struct Bad {
    std::string line;
    const char* error;
};

// Here a known verb with a missing or extra argument answers with its usage, not "unknown
// request": "signal" alone and "help me" both get usage text. An unknown or capitalised word, a
// vertical tab after the verb, a very long word or non-ASCII bytes make the line unknown. Fade
// refuses 0 s, anything that rounds to 0 ms such as 0.0004, more than 3600 s, nan, inf,
// hexadecimal, an overflowing 1e400 and trailing letters.
TEST(WifiVerbs, RefusedRequests) {
    const char* kSignal = "usage: signal N (0 to 100)";
    const char* kFade = "usage: fade FROM TO SECONDS (signal 0 to 100, 0 < SECONDS <= 3600)";
    const char* kRestart = "usage: restart SECONDS (0 to 3600)";
    const Bad kCases[] = {
        {"", "empty request"},
        {"\t", "empty request"},
        {"help me", "usage: help"},
        {"signal 101", kSignal},
        {"signal -1", kSignal},
        {"signal 0x10", kSignal},
        {"signal 5.0", kSignal},
        {"signal", kSignal},
        {"signal 5 6", kSignal},
        {"signal 5\0"s, kSignal},
        {"signal 99999999999999999999", kSignal},
        {"snr -101", "usage: snr N (-100 to 100)"},
        {"rate 100001", "usage: rate N (0 to 100000, twice the rate shown)"},
        {"channel 0", "usage: channel N (1 to 196)"},
        {"channel 197", "usage: channel N (1 to 196)"},
        {"connected 2", "usage: connected 0|1"},
        {"stray 0", "usage: stray N (1 to 4096)"},
        {"stray 4097", "usage: stray N (1 to 4096)"},
        {"flood 61", "usage: flood N (1 to 60)"},
        {"cut 524", "usage: cut N (1 to 523)"},
        {"cut", "usage: cut N (1 to 523)"},
        {"obey", "usage: obey on|off"},
        {"obey ON", "usage: obey on|off"},
        {"silent on off", "usage: silent on|off"},
        {"search 1", "usage: search on|off"},
        {"fade 55 5", kFade},
        {"fade 55 5 20 1", kFade},
        {"fade 101 5 20", kFade},
        {"fade 55 -1 20", kFade},
        {"fade 55 5 0", kFade},
        {"fade 55 5 0.0004", kFade}, // rounds to 0 ms
        {"fade 55 5 3600.1", kFade},
        {"fade 55 5 -1", kFade},
        {"fade 55 5 nan", kFade},
        {"fade 55 5 inf", kFade},
        {"fade 55 5 0x10", kFade},
        {"fade 55 5 1e400", kFade},
        {"fade 55 5 20s", kFade},
        {"restart", kRestart},
        {"restart 3601", kRestart},
        {"restart -5", kRestart},
        {"restart 1\x01", kRestart},
        {"state 1", "usage: state"},
        {"drop now", "usage: drop"},
        {"Signal 5", "unknown request"},
        {"signal\v5", "unknown request"}, // a vertical tab is no blank here
        {std::string(5000, 'a'), "unknown request"},
        {"\xff\xfe", "unknown request"},
    };
    for (const Bad& c : kCases) {
        // Cut to 60 characters for the 5000-character line.
        SCOPED_TRACE(c.line.substr(0, 60));
        const wifireq::Parsed p = parse(c.line);
        EXPECT_FALSE(p.ok);
        EXPECT_STREQ(p.error.data(), c.error);
    }
}

} // namespace
