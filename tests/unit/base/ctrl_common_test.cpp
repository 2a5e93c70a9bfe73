/*
 * Checks the shared control helpers by example: hex text to number, the zero and negative delays
 * of msleep, the running checksum, and the dotted-quad IP check with its bounds and its
 * terminator.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

#include "base/ctrl_common.h"

TEST(CtrlCommon, HexTextToNumber) {
    struct Case {
        const char* text;
        std::uint32_t value;
    } cases[] = {
        {"1F", 31},       {"1f", 31}, {"0x1F", 31}, {"G1", 1}, {"", 0}, {"FFFFFFFF", 0xFFFFFFFFu},
        {"100000000", 0}, // wraps in 32 bits
    };
    for (const auto& c : cases)
        EXPECT_EQ(xstrtoi(c.text), c.value) << c.text;
    EXPECT_EQ(HextoDec("2", 1), 0x12u);
    EXPECT_EQ(xtod('g'), 0);
    EXPECT_EQ(xtod('a'), 10);
}

TEST(CtrlCommon, MsleepOfNothingReturnsAtOnce) {
    const auto t0 = std::chrono::steady_clock::now();
    msleep(0);
    msleep(-5);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(5));
    const auto t1 = std::chrono::steady_clock::now();
    msleep(3);
    EXPECT_GE(std::chrono::steady_clock::now() - t1, std::chrono::milliseconds(3));
}

TEST(CtrlCommon, ChecksumExamples) {
    std::uint32_t sum = 1;
    const unsigned char five[] = {0x01, 0x00, 0x00, 0x00, 0x05};
    // Each expected sum ignores the sum before it: 6 here, then 0x010204, then 0 for all zeros.
    ASSERT_EQ(iDataCrcCounter(five, 5, &sum), 0);
    EXPECT_EQ(sum, 6u);
    const unsigned char seven[] = {0x01, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03};
    ASSERT_EQ(iDataCrcCounter(seven, 7, &sum), 0);
    EXPECT_EQ(sum, 0x010203u + 1u);
    alignas(4) unsigned char zeros[1008] = {};
    ASSERT_EQ(iDataCrcCounter(zeros, sizeof zeros, &sum), 0);
    EXPECT_EQ(sum, 0u);
    // The expected 1 matches 0xFFFFFFFF plus 2 wrapping in 32 bits.
    const unsigned char wrap[] = {0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0x00, 0x00, 0x00};
    ASSERT_EQ(iDataCrcCounter(wrap, 8, &sum), 0);
    EXPECT_EQ(sum, 1u);
    // A null buffer or a null result pointer gives -1.
    EXPECT_EQ(iDataCrcCounter(nullptr, 4, &sum), -1);
    EXPECT_EQ(iDataCrcCounter(zeros, 4, nullptr), -1);
}

TEST(CtrlCommon, DottedQuadCheck) {
    struct Case {
        const char* text;
        bool ok;
    } cases[] = {
        {"192.168.98.112", true},  {"0.0.0.0", true},
        {"255.255.255.255", true}, {"1.2.3.4; reboot", false},
        {"256.1.1.1", false},      {"1.2.3", false},
        {"1.2.3.4.5", false},      {"1..2.3", false},
        {"1.2.3.4 ", false},       {"", false},
        {"1234.1.1.1", false},     {"a.b.c.d", false},
        {"192.168.098.112", true}, // three digits, value 98
    };
    for (const auto& c : cases)
        EXPECT_EQ(bIpTextIsDottedQuad(c.text, std::strlen(c.text) + 1), c.ok) << c.text;
    const char unterminated[4] = {'1', '.', '2', '.'};
    // Four bytes with no NUL inside the given length are refused, even though they start like an
    // address.
    EXPECT_FALSE(bIpTextIsDottedQuad(unterminated, sizeof unterminated));
    EXPECT_FALSE(bIpTextIsDottedQuad(nullptr, 16));
}
