/*
 * Tests the IP text helpers: padding dotted IPv4 text to the fixed 15-character form of
 * three-digit groups, stripping those leading zeros back out, and checking the fixed form for
 * validity. Cases cover in-place use, inputs that must not overrun the 15 characters, null
 * pointers, and the trace check_ip_valid prints for each group.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "menu/lcdmenu_common.h"
#include "support/sandbox.h"

TEST(IpText, FillZeroGivesTheFixedForm) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"192.168.98.100", "192.168.098.100"},  {"10.0.0.1", "010.000.000.001"},
        {"0.0.0.0", "000.000.000.000"},         {"255.255.255.255", "255.255.255.255"},
        {"192.168.098.112", "192.168.098.112"},
    };
    for (const auto& c : cases) {
        char buf[16];
        // The 'x' fill and the terminator put in by the test make any byte the helper leaves
        // unwritten show up in the compared string.
        std::memset(buf, 'x', sizeof buf);
        buf[15] = '\0';
        CovertIpFillZero(c.in, buf);
        EXPECT_STREQ(buf, c.out) << c.in;
        // In place.
        char same[16] = {};
        // Source and destination are the same buffer here, so the helper must not overwrite groups
        // it has not yet read.
        std::strcpy(same, c.in);
        CovertIpFillZero(same, same);
        EXPECT_STREQ(same, c.out) << c.in;
    }
}

TEST(IpText, FillZeroNeverWritesBeyondTheFixedForm) {
    const char* hostile[] = {"1.2.3.4.5.6.7.8",
                             "12345678901234567890",
                             "1111.2222.3333.4444",
                             "....................",
                             "",
                             "1.2"};
    for (const char* in : hostile) {
        char buf[32];
        // The '#' fill marks unwritten bytes: bytes 15 to 31 must keep it, and the first 15 may
        // hold only digits or dots.
        std::memset(buf, '#', sizeof buf);
        CovertIpFillZero(in, buf);
        for (std::size_t i = 15; i < sizeof buf; ++i)
            ASSERT_EQ(buf[i], '#') << in << " wrote byte " << i;
        for (std::size_t i = 0; i < 15; ++i)
            ASSERT_TRUE(buf[i] == '.' || (buf[i] >= '0' && buf[i] <= '9')) << in;
    }
    // Null for both pointers must return without touching memory.
    CovertIpFillZero(nullptr, nullptr);
}

TEST(IpText, DeleteZeroGivesPlainDottedText) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"192.168.001.005", "192.168.1.5"},
        {"000.000.000.000", "0.0.0.0"},
        {"010.000.000.001", "10.0.0.1"},
        {"255.255.255.000", "255.255.255.0"},
        {"100.010.001.000", "100.10.1.0"},
        {"192.168.98.112", "192.168.98.112"},
        {"10.0.0.1", "10.0.0.1"}, // plain text with single-zero groups keeps them
        {"0.0.0.0", "0.0.0.0"},
    };
    for (const auto& c : cases) {
        char buf[17] = {};
        std::strcpy(buf, c.in);
        CovertIpDeleteZero(buf, buf);
        EXPECT_STREQ(buf, c.out) << c.in;
    }
    CovertIpDeleteZero(nullptr, nullptr);
}

TEST(IpText, ValidityOfTheFixedForm) {
    txtest::ConsoleCapture console;
    // The trace stops at the first group over 255: "256" gives one line and 1, while four groups
    // of 255 give four lines and 0.
    EXPECT_EQ(check_ip_valid("256.000.000.000"), 1);
    EXPECT_EQ(console.take(), "IP Addr is 256\r\n");
    EXPECT_EQ(check_ip_valid("255.255.255.255"), 0);
    EXPECT_EQ(console.take(),
              "IP Addr is 255\r\nIP Addr is 255\r\nIP Addr is 255\r\nIP Addr is 255\r\n");
    EXPECT_EQ(check_ip_valid("192.168.0a0.001"), 1); // a non-digit wraps to a large value
    // A null text counts as invalid.
    EXPECT_EQ(check_ip_valid(nullptr), 1);
}
