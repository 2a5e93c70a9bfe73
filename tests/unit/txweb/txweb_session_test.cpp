// The session table and the login rate limiter of txweb.
#include "txweb/rate_limit.h"
#include "txweb/session.h"

#include <gtest/gtest.h>
#include <set>
#include <string>

namespace {

using txweb::RateLimiter;
using txweb::SessionTable;

// Times in these tests are milliseconds, so one minute is 60 000 ms; 30 * kMin is the idle bound
// and 12 * 60 * kMin the 12-hour bound checked below.
constexpr std::int64_t kMin = 60 * 1000;

TEST(TxwebSession, TokensAreRandomAndFindable) {
    SessionTable t;
    std::set<std::string> seen;
    for (int i = 0; i < 4; ++i) {
        const txweb::Session& s = t.create(1000);
        EXPECT_EQ(std::string(s.token).size(), 64u);
        EXPECT_NE(std::string(s.token), std::string(s.csrf));
        EXPECT_TRUE(seen.insert(s.token).second);
        EXPECT_TRUE(seen.insert(s.csrf).second);
    }
    for (const std::string& tok : seen) {
        // Both tokens and csrf values are looked up, but only lookups that find a session are
        // checked, and each must map back to exactly that token.
        const txweb::Session* s = t.find(tok, 2000);
        if (s != nullptr) {
            EXPECT_EQ(tok, s->token);
        }
    }
    EXPECT_EQ(t.find("", 2000), nullptr);
    EXPECT_EQ(t.find(std::string(64, '0'), 2000), nullptr);
    // A prefix or a longer text is not the token.
    const std::string tok = t.create(3000).token;
    EXPECT_EQ(t.find(tok.substr(0, 63), 3000), nullptr);
    EXPECT_EQ(t.find(tok + "0", 3000), nullptr);
    EXPECT_NE(t.find(tok, 3000), nullptr);
}

TEST(TxwebSession, IdleAndAbsoluteExpiry) {
    SessionTable t;
    const std::string tok = t.create(0).token;
    // Used every 29 minutes it lives on, up to 12 hours after login.
    std::int64_t now = 0;
    // Twenty-four steps of 29 minutes reach 696 minutes, under the 720-minute cap; because find
    // counts as use, no gap reaches the 30-minute idle bound.
    for (int i = 0; i < 24; ++i) {
        now += 29 * kMin;
        ASSERT_NE(t.find(tok, now), nullptr) << "at " << now / kMin << " min";
    }
    // One millisecond past 720 minutes after creation the session is gone, although its last use
    // at 696 minutes was only 24 minutes earlier.
    EXPECT_EQ(t.find(tok, 12 * 60 * kMin + 1), nullptr);
    EXPECT_EQ(t.find(tok, 12 * 60 * kMin + 2), nullptr) << "an expired session stays ended";

    const std::string idle = t.create(0).token;
    // Created at 0 and never used, the session is still valid at exactly 30 minutes but not one
    // millisecond later, so the idle bound is inclusive.
    EXPECT_TRUE(t.valid(idle, 30 * kMin));
    EXPECT_FALSE(t.valid(idle, 30 * kMin + 1));
    EXPECT_EQ(t.find(idle, 30 * kMin + 1), nullptr);
}

TEST(TxwebSession, ValidDoesNotCountAsUse) {
    SessionTable t;
    const std::string tok = t.create(0).token;
    // If valid refreshed the last use, these calls would keep the session alive at 31 minutes; it
    // ends there because only the creation time counts.
    for (int m = 1; m <= 29; ++m)
        EXPECT_TRUE(t.valid(tok, m * kMin));
    EXPECT_FALSE(t.valid(tok, 31 * kMin));
}

TEST(TxwebSession, FullTableReplacesLeastRecentlyUsed) {
    SessionTable t;
    // Filling every slot with creation times 0, 1, 2, … makes toks[1] the least recently used once
    // toks[0] is found again at 100.
    std::string toks[txweb::kSessions];
    for (std::size_t i = 0; i < txweb::kSessions; ++i)
        toks[i] = t.create(static_cast<std::int64_t>(i)).token;
    // The first one is used again; the second is now the oldest.
    ASSERT_NE(t.find(toks[0], 100), nullptr);
    const std::string fresh = t.create(200).token;
    EXPECT_NE(t.find(fresh, 201), nullptr);
    EXPECT_NE(t.find(toks[0], 201), nullptr);
    // The session created at 200 took toks[1]'s slot, so the count of active sessions stays at
    // kSessions.
    EXPECT_EQ(t.find(toks[1], 201), nullptr);
    EXPECT_EQ(t.active(201), txweb::kSessions);
}

TEST(TxwebSession, EndAndEndAllBut) {
    SessionTable t;
    const std::string a = t.create(0).token;
    const std::string b = t.create(0).token;
    const std::string c = t.create(0).token;
    t.end(b);
    EXPECT_EQ(t.find(b, 1), nullptr);
    const txweb::Session* keep = t.find(a, 1);
    ASSERT_NE(keep, nullptr);
    // end_all_but takes the Session pointer that find returned rather than a token, and here it
    // ends c.
    t.end_all_but(keep);
    EXPECT_NE(t.find(a, 2), nullptr);
    EXPECT_EQ(t.find(c, 2), nullptr);
}

TEST(TxwebSession, CsrfCheck) {
    SessionTable t;
    const txweb::Session& s = t.create(0);
    const std::string csrf = s.csrf;
    EXPECT_TRUE(SessionTable::csrf_ok(s, csrf));
    EXPECT_FALSE(SessionTable::csrf_ok(s, ""));
    // The session's own token and a csrf value one character short must both be refused.
    EXPECT_FALSE(SessionTable::csrf_ok(s, s.token));
    EXPECT_FALSE(SessionTable::csrf_ok(s, csrf.substr(1)));
}

TEST(TxwebRateLimit, DelaysGrowToFiveMinutes) {
    struct Row {
        int failures;
        std::int64_t ms;
    };
    // The delay doubles from 1000 ms: 1000 * 2^(failures - 1), so 9 failures give 256 000 ms, and
    // 10 would give 512 000 but are capped at 300 000 ms.
    const Row rows[] = {{0, 0},      {1, 1000},    {2, 2000},    {3, 4000},     {8, 128000},
                        {9, 256000}, {10, 300000}, {11, 300000}, {1000, 300000}};
    for (const Row& r : rows)
        EXPECT_EQ(RateLimiter::delay_ms(r.failures), r.ms) << r.failures << " failures";
}

TEST(TxwebRateLimit, FailuresMakeTheAddressWait) {
    RateLimiter l;
    const std::string a = "192.0.2.7";
    EXPECT_EQ(l.wait_ms(a, 0), 0);
    l.failure(a, 0);
    EXPECT_EQ(l.wait_ms(a, 0), 1000);
    // The wait is the failure time plus the delay minus now: 0 + 1000 - 999 = 1.
    EXPECT_EQ(l.wait_ms(a, 999), 1);
    EXPECT_EQ(l.wait_ms(a, 1000), 0);
    l.failure(a, 1000);
    EXPECT_EQ(l.wait_ms(a, 1000), 2000);
    l.failure(a, 3000);
    EXPECT_EQ(l.wait_ms(a, 3000), 4000);
    // Another address is not held up.
    EXPECT_EQ(l.wait_ms("192.0.2.8", 3000), 0);
    l.success(a);
    EXPECT_EQ(l.wait_ms(a, 3000), 0);
    l.failure(a, 3000);
    EXPECT_EQ(l.wait_ms(a, 3000), 1000) << "a success starts the count again";
}

TEST(TxwebRateLimit, AQuietHourForgets) {
    RateLimiter l;
    for (int i = 0; i < 5; ++i)
        l.failure("h", i * 100000);
    // The last of the five failures came at 400 000; this one comes more than kRateForgetMs later,
    // so the count restarts and the delay is that of one failure.
    l.failure("h", 400000 + txweb::kRateForgetMs + 1);
    EXPECT_EQ(l.wait_ms("h", 400000 + txweb::kRateForgetMs + 1), 1000);
}

TEST(TxwebRateLimit, TableBoundedOldestReplaced) {
    RateLimiter l;
    // Many addresses (an attacker's spread): the table does not grow; the
    // address seen last keeps its delay, the oldest is forgotten.
    for (std::size_t i = 0; i < txweb::kRateEntries + 10; ++i)
        l.failure("10.0.0." + std::to_string(i), static_cast<std::int64_t>(i));
    // Each address failed once, at times 0, 1, 2, …, so the earliest was dropped and has no wait,
    // while the last still waits.
    EXPECT_EQ(l.wait_ms("10.0.0.0", 100), 0);
    EXPECT_GT(l.wait_ms("10.0.0." + std::to_string(txweb::kRateEntries + 9), 100), 0);
    // A very long address is clipped, not overflowed.
    const std::string longest(500, 'f');
    l.failure(longest, 200);
    EXPECT_GT(l.wait_ms(longest, 200), 0);
}

} // namespace
