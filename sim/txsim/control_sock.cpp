#include "control_sock.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>

#include "platform/fd.h"
#include "platform/fd_io.h"

namespace txsim {
namespace {

struct Client {
    platform::Fd fd;
    std::array<char, kControlLineMax + 1> buf{};
    std::size_t used = 0;
};

platform::Fd m_listen;
std::array<Client, kControlClients> m_clients;
char m_path[sizeof(sockaddr_un::sun_path)] = "";

bool answer(Client& c, const char* line, ControlHandler handle) {
    char out[kControlAnswerMax + 2];
    out[0] = '\0';
    handle(line, out, kControlAnswerMax + 1);
    std::size_t len = std::strlen(out);
    out[len++] = '\n';
    return platform::send_all(c.fd.get(), out, len);
}

// Reads once from the client and answers its whole lines; false when it goes.
bool serve(Client& c, ControlHandler handle) {
    ssize_t n = ::recv(c.fd.get(), c.buf.data() + c.used, kControlLineMax - c.used, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
        return true;
    if (n <= 0)
        return false;
    c.used += static_cast<std::size_t>(n);
    for (std::size_t lines = 0; lines < kControlLineMax; ++lines) {
        char* nl = static_cast<char*>(std::memchr(c.buf.data(), '\n', c.used));
        if (nl == nullptr)
            break;
        *nl = '\0';
        if (nl > c.buf.data() && nl[-1] == '\r')
            nl[-1] = '\0';
        if (!answer(c, c.buf.data(), handle))
            return false;
        std::size_t rest = c.used - static_cast<std::size_t>(nl + 1 - c.buf.data());
        std::memmove(c.buf.data(), nl + 1, rest);
        c.used = rest;
    }
    if (c.used == kControlLineMax) { // longer than any request
        static constexpr char kTooLong[] = "{\"ok\":false,\"error\":\"request too long\"}\n";
        (void)platform::send_all(c.fd.get(), kTooLong, sizeof kTooLong - 1);
        return false;
    }
    return true;
}

} // namespace

int control_open(const char* dir, char* why, std::size_t why_size) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    int len = std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s/txsim.sock", dir);
    if (len < 0 || static_cast<std::size_t>(len) >= sizeof addr.sun_path) {
        std::snprintf(why, why_size, "%s/txsim.sock: path too long for a socket", dir);
        return -1;
    }
    platform::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    ::unlink(addr.sun_path);
    if (!fd.valid() || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd.get(), static_cast<int>(kControlClients)) != 0) {
        std::snprintf(why, why_size, "cannot listen on %s: %s", addr.sun_path,
                      std::strerror(errno));
        return -1;
    }
    std::memcpy(m_path, addr.sun_path, sizeof m_path);
    m_listen = std::move(fd);
    return 0;
}

void control_close() {
    for (Client& c : m_clients)
        c.fd.reset();
    if (m_listen.valid()) {
        m_listen.reset();
        ::unlink(m_path);
    }
}

std::size_t control_fill(pollfd* fds, std::size_t room) {
    std::size_t n = 0;
    if (!m_listen.valid() || room == 0)
        return 0;
    fds[n++] = {m_listen.get(), POLLIN, 0};
    for (const Client& c : m_clients) {
        if (c.fd.valid() && n < room)
            fds[n++] = {c.fd.get(), POLLIN, 0};
    }
    return n;
}

void control_serve(const pollfd* fds, std::size_t n, ControlHandler handle) {
    for (std::size_t i = 0; i < n; ++i) {
        if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0)
            continue;
        if (fds[i].fd == m_listen.get()) {
            platform::Fd fd(::accept4(m_listen.get(), nullptr, nullptr, SOCK_CLOEXEC));
            for (Client& c : m_clients) {
                if (fd.valid() && !c.fd.valid()) {
                    c.fd = std::move(fd);
                    c.used = 0;
                }
            }
            continue; // a client beyond the last slot is closed
        }
        for (Client& c : m_clients) {
            if (c.fd.valid() && c.fd.get() == fds[i].fd && !serve(c, handle))
                c.fd.reset();
        }
    }
}

} // namespace txsim
