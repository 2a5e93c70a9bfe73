// The web console's one-time code: its form, its ten minutes on the
// monotonic clock (the virtual clock of the sim platform), its single use, and
// two threads asking at once.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/web_code.h"
#include "platform/sim/sim_clock.h"

namespace {

class WebCodeTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim::clock_set_virtual(true);
        vWebCodeForget();
    }
    void TearDown() override {
        vWebCodeForget();
        sim::clock_set_virtual(false);
    }
    static WebCode get() {
        WebCode c{};
        EXPECT_TRUE(bWebCodeGet(&c));
        return c;
    }
    static void advance_ms(std::uint64_t ms) { sim::clock_advance_us(ms * 1000u); }
};

bool six_digits(const char* s) {
    if (std::strlen(s) != kWebCodeDigits)
        return false;
    for (std::size_t i = 0; i < kWebCodeDigits; ++i)
        if (s[i] < '0' || s[i] > '9')
            return false;
    return true;
}

// Another code of the same form: one digit changed.
std::string other_than(const char* code) {
    std::string s = code;
    s[3] = s[3] == '9' ? '0' : static_cast<char>(s[3] + 1);
    return s;
}

TEST_F(WebCodeTest, AlwaysSixDigitsSpreadOverTheWholeRange) {
    std::set<std::string> seen;
    bool low = false, high = false;
    char code[kWebCodeDigits + 1];
    for (int i = 0; i < 2000; ++i) {
        ASSERT_TRUE(bWebCodeMake(code));
        ASSERT_TRUE(six_digits(code)) << code;
        seen.insert(code);
        low = low || code[0] == '0'; // leading zeros kept, not dropped
        high = high || code[0] == '9';
    }
    // 2000 draws from a million: a repeat or two at most, never a fixed value.
    EXPECT_GT(seen.size(), 1990u);
    EXPECT_TRUE(low && high);
}

TEST_F(WebCodeTest, TheSameCodeForTenMinutesThenANewOne) {
    const WebCode first = get();
    EXPECT_TRUE(six_digits(first.digits));
    EXPECT_EQ(first.left_ms, kWebCodeValidMs);
    advance_ms(kWebCodeValidMs - 1);
    const WebCode late = get();
    EXPECT_STREQ(late.digits, first.digits);
    EXPECT_EQ(late.left_ms, 1u);
    advance_ms(1);
    // Expired: its use is refused, and asking makes a new one with the full time.
    EXPECT_FALSE(bWebCodeUse(first.digits));
    const WebCode next = get();
    EXPECT_EQ(next.left_ms, kWebCodeValidMs);
    EXPECT_TRUE(six_digits(next.digits));
    EXPECT_TRUE(bWebCodeUse(next.digits));
}

TEST_F(WebCodeTest, AGoodCodeIsSpentByItsUseAndAWrongOneSpendsNothing) {
    const WebCode c = get();
    for (const std::string& wrong :
         {other_than(c.digits), std::string(c.digits) + "0", std::string(c.digits, 5),
          std::string(), std::string(" ") + c.digits, std::string(c.digits) + " "}) {
        EXPECT_FALSE(bWebCodeUse(wrong.c_str())) << "'" << wrong << "'";
    }
    // Refusals leave the code as it was.
    EXPECT_STREQ(get().digits, c.digits);
    EXPECT_TRUE(bWebCodeUse(c.digits));
    EXPECT_FALSE(bWebCodeUse(c.digits)) << "accepted twice";
    // The next ask makes a new code, with its own ten minutes.
    advance_ms(1000);
    const WebCode next = get();
    EXPECT_EQ(next.left_ms, kWebCodeValidMs);
}

TEST_F(WebCodeTest, NoCodeIsValidBeforeOneIsShown) {
    // Nothing was asked for: not even the digits a cleared store holds.
    for (const char* guess : {"000000", "", "\x01\x01\x01\x01\x01\x01"})
        EXPECT_FALSE(bWebCodeUse(guess)) << guess;
}

TEST_F(WebCodeTest, ThreadsAskingAndUsingAtOnceSeeOneCodeAndOneUse) {
    const WebCode c = get();
    std::atomic<int> accepted{0};
    std::atomic<int> other{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                WebCode seen{};
                if (bWebCodeGet(&seen) && std::strcmp(seen.digits, c.digits) != 0)
                    other.fetch_add(1);
                if (i == 100 && bWebCodeUse(c.digits))
                    accepted.fetch_add(1);
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(accepted.load(), 1);
    EXPECT_GT(other.load(), 0); // the others went on with the code made after
}

} // namespace
