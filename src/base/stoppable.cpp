#include "base/stoppable.h"

#include <cstdint>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "base/osa_thr.h"
#include "platform/clock.h"

Stoppable::Stoppable() : m_wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void Stoppable::request_stop() {
    m_stop.store(true);
    const std::uint64_t one = 1;
    (void)!::write(m_wake.get(), &one, sizeof one);
}

void Stoppable::drain() {
    std::uint64_t drained = 0;
    (void)!::read(m_wake.get(), &drained, sizeof drained);
}

void Stoppable::reset() {
    drain();
    m_stop.store(false);
}

bool Stoppable::pause_ms(int ms) {
    pollfd p{m_wake.get(), POLLIN, 0};
    if (p.fd < 0 || ::poll(&p, 1, ms) < 0)
        platform::sleep_us(static_cast<std::uint32_t>(ms) * 1000u);
    return m_stop.load();
}

int Stoppable::stop_and_join(pthread_t* thread) {
    request_stop();
    const int rc = OSA_thrJoin(thread);
    reset();
    return rc;
}
