// The kick rule on the virtual clock, against the virtual unit's watchdog
// line: the test holds the launcher's end of the socket pair and reads every
// packet the daemon's side sends (open, kick, magic close).
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "base/journal.h"
#include "base/liveness.h"
#include "core/watchdog_guard.h"
#include "platform/clock.h"
#include "platform/fd.h"
#include "platform/sim/sim_clock.h"
#include "platform/sim/sim_watchdog.h"
#include "platform/watchdog.h"
#include "support/sandbox.h"

namespace {

class WatchdogGuard : public ::testing::Test {
protected:
    void SetUp() override {
        sim::clock_set_virtual(true);
        vLivenessReset();
        vWatchdogGuardReset();
        ::unsetenv(sim::kResetCauseEnv);
    }
    void TearDown() override {
        platform::watchdog_stop();
        ::unsetenv(sim::kWatchdogFdEnv);
        ::unsetenv(sim::kWatchdogTimeoutEnv);
        ::unsetenv(sim::kResetCauseEnv);
        vLivenessReset();
        vWatchdogGuardReset();
        sim::clock_set_virtual(false);
    }

    // The launcher's side: a line whose other end the daemon's side finds in
    // its environment, as the launcher hands it over.
    void plug_line(unsigned timeout_s = 9) {
        int sv[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
        launcher_.reset(sv[0]);
        ::setenv(sim::kWatchdogFdEnv, std::to_string(sv[1]).c_str(), 1);
        ::setenv(sim::kWatchdogTimeoutEnv, std::to_string(timeout_s).c_str(), 1);
    }
    // Every packet sent so far, one character each.
    std::string packets() {
        std::string got;
        char c = 0;
        for (int i = 0; i < 10000; ++i) {
            const ssize_t n = ::recv(launcher_.get(), &c, 1, MSG_DONTWAIT);
            if (n != 1)
                break;
            got += c;
        }
        return got;
    }
    static void passes(int count, std::uint32_t every_ms) {
        for (int i = 0; i < count; ++i) {
            vLivenessPass(LiveThread::Main);
            vWatchdogGuardPass(platform::clock_ms());
            sim::clock_advance_us(static_cast<std::uint64_t>(every_ms) * 1000u);
        }
    }
    static std::size_t events_of(JournalCode code, JournalEvent* last = nullptr) {
        JournalEvent ev[kJournalCapacity];
        std::uint32_t lost = 0;
        const std::size_t n = uJournalRead(0, ev, kJournalCapacity, &lost);
        std::size_t found = 0;
        for (std::size_t i = 0; i < n; ++i) {
            if (ev[i].code == static_cast<std::uint16_t>(code)) {
                ++found;
                if (last != nullptr)
                    *last = ev[i];
            }
        }
        return found;
    }

    txtest::TempSandbox sandbox_; // where the journal's tail would go
    platform::Fd launcher_;
};

TEST_F(WatchdogGuard, KicksAtMostOnceASecondWhileEveryThreadIsAlive) {
    plug_line(9);
    txtest::ConsoleCapture console;
    vJournalInit(eWatchdogGuardOpen());
    vWatchdogGuardJournal();
    EXPECT_NE(console.take().find("watchdog started, timeout 9 s"), std::string::npos);
    EXPECT_EQ(packets(), std::string(1, sim::kWatchdogOpen));
    JournalEvent ev{};
    ASSERT_EQ(events_of(JournalCode::WatchdogStarted, &ev), 1u);
    EXPECT_EQ(ev.value[0], 9);
    EXPECT_EQ(events_of(JournalCode::WatchdogReset), 0u);

    vLivenessStart(LiveThread::Main);
    vLivenessStart(LiveThread::Wifi);
    // The loop's idle pace (40 ms) for 10 s, the Wi-Fi thread marking every 2 s.
    for (int s = 0; s < 5; ++s) {
        vLivenessPass(LiveThread::Wifi);
        passes(50, 40);
    }
    const std::string kicks = packets();
    EXPECT_EQ(kicks, std::string(10, sim::kWatchdogKick));
}

TEST_F(WatchdogGuard, AStuckThreadIsNamedOnceAndTheKicksStopForGood) {
    plug_line();
    txtest::ConsoleCapture console;
    vJournalInit(eWatchdogGuardOpen());
    vLivenessStart(LiveThread::Main);
    vLivenessStart(LiveThread::Camera);
    vLivenessStart(LiveThread::Heartbeat);
    (void)packets();
    const std::uint32_t bound = rLiveThreadInfo(LiveThread::Camera).bound_ms;
    // The camera bridge stops marking; the heartbeat goes on.
    for (std::uint32_t t = 0; t < bound; t += 500) {
        vLivenessPass(LiveThread::Heartbeat);
        passes(1, 500);
    }
    passes(1, 100); // at the bound itself: still alive
    EXPECT_FALSE(packets().empty()) << "kicks while within the bound";
    console.take();
    vLivenessPass(LiveThread::Heartbeat);
    passes(40, 100);
    EXPECT_EQ(packets(), "") << "no kick once the bridge is stuck";
    const std::string text = console.take();
    EXPECT_NE(text.find("watchdog: thread camera stuck for "), std::string::npos) << text;
    JournalEvent ev{};
    ASSERT_EQ(events_of(JournalCode::WatchdogThreadStuck, &ev), 1u);
    EXPECT_STREQ(ev.text, "camera");
    EXPECT_GT(ev.value[0], static_cast<std::int32_t>(bound));

    // Back to life, or another one stuck too: the verdict stands, told once.
    vLivenessPass(LiveThread::Camera);
    sim::clock_advance_us(20'000'000);
    passes(30, 100);
    EXPECT_EQ(packets(), "");
    EXPECT_EQ(events_of(JournalCode::WatchdogThreadStuck), 1u);
    EXPECT_EQ(console.take().find("stuck"), std::string::npos);
}

TEST_F(WatchdogGuard, TheGuardNamesAStuckSupervisionLoop) {
    plug_line();
    txtest::ConsoleCapture console;
    vJournalInit(eWatchdogGuardOpen());
    vLivenessStart(LiveThread::Main);
    passes(1, 0);
    // The loop hangs: it neither kicks nor checks; the guard's check (twice
    // a second on its own thread) names it once it is past its bound.
    const std::uint32_t bound = rLiveThreadInfo(LiveThread::Main).bound_ms;
    sim::clock_advance_us(static_cast<std::uint64_t>(bound) * 1000u);
    EXPECT_TRUE(bWatchdogGuardCheck(platform::clock_ms()));
    sim::clock_advance_us(kWatchdogGuardPassMs * 1000u);
    EXPECT_FALSE(bWatchdogGuardCheck(platform::clock_ms()));
    EXPECT_NE(console.take().find("watchdog: thread main stuck for "), std::string::npos);
    JournalEvent ev{};
    ASSERT_EQ(events_of(JournalCode::WatchdogThreadStuck, &ev), 1u);
    EXPECT_STREQ(ev.text, "main");
}

TEST_F(WatchdogGuard, TheGuardKicksForTheLoopOnlyWhileItIsInAnAnnouncedWait) {
    plug_line();
    vJournalInit(eWatchdogGuardOpen());
    vLivenessStart(LiveThread::Main);
    vLivenessStart(LiveThread::Peer);
    (void)packets();
    auto guard_passes = [](int count) {
        for (int i = 0; i < count; ++i) {
            vLivenessPass(LiveThread::Peer);
            vWatchdogGuardThreadPass(platform::clock_ms());
            sim::clock_advance_us(kWatchdogGuardPassMs * 1000u);
        }
    };
    // The loop in its pass (not in a wait): only the loop kicks.
    vLivenessPass(LiveThread::Main);
    guard_passes(4);
    EXPECT_EQ(packets(), "");
    // An encoder restart's 5 s wait, a firmware update of a minute: the
    // guard keeps the watchdog for it, once a second.
    for (const std::uint32_t wait_ms : {5000u, 60000u}) {
        SCOPED_TRACE(wait_ms);
        vLivenessWait(LiveThread::Main, wait_ms);
        const int steps = static_cast<int>(wait_ms / kWatchdogGuardPassMs);
        guard_passes(steps);
        const std::string kicks = packets();
        EXPECT_GE(kicks.size(), wait_ms / 1000u - 1);
        EXPECT_LE(kicks.size(), wait_ms / 1000u + 1);
        EXPECT_EQ(kicks.find_first_not_of(sim::kWatchdogKick), std::string::npos);
    }
    // A wait that outlasts what it announced is a stuck loop: no more kicks.
    vLivenessWait(LiveThread::Main, 2000);
    guard_passes(30);
    const std::string after = packets();
    EXPECT_LE(after.size(), 9u); // the wait and the loop's bound, once a second
    JournalEvent ev{};
    ASSERT_EQ(events_of(JournalCode::WatchdogThreadStuck, &ev), 1u);
    EXPECT_STREQ(ev.text, "main");
    guard_passes(10);
    EXPECT_EQ(packets(), "");
}

TEST_F(WatchdogGuard, AnOrderlyStopIsTheMagicCloseAndNoMore) {
    plug_line();
    vJournalInit(eWatchdogGuardOpen());
    vLivenessStart(LiveThread::Main);
    passes(1, 0);
    vWatchdogGuardStop();
    const std::string expected{sim::kWatchdogOpen, sim::kWatchdogKick, sim::kWatchdogMagic};
    EXPECT_EQ(packets(), expected);
    // Closed after the magic character: the launcher sees the end of the line.
    char c = 0;
    EXPECT_EQ(::recv(launcher_.get(), &c, 1, MSG_DONTWAIT), 0);
    // Kicks after the stop go nowhere and do not fail loudly.
    EXPECT_EQ(platform::watchdog_kick(), -EBADF);
    vWatchdogGuardStop();
}

TEST_F(WatchdogGuard, AnOrderlyStopEndsTheGuardThreadBeforeTheLineCloses) {
    // The guard thread kicks for a loop in an announced wait; the stop must
    // end that thread before it closes the line, or a kick could go out on a
    // closed (or by then reused) descriptor.
    plug_line();
    vJournalInit(eWatchdogGuardOpen());
    vLivenessStart(LiveThread::Main);
    vLivenessWait(LiveThread::Main, 600000);
    ASSERT_EQ(iWatchdogGuardStartThread(), 0);
    std::string got;
    for (int i = 0; i < 200 && got.find(sim::kWatchdogKick) == std::string::npos; ++i) {
        got += packets();
        ::usleep(10000);
    }
    ASSERT_NE(got.find(sim::kWatchdogKick), std::string::npos) << "the guard never kicked";
    vWatchdogGuardStop();
    got += packets();
    EXPECT_EQ(got.back(), sim::kWatchdogMagic);
    char c = 0;
    EXPECT_EQ(::recv(launcher_.get(), &c, 1, MSG_DONTWAIT), 0);
    // The guard is no longer watched: a stuck check after the stop finds none.
    vLivenessPass(LiveThread::Main);
    LivenessStuck stuck{};
    EXPECT_FALSE(bLivenessFindStuck(platform::clock_ms() + 100000u, &stuck) &&
                 stuck.thread == LiveThread::Guard);
}

TEST_F(WatchdogGuard, WithoutTheLauncherTheUnitRunsWithoutAWatchdog) {
    struct Case {
        const char* name;
        int kind; // 0: no variable, 1: not a number, 2: a pipe at that number, 3: closed
    };
    for (const Case c :
         {Case{"none", 0}, Case{"garbage", 1}, Case{"a pipe", 2}, Case{"closed", 3}}) {
        SCOPED_TRACE(c.name);
        int p[2] = {-1, -1};
        ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
        platform::Fd rd(p[0]), wr(p[1]);
        if (c.kind == 1)
            ::setenv(sim::kWatchdogFdEnv, "3x", 1);
        if (c.kind == 2)
            ::setenv(sim::kWatchdogFdEnv, std::to_string(p[1]).c_str(), 1);
        if (c.kind == 3)
            ::setenv(sim::kWatchdogFdEnv, "1000", 1);
        txtest::ConsoleCapture console;
        vJournalInit(eWatchdogGuardOpen());
        vWatchdogGuardJournal();
        EXPECT_NE(console.take().find("watchdog unavailable"), std::string::npos);
        JournalEvent ev{};
        ASSERT_EQ(events_of(JournalCode::WatchdogUnavailable, &ev), 1u);
        EXPECT_EQ(ev.value[0], ENOENT);
        vLivenessStart(LiveThread::Main);
        passes(30, 100); // kicks into nothing
        EXPECT_EQ(platform::watchdog_kick(), -EBADF);
        ::unsetenv(sim::kWatchdogFdEnv);
    }
}

TEST_F(WatchdogGuard, AResetByTheWatchdogIsToldToTheJournal) {
    struct Case {
        const char* cause; // TXSIM_RESET_CAUSE; nullptr: unset
        JournalResetCause expect;
        std::size_t resets;
    };
    for (const Case c : {Case{"watchdog", JournalResetCause::Watchdog, 1},
                         Case{"power", JournalResetCause::PowerOn, 0},
                         Case{nullptr, JournalResetCause::Unknown, 0}}) {
        SCOPED_TRACE(c.cause != nullptr ? c.cause : "unset");
        if (c.cause != nullptr)
            ::setenv(sim::kResetCauseEnv, c.cause, 1);
        else
            ::unsetenv(sim::kResetCauseEnv);
        plug_line();
        const JournalResetCause cause = eWatchdogGuardOpen();
        EXPECT_EQ(cause, c.expect);
        vJournalInit(cause);
        vWatchdogGuardJournal();
        EXPECT_EQ(events_of(JournalCode::WatchdogReset), c.resets);
        platform::watchdog_stop();
    }
}

} // namespace
