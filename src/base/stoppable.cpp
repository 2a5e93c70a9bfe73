/*
 * Implements the stop flag with an eventfd as its wake-up. request_stop adds one to the eventfd's
 * counter, so every poll on the descriptor returns until reset reads the counter back to zero.
 * pause_ms waits on that descriptor and checks the flag before each poll.
 */
#include "base/stoppable.h"

#include <cerrno>
#include <cstdint>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "base/osa_thr.h"
#include "platform/clock.h"

// EFD_NONBLOCK keeps reset's read from blocking when no stop was written. If eventfd fails, the
// descriptor is -1 and pauses fall back to plain sleeps.
Stoppable::Stoppable() : m_wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void Stoppable::request_stop() {
    m_stop.store(true);
    const std::uint64_t one = 1;
    (void)!::write(m_wake.get(), &one, sizeof one);
}

void Stoppable::reset() {
    std::uint64_t drained = 0;
    (void)!::read(m_wake.get(), &drained, sizeof drained);
    m_stop.store(false);
}

bool Stoppable::pause_ms(int ms) {
    if (ms <= 0)
        return m_stop.load();
    if (m_wake.get() < 0) {
        platform::sleep_us(static_cast<std::uint32_t>(ms) * 1000u);
        return m_stop.load();
    }
    // A signal does not end the pause early, nor make it longer.
    const std::uint64_t deadline = platform::clock_us() + static_cast<std::uint64_t>(ms) * 1000u;
    int left = ms;
    while (!m_stop.load()) {
        pollfd p{m_wake.get(), POLLIN, 0};
        const int n = ::poll(&p, 1, left);
        // Any poll result ends the pause, whether a timeout or readiness; only a failed poll goes
        // round the loop again.
        if (n >= 0)
            break;
        const int err = errno;
        const std::uint64_t now = platform::clock_us();
        if (now >= deadline)
            break;
        // Rounds up, so 1500 us left gives a 2 ms poll rather than a zero timeout that would spin.
        left = static_cast<int>((deadline - now + 999u) / 1000u);
        if (err != EINTR) {
            // No wait on the descriptor: the rest of the pause is slept.
            platform::sleep_us(static_cast<std::uint32_t>(left) * 1000u);
            break;
        }
    }
    return m_stop.load();
}

int Stoppable::stop_and_join(pthread_t* thread) {
    request_stop();
    const int rc = thread != nullptr ? OSA_thrJoin(thread) : 0;
    reset();
    return rc;
}
