// Channel frequency codes: which channels match, the DFS order and its bytes.
#include <gtest/gtest.h>

#include <ctime>

#include "link/wifi_channel.h"
#include "qtn_link_fixture.h"

namespace {

using txtest::unit_frame;

// Each code is paired with channels that must match (1) and nearby channels that must not (0):
// codes 0 to 3 each accept two channels, code 4 accepts a set of DFS channels but not 116 or 36,
// and codes 5, 7, -1 and 255 match nothing.
TEST(WifiChannelCheck, ChannelsMatchTheirCodeOnly) {
    struct Case {
        int code;
        std::uint32_t channel;
        int want;
    };
    const Case cases[] = {
        {0, 36, 1},  {0, 40, 1},  {0, 44, 0},  {1, 44, 1},  {1, 48, 1},    {1, 36, 0},  {2, 149, 1},
        {2, 153, 1}, {2, 157, 0}, {3, 157, 1}, {3, 161, 1}, {3, 149, 0},   {4, 52, 1},  {4, 56, 1},
        {4, 64, 1},  {4, 100, 1}, {4, 112, 1}, {4, 132, 1}, {4, 136, 1},   {4, 116, 0}, {4, 36, 0},
        {4, 0, 0},   {5, 36, 0},  {7, 52, 0},  {-1, 36, 0}, {255, 149, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Check_currect_frequency(c.code, c.channel), c.want)
            << "code " << c.code << " channel " << c.channel;
}

// Code 7 lies past the table, so besides answering 0 the check prints the "freqSelect > 3" line.
TEST(WifiChannelCheck, CodeOutsideTheTableIsReported) {
    txtest::ConsoleWatch console;
    EXPECT_EQ(Check_currect_frequency(7, 149), 0);
    EXPECT_TRUE(console.wait_for("freqSelect > 3\n"));
}

// Two calls within one wall-clock second must give the same number, and it must lie in [0, 5).
TEST(WifiChannelRand, SeededFromTheSecondSoOneSecondGivesOneNumber) {
    // Bounded: retried when the second changed between the two calls.
    for (int attempt = 0; attempt < 5; ++attempt) {
        const std::time_t before = std::time(nullptr);
        const int a = get_rand_num(5);
        const int b = get_rand_num(5);
        // If the second changed between the calls the numbers may differ, so the attempt is
        // retried; after five such attempts the test is skipped.
        if (std::time(nullptr) != before)
            continue;
        EXPECT_EQ(a, b);
        EXPECT_GE(a, 0);
        EXPECT_LT(a, 5);
        return;
    }
    GTEST_SKIP() << "the clock's second kept changing";
}

class WifiChannel : public txtest::QtnLinkTest {};

TEST_F(WifiChannel, DfsCodeOrdersOneOfTheDfsChannels) {
    txtest::ConsoleWatch console;
    ASSERT_EQ(Set_dfs_static_frequency(4), 0);
    const auto f = frame();
    ASSERT_TRUE(f);
    // Byte 14 of the frame carries the chosen channel, which must be one of the entries of
    // dfs_channel.
    const std::uint8_t ch = (*f)[14];
    EXPECT_NE(std::find(dfs_channel.begin(), dfs_channel.end(), ch), dfs_channel.end())
        << "channel " << int(ch);
    // param 10 at 12, 0 at 13, the channel at 14, nothing else.
    EXPECT_EQ(*f, unit_frame(7, {10, 0, ch}));
    EXPECT_TRUE(console.wait_for("itemSelect: 4\n"));
    EXPECT_TRUE(console.wait_for("randnum: "));
}

TEST_F(WifiChannel, OtherCodesOrderNothing) {
    txtest::ConsoleWatch console;
    // Codes other than 4 only log their itemSelect line; the 100 ms quiet check on the module end
    // shows that no frame follows.
    for (int code : {0, 1, 2, 3, 7}) {
        EXPECT_EQ(Set_dfs_static_frequency(code), 0);
        EXPECT_TRUE(console.wait_for("itemSelect: " + std::to_string(code) + "\n"));
    }
    EXPECT_TRUE(txtest::quiet_for(module_.get(), 100));
}

TEST_F(WifiChannel, FrequencyMenuSendsTheCode) {
    ASSERT_EQ(MenuWireless_set_frequency(4), 0);
    const auto f = frame();
    ASSERT_TRUE(f);
    EXPECT_EQ(*f, unit_frame(7, {4, 0}));
    // Once the link is closed the same call returns -1 instead of sending.
    vQtnLinkClose();
    EXPECT_EQ(MenuWireless_set_frequency(4), -1);
}

} // namespace
