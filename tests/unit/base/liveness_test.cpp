// Liveness of the long-lived threads on the virtual clock: a thread is stuck
// only once it is past its own bound, or past a wait it announced and its
// bound; unwatched slots never count.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <thread>

#include "base/liveness.h"
#include "platform/clock.h"
#include "platform/sim/sim_clock.h"

namespace {

class Liveness : public ::testing::Test {
protected:
    void SetUp() override {
        sim::clock_set_virtual(true);
        vLivenessReset();
    }
    void TearDown() override {
        vLivenessReset();
        sim::clock_set_virtual(false);
    }
    static void advance_ms(std::uint64_t ms) { sim::clock_advance_us(ms * 1000u); }
    static bool stuck(LivenessStuck* out = nullptr) {
        return bLivenessFindStuck(platform::clock_ms(), out);
    }
};

TEST_F(Liveness, EveryThreadHasAUniqueNameItIsFoundBy) {
    std::set<std::string> names;
    for (unsigned i = 0; i < kLiveThreadCount; ++i) {
        const auto t = static_cast<LiveThread>(i);
        const LiveThreadInfo& info = rLiveThreadInfo(t);
        SCOPED_TRACE(info.name);
        EXPECT_TRUE(names.insert(info.name).second);
        LiveThread found{};
        ASSERT_TRUE(bLiveThreadByName(info.name, &found));
        EXPECT_EQ(found, t);
        // A bound above the watchdog's 15 s would let the unit reset before
        // the thread is named.
        EXPECT_GT(info.bound_ms, 0u);
        EXPECT_LT(info.bound_ms, 15000u);
    }
    for (const char* bad : {"", "Main", "peer ", "wifi2", "everything"})
        EXPECT_FALSE(bLiveThreadByName(bad, nullptr)) << bad;
    EXPECT_FALSE(bLiveThreadByName(nullptr, nullptr));
}

TEST_F(Liveness, AThreadIsStuckOnlyPastItsOwnBound) {
    // Each thread alone: alive up to its bound, stuck one ms after, with the
    // time since its last mark.
    for (unsigned i = 0; i < kLiveThreadCount; ++i) {
        const auto t = static_cast<LiveThread>(i);
        const std::uint32_t bound = rLiveThreadInfo(t).bound_ms;
        SCOPED_TRACE(rLiveThreadInfo(t).name);
        vLivenessReset();
        vLivenessStart(t);
        advance_ms(bound);
        EXPECT_FALSE(stuck());
        vLivenessPass(t); // a pass: a new bound from now
        advance_ms(bound);
        EXPECT_FALSE(stuck());
        advance_ms(1);
        LivenessStuck s{};
        ASSERT_TRUE(stuck(&s));
        EXPECT_EQ(s.thread, t);
        EXPECT_EQ(s.silent_ms, bound + 1);
    }
}

TEST_F(Liveness, ABoundedWaitKeepsTheThreadAliveUntilItAndTheBoundHavePassed) {
    vLivenessStart(LiveThread::Display);
    const std::uint32_t bound = rLiveThreadInfo(LiveThread::Display).bound_ms;
    vLivenessWait(LiveThread::Display, 60000); // the display's idle wait
    advance_ms(60000 + bound);
    EXPECT_FALSE(stuck());
    advance_ms(1);
    EXPECT_TRUE(stuck());
    // Back from the wait: a pass's bound again, not the wait's.
    vLivenessPass(LiveThread::Display);
    EXPECT_FALSE(stuck());
    advance_ms(bound + 1);
    EXPECT_TRUE(stuck());
}

TEST_F(Liveness, OnlyWatchedThreadsCount) {
    // Never started, or ended by design (the camera bridge without its port):
    // silent for ever and still no stuck thread.
    vLivenessPass(LiveThread::Wifi); // marks without a start are not a watch
    {
        const LivenessScope scope(LiveThread::Camera);
        advance_ms(1);
    }
    advance_ms(3600u * 1000u);
    EXPECT_FALSE(stuck());
    // The first of several stuck threads is named; a fresh one is not.
    vLivenessStart(LiveThread::Heartbeat);
    vLivenessStart(LiveThread::Peer);
    advance_ms(100000);
    vLivenessStart(LiveThread::Main);
    LivenessStuck s{};
    ASSERT_TRUE(stuck(&s));
    EXPECT_EQ(s.thread, LiveThread::Peer);
    vLivenessPass(LiveThread::Peer);
    ASSERT_TRUE(stuck(&s));
    EXPECT_EQ(s.thread, LiveThread::Heartbeat);
}

TEST_F(Liveness, TheMillisecondClockWrapsWithoutAFalseVerdict) {
    // The 32-bit millisecond clock wraps after 49.7 days of uptime.
    const std::uint32_t now = platform::clock_ms();
    advance_ms(static_cast<std::uint64_t>(0xFFFFFFFFu - now) - 500u);
    vLivenessStart(LiveThread::Wifi);
    const std::uint32_t bound = rLiveThreadInfo(LiveThread::Wifi).bound_ms;
    advance_ms(bound); // across the wrap
    EXPECT_LT(platform::clock_ms(), 0x10000000u);
    EXPECT_FALSE(stuck());
    advance_ms(1);
    LivenessStuck s{};
    ASSERT_TRUE(stuck(&s));
    EXPECT_EQ(s.silent_ms, bound + 1);
}

TEST_F(Liveness, AWaitInSharedCodeMarksOnlyTheWatchedCaller) {
    vLivenessStart(LiveThread::Peer); // this test's thread stands for the peer's
    const std::uint32_t bound = rLiveThreadInfo(LiveThread::Peer).bound_ms;
    // Another thread (one with no slot) running the same code marks nothing.
    std::thread other([] { vLivenessWaitSelf(60000); });
    other.join();
    advance_ms(bound + 1);
    EXPECT_TRUE(stuck());
    vLivenessWaitSelf(3000);
    advance_ms(3000 + bound);
    EXPECT_FALSE(stuck());
    const std::uint32_t before = uiLivenessCount(LiveThread::Peer);
    vLivenessEnd(LiveThread::Peer);
    vLivenessWaitSelf(1); // no longer watched: no mark
    EXPECT_EQ(uiLivenessCount(LiveThread::Peer), before);
}

} // namespace
