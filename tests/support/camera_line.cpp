/*
 * Gives a test the camera's end of the unit's serial line: a raw 115200-baud pseudo-terminal whose
 * master the test reads and writes, with its slave linked where the unit opens its port. Check
 * ok() after construction, because send, receive, quiet_for and settings all work on the master
 * descriptor. hang_up drops that descriptor.
 */
#include "support/camera_line.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace txtest {

CameraLine::CameraLine(const std::string& sandbox_dir) {
    master_.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    // Any failing step leaves master_ empty, so ok() reports false.
    if (!master_.valid() || ::grantpt(master_.get()) != 0 || ::unlockpt(master_.get()) != 0) {
        master_.reset();
        return;
    }
    char name[128];
    if (::ptsname_r(master_.get(), name, sizeof name) != 0) {
        master_.reset();
        return;
    }
    slave_ = name;
    termios tio{};
    if (::tcgetattr(master_.get(), &tio) == 0) {
        ::cfmakeraw(&tio);
        ::cfsetispeed(&tio, B115200);
        ::cfsetospeed(&tio, B115200);
        (void)::tcsetattr(master_.get(), TCSANOW, &tio);
    }
    // Any older link is removed first, because symlink refuses an existing name. A failed link
    // also leaves ok() false.
    if (!sandbox_dir.empty()) {
        const std::string link = sandbox_dir + "/root/dev/ttyO1";
        ::unlink(link.c_str());
        if (::symlink(slave_.c_str(), link.c_str()) != 0)
            master_.reset();
    }
}

bool CameraLine::send(const std::vector<std::uint8_t>& bytes) {
    std::size_t done = 0;
    // Short writes resume at done. EINTR and EAGAIN are retried, with at most 1000 rounds in all.
    for (int rounds = 0; done < bytes.size() && rounds < 1000; ++rounds) {
        const ssize_t n = ::write(master_.get(), bytes.data() + done, bytes.size() - done);
        if (n > 0)
            done += static_cast<std::size_t>(n);
        else if (n < 0 && errno != EINTR && errno != EAGAIN)
            return false;
    }
    return done == bytes.size();
}

std::vector<std::uint8_t> CameraLine::receive(std::size_t n, int timeout_ms) {
    std::vector<std::uint8_t> out;
    // The host's clock: tests may hold the unit's clock still.
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (out.size() < n) {
        const Clock::time_point now = Clock::now();
        if (now >= deadline)
            break;
        pollfd p{master_.get(), POLLIN, 0};
        // The +1 rounds the truncated milliseconds up, so poll does not wake just before the
        // deadline and spin.
        const int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1);
        if (::poll(&p, 1, left) <= 0)
            continue; // the deadline ends the loop
        std::uint8_t buf[512];
        // Reads at most the bytes still wanted, so out never grows past n.
        const ssize_t got =
            ::read(master_.get(), buf, sizeof buf < n - out.size() ? sizeof buf : n - out.size());
        if (got <= 0)
            break;
        out.insert(out.end(), buf, buf + got);
    }
    return out;
}

bool CameraLine::quiet_for(int ms) {
    pollfd p{master_.get(), POLLIN, 0};
    return ::poll(&p, 1, ms) == 0;
}

termios CameraLine::settings() const {
    termios tio{};
    (void)::tcgetattr(master_.get(), &tio);
    return tio;
}

} // namespace txtest
