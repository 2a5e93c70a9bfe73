/*
 * Carries the launcher's control socket on a fixed-size base::CtlStorage and passes each whole
 * request line to the handler given to control_serve. control_open must succeed before
 * control_fill and control_serve are used. The handler is kept in file-level state so the adapter
 * answer, which the server calls back, can reach it. Every answer is written into one shared
 * buffer.
 */
#include "control_sock.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/ctl_server.h"

namespace txsim {
namespace {

// A few whole answers beyond what the socket buffer holds.
constexpr std::size_t kBacklog = 4 * (kControlAnswerMax + 1);

base::CtlStorage<kControlClients, kControlLineMax, kBacklog> m_ctl;
char m_answer[kControlAnswerMax + 1];
ControlHandler m_handle = nullptr;

// Clears the shared buffer first, so a handler that writes nothing gives an empty answer. The
// length comes from strlen, so the handler must leave out terminated.
base::CtlAnswer answer(const char* line, std::size_t, void*) {
    m_answer[0] = '\0';
    m_handle(line, m_answer, sizeof m_answer);
    return {m_answer, std::strlen(m_answer)};
}

} // namespace

int control_open(const char* dir, char* why, std::size_t why_size) {
    // The buffer is sized to sun_path, so the check below rejects any DIR whose socket path would
    // not fit in a socket address; a len equal to sizeof path means snprintf cut it.
    char path[sizeof(sockaddr_un::sun_path)];
    const int len = std::snprintf(path, sizeof path, "%s/txsim.sock", dir);
    if (len < 0 || static_cast<std::size_t>(len) >= sizeof path) {
        std::snprintf(why, why_size, "%s/txsim.sock: path too long for a socket", dir);
        return -1;
    }
    if (base::ctl_open(m_ctl.server, path) != 0) {
        std::snprintf(why, why_size, "cannot listen on %s: %s", path, std::strerror(errno));
        return -1;
    }
    return 0;
}

void control_close() {
    base::ctl_close(m_ctl.server);
}

std::size_t control_fill(pollfd* fds, std::size_t room, int* timeout_ms) {
    return base::ctl_fill(m_ctl.server, fds, room, timeout_ms);
}

void control_serve(const pollfd* fds, std::size_t n, ControlHandler handle) {
    m_handle = handle;
    base::ctl_serve(m_ctl.server, fds, n, answer, nullptr);
}

} // namespace txsim
