/*
 * Opens the client end of a Unix stream socket for tests and returns an empty Fd when connect
 * fails, so callers check valid() rather than errno.
 */
#include "support/unix_client.h"

#include <cstdio>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>

namespace txtest {

platform::Fd unix_connect(const std::string& path, int recv_timeout_s, bool nonblocking) {
    platform::Fd fd(
        ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // snprintf cuts a path longer than sun_path and still ends it with NUL.
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        fd.reset();
        return fd;
    }
    if (recv_timeout_s > 0) {
        timeval tv{recv_timeout_s, 0};
        ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    return fd;
}

} // namespace txtest
