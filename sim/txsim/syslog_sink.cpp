/*
 * Receives syslog datagrams on a Unix socket bound at DIR/root/dev/log and appends each one as a
 * line to DIR/syslog.log. syslog_sink_open opens the file and binds the socket.
 * syslog_sink_poll_set gives the socket to the caller's poll loop, and syslog_sink_pump drains it
 * when ready. syslog_sink_close drains what is left and unbinds. All state lives in file-scope
 * globals, so only one sink exists at a time.
 */
#include "syslog_sink.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/fd.h"
#include "platform/fd_io.h"

namespace txsim {
namespace {

// Datagrams taken per wake-up, so that a flood cannot hold the main loop.
constexpr int kPerPump = 64;
// Longest datagram read. recv on a datagram socket cuts anything longer to this size.
constexpr std::size_t kDatagramMax = 2048;

platform::Fd m_sock;
platform::Fd m_log;
char m_path[sizeof(sockaddr_un::sun_path)] = "";
// Identity of the socket file, taken after bind. Close unlinks the path only while it still
// matches, so a socket file later replaced by another is left alone.
dev_t m_dev = 0;
ino_t m_ino = 0;

} // namespace

int syslog_sink_open(const char* dir, char* why, std::size_t why_size) {
    sockaddr_un addr{};
    const int n = std::snprintf(m_path, sizeof m_path, "%s/root/dev/log", dir);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof m_path) {
        m_path[0] = '\0';
        std::snprintf(why, why_size, "%s/root/dev/log: path too long for a socket", dir);
        return -1;
    }
    char log_path[4096];
    std::snprintf(log_path, sizeof log_path, "%s/syslog.log", dir);
    m_log.reset(::open(log_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (!m_log.valid()) {
        std::snprintf(why, why_size, "%s: %s", log_path, std::strerror(errno));
        return -1;
    }
    struct stat st {};
    // A socket file left at this path would make bind fail. Only a socket is removed, never
    // another kind of file.
    if (::lstat(m_path, &st) == 0 && S_ISSOCK(st.st_mode))
        ::unlink(m_path);
    m_sock.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, m_path, std::strlen(m_path) + 1);
    if (!m_sock.valid() ||
        ::bind(m_sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        std::snprintf(why, why_size, "%s: %s", m_path, std::strerror(errno));
        m_sock.reset();
        m_log.reset();
        m_path[0] = '\0';
        return -1;
    }
    if (::lstat(m_path, &st) == 0) {
        m_dev = st.st_dev;
        m_ino = st.st_ino;
    }
    return 0;
}

std::size_t syslog_sink_poll_set(pollfd* out) {
    if (!m_sock.valid())
        return 0;
    out[0] = {m_sock.get(), POLLIN, 0};
    return 1;
}

void syslog_sink_pump(const pollfd* fds, std::size_t count) {
    if (count == 0 || (fds[0].revents & POLLIN) == 0 || !m_sock.valid())
        return;
    // The extra byte holds the appended newline when a datagram fills kDatagramMax.
    char buf[kDatagramMax + 1];
    for (int i = 0; i < kPerPump; ++i) {
        const ssize_t n = ::recv(m_sock.get(), buf, kDatagramMax, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        // Any error other than EINTR ends the drain, including EAGAIN when the queue is empty.
        if (n < 0)
            return;
        // One line per datagram: its own line ends dropped, any inside made blanks.
        std::size_t len = static_cast<std::size_t>(n);
        // For example, a 5-byte "msg\n\0" trims to 3 bytes and is written as 4 bytes, "msg\n".
        while (len > 0 && (buf[len - 1] == '\n' || buf[len - 1] == '\r' || buf[len - 1] == '\0'))
            --len;
        for (std::size_t k = 0; k < len; ++k)
            if (buf[k] == '\n' || buf[k] == '\r' || buf[k] == '\0')
                buf[k] = ' ';
        buf[len++] = '\n';
        (void)platform::write_all(m_log.get(), buf, len);
    }
}

void syslog_sink_close() {
    // What the unit sent last (its stop) still goes into the file.
    if (m_sock.valid()) {
        // revents is preset so each pump reads unconditionally. Each pump stops at its first
        // error, so at most 16×64 datagrams are taken.
        const pollfd ready{m_sock.get(), POLLIN, POLLIN};
        for (int i = 0; i < 16; ++i)
            syslog_sink_pump(&ready, 1);
    }
    if (m_path[0] != '\0') {
        struct stat st {};
        if (::lstat(m_path, &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == m_dev &&
            st.st_ino == m_ino)
            ::unlink(m_path);
    }
    m_path[0] = '\0';
    m_sock.reset();
    m_log.reset();
}

} // namespace txsim
