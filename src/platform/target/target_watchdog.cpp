// Board backend of the watchdog seam: the kernel's watchdog device.
#include "platform/watchdog.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <linux/watchdog.h>
#include <sys/ioctl.h>
#include <unistd.h>

// The device; the backend's test on the PC builds it against a stand-in file.
#ifndef TX_WATCHDOG_DEVICE
#define TX_WATCHDOG_DEVICE "/dev/watchdog"
#endif

namespace platform {
namespace {

std::atomic<int> g_fd{-1};
std::atomic<WatchdogCause> g_cause{WatchdogCause::Unknown};

} // namespace

int watchdog_start(unsigned seconds, unsigned* actual_s) {
    if (g_fd.load() >= 0)
        return -EBUSY;
    // Opening starts the timer (or it runs already, from the boot loader).
    const int fd = ::open(TX_WATCHDOG_DEVICE, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        g_cause.store(WatchdogCause::Unknown);
        return -err;
    }
    // Something else at that path (a test rig's /dev/null) is no watchdog.
    // Should a real one not answer, the magic close still stops it.
    watchdog_info info{};
    if (::ioctl(fd, WDIOC_GETSUPPORT, &info) != 0) {
        const int err = errno;
        (void)!::write(fd, "V", 1);
        ::close(fd);
        g_cause.store(WatchdogCause::Unknown);
        return -err;
    }
    int status = 0;
    if (::ioctl(fd, WDIOC_GETBOOTSTATUS, &status) == 0)
        g_cause.store((status & WDIOF_CARDRESET) != 0 ? WatchdogCause::Watchdog
                                                      : WatchdogCause::PowerOn);
    else
        g_cause.store(WatchdogCause::Unknown);
    // A driver that cannot set the timeout keeps its own: the one in force is
    // read back either way.
    int timeout = static_cast<int>(seconds);
    (void)::ioctl(fd, WDIOC_SETTIMEOUT, &timeout);
    int in_force = 0;
    if (::ioctl(fd, WDIOC_GETTIMEOUT, &in_force) != 0 || in_force <= 0)
        in_force = timeout > 0 ? timeout : 0;
    if (actual_s != nullptr)
        *actual_s = static_cast<unsigned>(in_force);
    (void)::ioctl(fd, WDIOC_KEEPALIVE, 0);
    g_fd.store(fd);
    return 0;
}

int watchdog_kick() {
    const int fd = g_fd.load();
    if (fd < 0)
        return -EBADF;
    if (::ioctl(fd, WDIOC_KEEPALIVE, 0) == 0)
        return 0;
    // A driver without the request takes any write as a kick.
    if (::write(fd, "k", 1) == 1)
        return 0;
    return -errno;
}

void watchdog_stop() {
    const int fd = g_fd.exchange(-1);
    if (fd < 0)
        return;
    // The magic character, then the close: the driver stops the timer.
    while (::write(fd, "V", 1) < 0 && errno == EINTR) {
    }
    ::close(fd);
}

WatchdogCause watchdog_reset_cause() {
    return g_cause.load();
}

} // namespace platform
