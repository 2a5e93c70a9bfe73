/*
 * Carries line-based requests over a nonblocking Unix stream socket, one connection kept between
 * calls. request connects lazily, sends the line with its newline and then reads up to a newline,
 * all under one deadline. Bytes read past that newline stay in pending_ and begin the next answer.
 * Any failure closes the socket and sets retry_at_ms_, so requests inside the following kRetryMs
 * fail at once without a connect attempt. present looks only at the file system and never
 * connects.
 */
#include "sock_client.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

namespace txpanel {

// A socket file can exist with nobody listening, so true here does not mean a request will be
// answered.
bool SockClient::present() const {
    struct stat st {};
    return ::stat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

bool SockClient::connect_now() {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path must hold the path and its terminating NUL, so a path that would not fit fails
    // rather than being truncated.
    if (path_.size() >= sizeof addr.sun_path)
        return false;
    std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
    // The socket is nonblocking so that send and recv in request never block. Only poll waits,
    // bounded by the deadline.
    platform::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid() || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return false; // a Unix socket connects at once or not at all
    fd_ = std::move(fd);
    // Bytes left over belong to the old connection and must not start the new one's answer.
    pending_.clear();
    return true;
}

bool SockClient::request(const std::string& line, std::string& answer, int timeout_ms) {
    answer.clear();
    const std::uint64_t start = now_ms();
    if (!fd_.valid()) {
        // Inside the pause the request fails without trying. A failed connect after the pause
        // starts a new one, but calls during a pause do not extend it.
        if (start < retry_at_ms_ || !connect_now()) {
            answering_ = false;
            if (start >= retry_at_ms_)
                retry_at_ms_ = start + kRetryMs;
            return false;
        }
    }
    const std::uint64_t deadline = start + static_cast<std::uint64_t>(timeout_ms);
    const std::string out = line + "\n";
    std::size_t sent = 0;
    // An answer already buffered from the last read completes after the send, without another
    // recv.
    std::string got = pending_;
    pending_.clear();
    bool ok = false;
    // The round cap bounds the loop even if poll keeps returning at once. The deadline normally
    // ends it first.
    for (int rounds = 0; rounds < 1000; ++rounds) {
        const std::uint64_t now = now_ms();
        if (now >= deadline)
            break;
        std::size_t nl = got.find('\n');
        if (sent == out.size() && nl != std::string::npos) {
            answer = got.substr(0, nl);
            pending_ = got.substr(nl + 1);
            ok = true;
            break;
        }
        // The socket waits for writability until the whole line is out and only then for input, so
        // an answer is read only after the request has been sent completely.
        pollfd pf{fd_.get(), static_cast<short>(sent < out.size() ? POLLOUT : POLLIN), 0};
        // A timeout or an interrupted poll goes back to the top, where the deadline check ends the
        // loop.
        if (::poll(&pf, 1, static_cast<int>(deadline - now)) <= 0)
            continue;
        if (sent < out.size()) {
            ssize_t n = ::send(fd_.get(), out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
            if (n < 0 && errno != EAGAIN && errno != EINTR)
                break;
            if (n > 0)
                sent += static_cast<std::size_t>(n);
            continue;
        }
        char buf[4096];
        ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
        // Zero means the server closed the connection; EAGAIN and EINTR just retry.
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
            break;
        if (n > 0)
            got.append(buf, static_cast<std::size_t>(n));
        // More than 1 MiB without a line end is treated as no answer.
        if (got.size() > 1u << 20)
            break;
    }
    answering_ = ok;
    if (!ok) {
        // A late answer must not be taken for the next request's.
        fd_.reset();
        // The pause starts from the end of the attempt, not its start.
        retry_at_ms_ = now_ms() + kRetryMs;
    }
    return ok;
}

} // namespace txpanel
