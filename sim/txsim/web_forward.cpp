#include "web_forward.h"

#include <arpa/inet.h>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/osa_thr.h"
#include "base/stoppable.h"
#include "platform/clock.h"
#include "platform/fd.h"

namespace txsim {
namespace {

constexpr std::size_t kBufSize = 16384;
constexpr int kBacklog = 16;
constexpr int kAcceptsPerRound = 64; // while the unit is off: accepted and closed

// One direction of a connection: what was read and not yet written on.
struct Flow {
    std::array<char, kBufSize> buf;
    std::size_t off = 0;
    std::size_t len = 0;
    bool eof = false;  // the sender closed its side
    bool shut = false; // passed on: the receiver's write side is shut
};

struct Conn {
    platform::Fd client; // from the PC
    platform::Fd unit;   // to the unit's port
    bool connecting = false;
    std::uint64_t deadline_ms = 0;
    unsigned long offs = 0; // power-offs seen when it was accepted
    Flow up;                // client to unit
    Flow down;              // unit to client

    bool used() const { return client.valid(); }
    void close() {
        client.reset();
        unit.reset();
        connecting = false;
        up.off = up.len = 0;
        up.eof = up.shut = false;
        down.off = down.len = 0;
        down.eof = down.shut = false;
    }
};

std::array<Conn, kWebForwardMax> m_conns;
platform::Fd m_listen;
platform::Fd m_power_fd; // written on every power change
std::atomic<bool> m_on{true};
std::atomic<unsigned long> m_offs{0};
Stoppable* m_stop = nullptr;
pthread_t m_thread{};
bool m_started = false;

std::uint64_t now_ms() {
    return platform::clock_us() / 1000u;
}

bool transient(int err) {
    return err == EAGAIN || err == EWOULDBLOCK || err == EINTR;
}

std::size_t open_count() {
    std::size_t n = 0;
    for (const Conn& c : m_conns)
        n += c.used() ? 1 : 0;
    return n;
}

void close_all() {
    for (Conn& c : m_conns)
        c.close();
}

// Reads from `from` into an empty flow, writes what it holds on to `to`, and
// shuts `to`'s write side once the sender has closed and all is written.
// False when the connection has failed.
bool flow_step(Flow& f, int from, short from_revents, int to) {
    if (f.len == 0 && !f.eof && (from_revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        const ssize_t n = ::recv(from, f.buf.data(), f.buf.size(), MSG_DONTWAIT);
        if (n > 0) {
            f.off = 0;
            f.len = static_cast<std::size_t>(n);
        } else if (n == 0) {
            f.eof = true;
        } else if (!transient(errno)) {
            return false;
        }
    }
    if (f.len > 0) {
        const ssize_t n = ::send(to, f.buf.data() + f.off, f.len, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            f.off += static_cast<std::size_t>(n);
            f.len -= static_cast<std::size_t>(n);
        } else if (n < 0 && !transient(errno)) {
            return false;
        }
    }
    if (f.eof && f.len == 0 && !f.shut) {
        // A peer already gone makes this fail; the other flow then fails too.
        (void)::shutdown(to, SHUT_WR);
        f.shut = true;
    }
    return true;
}

// Poll events wanted on each end; 0 leaves the end out of the poll, so that a
// hang-up nobody can act on yet does not wake the loop again and again.
short client_events(const Conn& c) {
    if (c.connecting)
        return 0;
    short ev = 0;
    if (c.up.len == 0 && !c.up.eof)
        ev |= POLLIN;
    if (c.down.len > 0)
        ev |= POLLOUT;
    return ev;
}

short unit_events(const Conn& c) {
    if (c.connecting)
        return POLLOUT;
    short ev = 0;
    if (c.down.len == 0 && !c.down.eof)
        ev |= POLLIN;
    if (c.up.len > 0)
        ev |= POLLOUT;
    return ev;
}

void conn_step(Conn& c, short client_rev, short unit_rev, std::uint64_t now) {
    if (c.connecting) {
        if ((unit_rev & (POLLOUT | POLLERR | POLLHUP)) != 0) {
            int err = 0;
            socklen_t len = sizeof err;
            if (::getsockopt(c.unit.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
                c.close();
                return;
            }
            c.connecting = false;
        } else if (now >= c.deadline_ms) {
            c.close();
        }
        return;
    }
    if (!flow_step(c.up, c.client.get(), client_rev, c.unit.get()) ||
        !flow_step(c.down, c.unit.get(), unit_rev, c.client.get()) || (c.up.shut && c.down.shut))
        c.close();
}

// A new connection from the PC: to the unit's port, or closed at once when
// the unit is off or nothing listens there.
void conn_open(platform::Fd client, std::uint64_t now) {
    Conn* slot = nullptr;
    for (Conn& c : m_conns) {
        if (!c.used()) {
            slot = &c;
            break;
        }
    }
    if (slot == nullptr || !m_on.load())
        return;
    platform::Fd unit(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!unit.valid())
        return;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(kWebUnitPort);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int rc = ::connect(unit.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    if (rc != 0 && errno != EINPROGRESS)
        return;
    slot->close();
    slot->client = std::move(client);
    slot->unit = std::move(unit);
    slot->connecting = rc != 0;
    slot->deadline_ms = now + kWebConnectMs;
    slot->offs = m_offs.load();
}

void accept_new(std::uint64_t now) {
    for (int i = 0; i < kAcceptsPerRound; ++i) {
        if (m_on.load() && open_count() >= kWebForwardMax)
            return;
        platform::Fd client(
            ::accept4(m_listen.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!client.valid())
            return; // EAGAIN, or an aborted connection: the next poll tells
        conn_open(std::move(client), now);
    }
}

void* forward_main(void*) {
    constexpr std::size_t kFixed = 3;
    std::array<pollfd, kFixed + 2 * kWebForwardMax> fds{};
    while (!m_stop->stopping()) {
        const unsigned long offs = m_offs.load();
        for (Conn& c : m_conns) {
            if (c.used() && c.offs != offs)
                c.close(); // the unit was switched off since it came
        }
        const bool on = m_on.load();
        const std::uint64_t now = now_ms();
        int timeout = -1;
        fds[0] = {m_stop->wake_fd(), POLLIN, 0};
        fds[1] = {m_power_fd.get(), POLLIN, 0};
        fds[2] = {m_listen.get(), POLLIN, 0};
        if (on && open_count() >= kWebForwardMax)
            fds[2].fd = -1; // the rest wait in the backlog
        for (std::size_t i = 0; i < kWebForwardMax; ++i) {
            Conn& c = m_conns[i];
            pollfd& cp = fds[kFixed + 2 * i];
            pollfd& up = fds[kFixed + 2 * i + 1];
            cp = {-1, 0, 0};
            up = {-1, 0, 0};
            if (!c.used())
                continue;
            const short cev = client_events(c);
            const short uev = unit_events(c);
            cp = {cev != 0 ? c.client.get() : -1, cev, 0};
            up = {uev != 0 ? c.unit.get() : -1, uev, 0};
            if (c.connecting) {
                const int left = c.deadline_ms > now ? static_cast<int>(c.deadline_ms - now) : 0;
                timeout = timeout < 0 || left < timeout ? left : timeout;
            }
        }
        const int n = ::poll(fds.data(), fds.size(), timeout);
        if (n < 0 && errno != EINTR)
            break;
        if (n < 0)
            continue;
        if ((fds[1].revents & POLLIN) != 0) {
            std::uint64_t count = 0;
            (void)!::read(m_power_fd.get(), &count, sizeof count);
        }
        const std::uint64_t after = now_ms();
        for (std::size_t i = 0; i < kWebForwardMax; ++i) {
            Conn& c = m_conns[i];
            if (c.used())
                conn_step(c, fds[kFixed + 2 * i].revents, fds[kFixed + 2 * i + 1].revents, after);
        }
        if ((fds[2].revents & POLLIN) != 0)
            accept_new(after);
    }
    close_all();
    return nullptr;
}

} // namespace

int web_forward_open(unsigned port, char* why, std::size_t why_size) {
    platform::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.valid()) {
        std::snprintf(why, why_size, "web port: socket: %s", std::strerror(errno));
        return -1;
    }
    const int one = 1;
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(fd.get(), kBacklog) != 0) {
        std::snprintf(why, why_size, "web port 127.0.0.1:%u: %s", port, std::strerror(errno));
        return -1;
    }
    m_listen = std::move(fd);
    return 0;
}

int web_forward_start(char* why, std::size_t why_size) {
    if (!m_listen.valid())
        return 0;
    static Stoppable stop;
    m_stop = &stop;
    m_power_fd.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!m_power_fd.valid() || stop.wake_fd() < 0) {
        std::snprintf(why, why_size, "web port: eventfd: %s", std::strerror(errno));
        return -1;
    }
    const int rc = OSA_thrCreateDefault(&m_thread, forward_main, nullptr);
    if (rc != 0) {
        std::snprintf(why, why_size, "web port: thread: %s", std::strerror(rc));
        return -1;
    }
    m_started = true;
    return 0;
}

void web_forward_power(bool on) {
    if (!m_started)
        return;
    if (!on)
        m_offs.fetch_add(1);
    m_on.store(on);
    const std::uint64_t one = 1;
    (void)!::write(m_power_fd.get(), &one, sizeof one);
}

void web_forward_stop() {
    if (m_started) {
        (void)m_stop->stop_and_join(&m_thread);
        m_started = false;
    }
    m_listen.reset();
}

} // namespace txsim
