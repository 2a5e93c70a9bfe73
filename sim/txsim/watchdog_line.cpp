#include "watchdog_line.h"

#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/fd.h"
#include "platform/sim/sim_watchdog.h"

namespace txsim {
namespace {

unsigned m_timeout_s = 0;
platform::Fd m_line;         // the launcher's end of the current daemon's line
bool m_armed = false;        // the timer runs
bool m_expect_close = false; // the magic packet came: a close stops the timer
std::uint64_t m_deadline_ms = 0;
unsigned long m_resets = 0;
bool m_reset_pending = false;

void kick(std::uint64_t now_ms) {
    m_armed = true;
    m_deadline_ms = now_ms + static_cast<std::uint64_t>(m_timeout_s) * 1000u;
}

} // namespace

void watchdog_configure(unsigned timeout_s) {
    m_timeout_s = timeout_s;
}

unsigned watchdog_timeout_s() {
    return m_timeout_s;
}

int watchdog_line_new() {
    watchdog_disarm();
    if (m_timeout_s == 0)
        return -1;
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv) != 0)
        return -1;
    m_line.reset(sv[0]);
    // The daemon's end blocks as a device does; its sends never wait anyway.
    return sv[1];
}

bool watchdog_poll_entry(pollfd* entry) {
    if (!m_line.valid())
        return false;
    *entry = {m_line.get(), POLLIN, 0};
    return true;
}

void watchdog_line_pump(short revents, std::uint64_t now_ms) {
    if (!m_line.valid() || revents == 0)
        return;
    char buf[16];
    for (int rounds = 0; rounds < 256; ++rounds) {
        const ssize_t n = ::recv(m_line.get(), buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        if (n <= 0) {
            // Closed. After the magic packet the timer stops; otherwise (the
            // daemon died) it runs on.
            if (m_expect_close)
                m_armed = false;
            m_line.reset();
            return;
        }
        for (ssize_t i = 0; i < n; ++i) {
            // Any packet is a kick, the magic one too, as on the device.
            kick(now_ms);
            m_expect_close = buf[i] == sim::kWatchdogMagic;
        }
    }
}

long watchdog_ms_left(std::uint64_t now_ms) {
    if (!m_armed)
        return -1;
    return now_ms >= m_deadline_ms ? 0 : static_cast<long>(m_deadline_ms - now_ms);
}

void watchdog_disarm() {
    m_armed = false;
    m_expect_close = false;
    m_line.reset();
}

unsigned long watchdog_resets() {
    return m_resets;
}

void watchdog_count_reset() {
    ++m_resets;
    m_reset_pending = true;
}

bool watchdog_reset_pending() {
    return m_reset_pending;
}

void watchdog_reset_taken() {
    m_reset_pending = false;
}

bool watchdog_armed() {
    return m_armed;
}

} // namespace txsim
