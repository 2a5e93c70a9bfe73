#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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

TEST(Stoppable, DrainKeepsTheFlag) {
    Stoppable s;
    s.request_stop();
    s.drain();
    EXPECT_TRUE(s.stopping());
    EXPECT_TRUE(s.pause_ms(20));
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
