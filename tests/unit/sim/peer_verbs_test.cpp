// Request lines of the peer emulator's control socket: what each verb takes,
// the limits of its arguments and the usage answers.
#include <gtest/gtest.h>

#include <string>

#include "peer_emu/peer_verbs.h"
#include "sim_verbs_util.h"

namespace {

using namespace std::string_literals;
using peerreq::parse;
using peerreq::Verb;
using simverbs_test::counting_bytes;
using simverbs_test::hex_of;

// One accepted line and the one field its verb fills; value is -1 where the verb carries no
// number, and bytes is empty where nothing is sent.
struct Good {
    std::string line;
    Verb verb;
    int value;         // tally / return-video value, heartbeat on (1), else -1
    std::string bytes; // serial / raw / serial-config, hexadecimal
};

// Tally takes C's number forms: 0x for hexadecimal and a leading 0 for octal, so "tally 010" is 8
// and 3000 zeros before a 7 still give 7. Serial joins hex digits across blanks and tabs into
// bytes, up to 250 bytes; raw takes up to 1024.
TEST(PeerVerbs, AcceptedRequests) {
    const Good kCases[] = {
        {"state", Verb::State, -1, ""},
        {"help", Verb::Help, -1, ""},
        {"tally 0", Verb::Tally, 0, ""},
        {"tally 255", Verb::Tally, 255, ""},
        {"tally 0xff", Verb::Tally, 255, ""},
        {"tally 010", Verb::Tally, 8, ""}, // C's rule: a leading 0 is octal
        {" \ttally\t 7  ", Verb::Tally, 7, ""},
        {"tally " + std::string(3000, '0') + "7", Verb::Tally, 7, ""},
        {"return-video 1", Verb::ReturnVideo, 1, ""},
        {"serial 01", Verb::Serial, -1, "01"},
        {"serial 0a0B ff", Verb::Serial, -1, "0a0bff"},
        {"serial 0 1\t2 3", Verb::Serial, -1, "0123"}, // blanks between digits too
        {"serial " + counting_bytes(250, ""), Verb::Serial, -1, counting_bytes(250, "")},
        // every byte its own word: not cut at some number of words
        {"serial " + counting_bytes(250, " "), Verb::Serial, -1, counting_bytes(250, "")},
        {"raw " + counting_bytes(1024, " "), Verb::Raw, -1, counting_bytes(1024, "")},
        {"raw ee", Verb::Raw, -1, "ee"},
        {"serial-config 0 3 1 2 1", Verb::SerialConfig, -1, "0003010201"},
        {"serial-config 255 0xff 0 0 0", Verb::SerialConfig, -1, "ffff000000"},
        {"reconnect", Verb::Reconnect, -1, ""},
        {"reboot", Verb::Reboot, -1, ""},
        {"heartbeat on", Verb::Heartbeat, 1, ""},
        {"heartbeat off", Verb::Heartbeat, 0, ""},
        {"tcp drop", Verb::TcpDrop, -1, ""},
        {"tcp reset", Verb::TcpReset, -1, ""},
        {"tcp connect", Verb::TcpConnect, -1, ""},
        {"tcp abandon", Verb::TcpAbandon, -1, ""},
        {"silent open 192.168.98.100", Verb::SilentOpen, -1, ""},
        {"silent greet", Verb::SilentGreet, -1, ""},
        {"silent close", Verb::SilentClose, -1, ""},
    };
    for (const Good& c : kCases) {
        // Cut to 60 characters, since the raw line carries 1024 bytes written out.
        SCOPED_TRACE(c.line.substr(0, 60));
        const peerreq::Parsed p = parse(c.line);
        // A refused line stops the test with the parser's error, because p.req would hold nothing
        // to compare.
        ASSERT_TRUE(p.ok) << p.error;
        EXPECT_EQ(p.req.verb, c.verb);
        if (c.verb == Verb::Tally || c.verb == Verb::ReturnVideo) {
            EXPECT_EQ(p.req.value, c.value);
        } else if (c.verb == Verb::Heartbeat) {
            EXPECT_EQ(p.req.on, c.value == 1);
        } else if (c.verb == Verb::Serial || c.verb == Verb::Raw) {
            // The length comes from req.count, not from the size of req.bytes.
            EXPECT_EQ(hex_of(p.req.bytes.data(), p.req.count), c.bytes);
        } else if (c.verb == Verb::SerialConfig) {
            // serial-config's five numbers come back as five bytes in order, each 0 to 255 in any
            // form tally accepts: "255 0xff 0 0 0" gives ffff000000.
            EXPECT_EQ(hex_of(p.req.config.data(), p.req.config.size()), c.bytes);
        }
    }
}

// req.text keeps each argument word as typed, indexed by its position after the verb: index 1 is
// the second number, still written "0x3" rather than 3.
TEST(PeerVerbs, ArgumentsAreKeptAsWrittenForTheLog) {
    const peerreq::Parsed p = parse("serial-config 0 0x3 1 2 1");
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.req.text[1], "0x3");
    EXPECT_EQ(p.req.text[4], "1");
    const peerreq::Parsed s = parse("silent open 192.168.98.100");
    ASSERT_TRUE(s.ok);
    // addr holds the dotted address as written.
    EXPECT_EQ(s.req.addr, "192.168.98.100");
}

// A line the parser must refuse, and the exact error text it must give.
struct Bad {
    std::string line;
    const char* error;
};

// The number of words decides first: too few or too many words make the request unknown, and the
// right number of words with a bad value gets the verb's usage text. Serial and raw answer with
// their usage even when no bytes follow. "08" is refused because the leading 0 makes it octal. An
// address must be dotted IPv4 with octets up to 255; 300, IPv6, bytes after a NUL or 100 digits
// are a bad address.
TEST(PeerVerbs, RefusedRequests) {
    const char* kTally = "usage: tally N (0..255)";
    const char* kSerial = "usage: serial HEX... (1 to 250 bytes)";
    const char* kRaw = "usage: raw HEX... (1 to 1024 bytes)";
    const char* kConfig = "usage: serial-config SWITCH BAUD DATA PARITY STOP";
    const Bad kCases[] = {
        {"", "empty request"},
        {" \t  ", "empty request"},
        {"help me", "unknown request"},
        {"tally 256", kTally},
        {"tally -1", kTally},
        {"tally 1x", kTally},
        {"tally 08", kTally}, // not octal
        {"tally 0x", kTally},
        {"tally +", kTally},
        {"tally 99999999999999999999999", kTally},
        {"tally 5\0"s
         "9",
         kTally},
        {"tally \r5", kTally},
        {"tally", "unknown request"},
        {"tally 1 2", "unknown request"},
        {"return-video 256", "usage: return-video FLAG (0 on, 1 off)"},
        {"serial", kSerial},
        {"serial   ", kSerial},
        {"serial 0", kSerial},
        {"serial 0 1 2", kSerial},
        {"serial zz", kSerial},
        {"serial 0x01", kSerial},
        {"serial 01\x01", kSerial},
        {"serial 01\0"s
         "02",
         kSerial},
        {"serial " + counting_bytes(251, " "), kSerial},
        {"raw", kRaw},
        {"raw " + counting_bytes(1025, ""), kRaw},
        {"serial-config 0 3 1 2 256", kConfig},
        {"serial-config x 3 1 2 1", kConfig},
        {"serial-config 0 3 1 2", "unknown request"},
        {"serial-config 0 3 1 2 1 0", "unknown request"},
        {"heartbeat", "unknown request"},
        {"heartbeat maybe", "unknown request"},
        {"heartbeat on off", "unknown request"},
        {"tcp", "unknown request"},
        {"tcp drop now", "unknown request"},
        {"tcp Drop", "unknown request"},
        {"state now", "unknown request"},
        {"STATE", "unknown request"},
        {"state\0"s, "unknown request"},
        {"reboot\x7f", "unknown request"},
        {"silent", "unknown request"},
        {"silent open", "unknown request"},
        {"silent open 192.168.98.300", "bad address"},
        {"silent open ::1", "bad address"},
        {"silent open 192.168.98.100\0\xff"s, "bad address"},
        {"silent open " + std::string(100, '1'), "bad address"},
        {std::string(5000, 'x'), "unknown request"},
    };
    for (const Bad& c : kCases) {
        SCOPED_TRACE(c.line.substr(0, 60));
        const peerreq::Parsed p = parse(c.line);
        // EXPECT rather than ASSERT, so every refused row is checked even after one fails.
        EXPECT_FALSE(p.ok);
        // EXPECT_STREQ compares by content, so p.error only has to hold equal text, not the same
        // pointer.
        EXPECT_STREQ(p.error, c.error);
    }
}

} // namespace
