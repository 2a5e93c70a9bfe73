/*
 * Checks the thread wrapper: priorities are clamped into the SCHED_FIFO range, and thread creation
 * still runs the worker with its argument where real-time scheduling is refused, at default, small
 * and large stack sizes.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <sched.h>

#include "base/osa_thr.h"
#include "support/sandbox.h"

namespace {

std::atomic<int> g_ran{0};
// Stores the thread's int argument, so the test sees the worker ran with the value it was given.
void* mark(void* arg) {
    g_ran.store(*static_cast<int*>(arg));
    return nullptr;
}

} // namespace

TEST(OsaThr, PriorityIsClampedToTheFifoRange) {
    EXPECT_EQ(OSA_thrClampPri(1000), sched_get_priority_max(SCHED_FIFO));
    EXPECT_EQ(OSA_thrClampPri(0), sched_get_priority_min(SCHED_FIFO));
    EXPECT_EQ(OSA_thrClampPri(10), 10);
}

TEST(OsaThr, CreatesAWorkerEvenWhereRealTimeIsRefused) {
    // Tests run unprivileged in a user namespace: real-time is refused there,
    // and the worker must still run.
    txtest::ConsoleCapture console;
    for (unsigned stack : {0u, 10240u, 256u * 1024u}) {
        g_ran.store(0);
        int value = 7;
        pthread_t thread{};
        ASSERT_EQ(OSA_thrCreate(&thread, mark, sched_get_priority_max(SCHED_FIFO), stack, &value),
                  0)
            << stack;
        EXPECT_EQ(OSA_thrJoin(&thread), 0);
        EXPECT_EQ(g_ran.load(), 7);
    }
    // Deleting a null thread returns 0.
    EXPECT_EQ(OSA_thrDelete(nullptr), 0);
}
