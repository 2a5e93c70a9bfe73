#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <poll.h>
#include <pthread.h>
#include <thread>

#include "base/stoppable.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A worker that pauses a long time, again and again, until told to stop.
struct Worker {
    Stoppable stop;
    std::atomic<int> rounds{0};
    pthread_t thread{};

    static void* run(void* arg) {
        auto* w = static_cast<Worker*>(arg);
        while (!w->stop.stopping()) {
            w->rounds.fetch_add(1);
            if (w->stop.pause_ms(10000))
                break;
        }
        return nullptr;
    }
    void start() { ASSERT_EQ(pthread_create(&thread, nullptr, &Worker::run, this), 0); }
    void wait_started() {
        const auto until = Clock::now() + milliseconds(5000);
        while (rounds.load() == 0 && Clock::now() < until)
            std::this_thread::yield();
        ASSERT_GT(rounds.load(), 0);
    }
};

TEST(Stoppable, HasAWakeDescriptor) {
    Stoppable s;
    EXPECT_GE(s.wake_fd(), 0);
    EXPECT_FALSE(s.stopping());
}

TEST(Stoppable, PauseWithoutStopLastsItsTime) {
    Stoppable s;
    const auto t0 = Clock::now();
    EXPECT_FALSE(s.pause_ms(60));
    EXPECT_GE(Clock::now() - t0, milliseconds(60));
}

TEST(Stoppable, StopBeforeThePauseIsNotLost) {
    Stoppable s;
    s.request_stop();
    // Every later pause ends at once, not only the first, until the reset.
    for (int i = 0; i < 3; ++i) {
        const auto t0 = Clock::now();
        EXPECT_TRUE(s.pause_ms(10000));
        EXPECT_LT(Clock::now() - t0, milliseconds(1000));
    }
    s.reset();
    EXPECT_FALSE(s.stopping());
    const auto t1 = Clock::now();
    EXPECT_FALSE(s.pause_ms(40)); // the old wake-up is gone: the pause lasts
    EXPECT_GE(Clock::now() - t1, milliseconds(40));
}

TEST(Stoppable, EveryWaitOnTheDescriptorEndsAfterAStopUntilTheReset) {
    Stoppable s;
    ASSERT_GE(s.wake_fd(), 0);
    s.request_stop();
    s.request_stop(); // asked for twice: one reset still clears it
    // The worker's own waits (its socket beside the descriptor), one after
    // another, each end at once.
    for (int i = 0; i < 3; ++i) {
        pollfd p{s.wake_fd(), POLLIN, 0};
        const auto t0 = Clock::now();
        EXPECT_EQ(::poll(&p, 1, 10000), 1) << "wait " << i;
        EXPECT_LT(Clock::now() - t0, milliseconds(1000)) << "wait " << i;
    }
    s.reset();
    pollfd p{s.wake_fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 30), 0) << "no wake-up left after the reset";
    EXPECT_FALSE(s.stopping());
}

void on_signal(int) {}

// A signal that interrupts a pause neither ends it early nor keeps a later
// stop from ending it at once.
TEST(Stoppable, ASignalDuringAPause) {
    struct sigaction sa {};
    sa.sa_handler = on_signal; // no SA_RESTART: the poll sees EINTR
    sigemptyset(&sa.sa_mask);
    struct sigaction old {};
    ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);

    struct Case {
        const char* name;
        int pause_ms;
        bool stop; // a stop follows the signal
    };
    const Case cases[] = {
        {"signal only: the pause lasts its time", 300, false},
        {"signal, then a stop: the pause ends at the stop", 10000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        struct Pauser {
            Stoppable s;
            int ms = 0;
            std::atomic<bool> in{false};
            std::atomic<bool> stopped{false};
            Clock::duration took{};
            static void* run(void* arg) {
                auto* p = static_cast<Pauser*>(arg);
                const auto t0 = Clock::now();
                p->in.store(true);
                p->stopped.store(p->s.pause_ms(p->ms));
                p->took = Clock::now() - t0;
                return nullptr;
            }
        } p;
        p.ms = c.pause_ms;
        pthread_t t{};
        ASSERT_EQ(pthread_create(&t, nullptr, &Pauser::run, &p), 0);
        for (int i = 0; i < 500 && !p.in.load(); ++i)
            std::this_thread::sleep_for(milliseconds(1));
        std::this_thread::sleep_for(milliseconds(50)); // well inside the poll
        EXPECT_EQ(pthread_kill(t, SIGUSR1), 0);
        std::this_thread::sleep_for(milliseconds(50));
        if (c.stop)
            p.s.request_stop();
        EXPECT_EQ(pthread_join(t, nullptr), 0);
        EXPECT_EQ(p.stopped.load(), c.stop);
        if (c.stop)
            EXPECT_LT(p.took, milliseconds(2000));
        else
            EXPECT_GE(p.took, milliseconds(c.pause_ms));
    }
    ASSERT_EQ(::sigaction(SIGUSR1, &old, nullptr), 0);
}

TEST(Stoppable, NoPauseForNothing) {
    Stoppable s;
    const auto t0 = Clock::now();
    EXPECT_FALSE(s.pause_ms(0));
    EXPECT_FALSE(s.pause_ms(-1)); // not "for ever"
    EXPECT_LT(Clock::now() - t0, milliseconds(1000));
}

TEST(Stoppable, StopWakesAPauseAtOnceAndTheWorkerStartsAgain) {
    Worker w;
    for (int run = 0; run < 3; ++run) {
        w.rounds.store(0);
        w.start();
        w.wait_started();
        const auto t0 = Clock::now();
        EXPECT_EQ(w.stop.stop_and_join(&w.thread), 0) << "run " << run;
        EXPECT_LT(Clock::now() - t0, milliseconds(2000)) << "run " << run;
        EXPECT_EQ(w.rounds.load(), 1) << "run " << run; // woken, not looping
        EXPECT_FALSE(w.stop.stopping());
    }
}

} // namespace
