#include "serial_line.h"

#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "platform/fd.h"

namespace txsim {
namespace {

// An end that reads as hung up (nobody has its slave open) is looked at again
// after this long.
constexpr int kClosedEndRetryMs = 200;
constexpr std::size_t kRelayChunk = 4096;

// One direction of the relay: bytes read from one master, not yet written to
// the other.
struct Direction {
    std::array<unsigned char, kRelayChunk> buf{};
    std::size_t have = 0;
    std::size_t off = 0;
};

struct End {
    platform::Fd master;
    bool closed = false; // the slave side is not open
};

End m_unit;      // the unit's line
End m_connector; // DIR/camera.tty, only with the relay
bool m_relay = false;
Direction m_to_camera; // unit -> connector
Direction m_to_unit;   // connector -> unit

// A raw line at 115200 8N1, as the port is before the unit configures it: no
// echo and no translation, so nothing comes back that nobody sent.
int make_pty(End& e, char* slave, std::size_t slave_size) {
    e.master.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
    if (!e.master.valid() || ::grantpt(e.master.get()) != 0 || ::unlockpt(e.master.get()) != 0 ||
        ::ptsname_r(e.master.get(), slave, slave_size) != 0)
        return -1;
    termios t{};
    if (::tcgetattr(e.master.get(), &t) != 0)
        return -1;
    ::cfmakeraw(&t);
    ::cfsetispeed(&t, B115200);
    ::cfsetospeed(&t, B115200);
    return ::tcsetattr(e.master.get(), TCSANOW, &t);
}

// Replaces whatever is at link (a link of an earlier run) with a link to target.
int link_to(const char* target, const char* link) {
    struct stat st {};
    if (::lstat(link, &st) == 0 && !S_ISLNK(st.st_mode)) {
        errno = EEXIST;
        return -1;
    }
    ::unlink(link);
    return ::symlink(target, link);
}

void remove_link(const char* link) {
    struct stat st {};
    if (::lstat(link, &st) == 0 && S_ISLNK(st.st_mode))
        ::unlink(link);
}

// Reads into d from `from` and writes what it holds to `to`. A read that finds
// the slave closed marks the end closed.
void move(End& from, Direction& d, End& to) {
    for (int rounds = 0; rounds < 16; ++rounds) {
        if (d.have == d.off) {
            d.have = d.off = 0;
            const ssize_t n = ::read(from.master.get(), d.buf.data(), d.buf.size());
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                from.closed = false; // its slave is open (again)
                return;
            }
            if (n <= 0) {
                from.closed = true;
                return;
            }
            from.closed = false;
            d.have = static_cast<std::size_t>(n);
        }
        const ssize_t w = ::write(to.master.get(), d.buf.data() + d.off, d.have - d.off);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return; // no room: waits for POLLOUT
        d.off += static_cast<std::size_t>(w);
    }
}

} // namespace

int serial_line_create(const char* dir, bool relay, char* why, std::size_t why_size) {
    char slave[64];
    char link[PATH_MAX];
    if (make_pty(m_unit, slave, sizeof slave) != 0) {
        std::snprintf(why, why_size, "cannot make the camera's serial line: %s",
                      std::strerror(errno));
        return -1;
    }
    std::snprintf(link, sizeof link, "%s/root/dev/ttyO1", dir);
    if (link_to(slave, link) != 0) {
        std::snprintf(why, why_size, "cannot link %s: %s", link, std::strerror(errno));
        return -1;
    }
    // The record of the line's settings is the unit's to write.
    std::snprintf(link, sizeof link, "%s/root/dev/ttyO1.line", dir);
    ::unlink(link);

    std::snprintf(link, sizeof link, "%s/camera.tty", dir);
    m_relay = relay;
    if (!relay) {
        remove_link(link);
        return 0;
    }
    if (make_pty(m_connector, slave, sizeof slave) != 0) {
        std::snprintf(why, why_size, "cannot make the camera connector: %s", std::strerror(errno));
        return -1;
    }
    if (link_to(slave, link) != 0) {
        std::snprintf(why, why_size, "cannot link %s: %s", link, std::strerror(errno));
        return -1;
    }
    return 0;
}

int serial_line_master() {
    return m_unit.master.get();
}

std::size_t serial_line_poll_set(pollfd* out, int* timeout_ms) {
    if (!m_relay)
        return 0;
    auto events = [](const End& self, const Direction& out_dir, const Direction& in_dir) {
        short ev = 0;
        if (!self.closed && out_dir.have == out_dir.off)
            ev |= POLLIN; // room to read what this end's slave wrote
        if (in_dir.have != in_dir.off)
            ev |= POLLOUT; // bytes for this end's slave are waiting
        return ev;
    };
    // A master whose slave is closed reads as hung up at once: it is left out
    // of the wait and looked at again after the retry time.
    out[0] = {m_unit.closed ? -1 : m_unit.master.get(), events(m_unit, m_to_camera, m_to_unit), 0};
    out[1] = {m_connector.closed ? -1 : m_connector.master.get(),
              events(m_connector, m_to_unit, m_to_camera), 0};
    if ((m_unit.closed || m_connector.closed) &&
        (*timeout_ms < 0 || *timeout_ms > kClosedEndRetryMs))
        *timeout_ms = kClosedEndRetryMs;
    return 2;
}

void serial_line_pump(const pollfd* /*fds*/, std::size_t count) {
    if (!m_relay || count < 2)
        return;
    // Cheap enough to try every way after each wait: all calls are non-blocking.
    move(m_unit, m_to_camera, m_connector);
    move(m_connector, m_to_unit, m_unit);
}

} // namespace txsim
