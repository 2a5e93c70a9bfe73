#pragma once
// A worker thread that can be told to stop: a stop flag and a wake descriptor
// (an eventfd) that ends the worker's waits at once. The descriptor is made
// with the object, at start-up. A stop stays signalled until reset(), which
// comes only once the worker has been joined: a stop asked for before a wait
// is not lost, and it ends every wait that watches the descriptor, however
// many come before the worker sees the flag. Nothing but a stop writes the
// descriptor, so a worker never takes its wake-ups back itself.
#include <atomic>
#include <pthread.h>

#include "platform/fd.h"

class Stoppable {
public:
    Stoppable();
    Stoppable(const Stoppable&) = delete;
    Stoppable& operator=(const Stoppable&) = delete;

    // The descriptor to poll beside the worker's own (readable once a stop was
    // asked for); -1 when the system gave none (pauses then only sleep).
    int wake_fd() const { return m_wake.get(); }
    bool stopping() const { return m_stop.load(); }

    // Sets the flag, then wakes every wait on wake_fd().
    void request_stop();
    // Ready for the next start, once the worker has ended: the wake-ups taken
    // back, the flag clear.
    void reset();

    // Waits ms, or less when a stop is asked for. True on a stop.
    bool pause_ms(int ms);

    // request_stop(), the join of thread (none when nullptr), reset(). Returns
    // the join's result (0 without a thread).
    int stop_and_join(pthread_t* thread);

private:
    std::atomic<bool> m_stop{false};
    platform::Fd m_wake;
};
