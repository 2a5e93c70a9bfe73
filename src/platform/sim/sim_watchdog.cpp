// Sim backend of the watchdog seam: packets to the launcher (sim_watchdog.h),
// and the hang points of board.sock's `hang` verb.
#include "platform/watchdog.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/liveness.h"
#include "platform/hang.h"
#include "platform/sim/devices/board_sock.h"
#include "platform/sim/sim_watchdog.h"

namespace platform {
namespace {

std::atomic<int> g_fd{-1};

// The number in an environment variable, or -1.
long env_number(const char* name) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0')
        return -1;
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    return errno == 0 && *end == '\0' && v >= 0 ? v : -1;
}

int send_packet(int fd, char what) {
    for (;;) {
        if (::send(fd, &what, 1, MSG_DONTWAIT | MSG_NOSIGNAL) == 1)
            return 0;
        if (errno != EINTR)
            return -errno;
    }
}

} // namespace

int watchdog_start(unsigned, unsigned* actual_s) {
    if (g_fd.load() >= 0)
        return -EBUSY;
    const long fd = env_number(sim::kWatchdogFdEnv);
    // Only the launcher's socket counts: a descriptor of another kind under
    // that number is no watchdog.
    int type = 0;
    socklen_t len = sizeof type;
    if (fd < 3 || fd > 1024 ||
        ::getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_TYPE, &type, &len) != 0 ||
        type != SOCK_SEQPACKET)
        return -ENOENT;
    // Not for the programs the daemon starts (the codec process).
    (void)::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    const int rc = send_packet(static_cast<int>(fd), sim::kWatchdogOpen);
    if (rc != 0)
        return rc;
    const long timeout = env_number(sim::kWatchdogTimeoutEnv);
    if (actual_s != nullptr)
        *actual_s = timeout > 0 ? static_cast<unsigned>(timeout) : 0;
    g_fd.store(static_cast<int>(fd));
    return 0;
}

int watchdog_kick() {
    const int fd = g_fd.load();
    return fd < 0 ? -EBADF : send_packet(fd, sim::kWatchdogKick);
}

void watchdog_stop() {
    const int fd = g_fd.exchange(-1);
    if (fd < 0)
        return;
    (void)send_packet(fd, sim::kWatchdogMagic);
    ::close(fd);
}

WatchdogCause watchdog_reset_cause() {
    const char* cause = std::getenv(sim::kResetCauseEnv);
    if (cause == nullptr)
        return WatchdogCause::Unknown;
    return std::strcmp(cause, sim::kResetCauseWatchdog) == 0 ? WatchdogCause::Watchdog
                                                             : WatchdogCause::PowerOn;
}

// ---- hang points ------------------------------------------------------------

namespace {
std::atomic<std::uint32_t> g_hung{0}; // one bit per liveness slot
} // namespace

void hang_point(unsigned slot) {
    if ((g_hung.load(std::memory_order_relaxed) >> slot & 1u) == 0)
        return;
    // For good: only signals end a pause, and none ends this loop; SIGKILL
    // (a power cut, the launcher stopping the unit) still ends the process.
    for (;;)
        ::pause();
}

} // namespace platform

namespace sim {

void hang_set(unsigned slot) {
    if (slot < 32)
        platform::g_hung.fetch_or(1u << slot);
}

void hang_verb(int argc, const char* const* argv, char* out, std::size_t size) {
    LiveThread t{};
    if (argc == 2 && bLiveThreadByName(argv[1], &t)) {
        hang_set(static_cast<unsigned>(t));
        board_ok(out, size);
        return;
    }
    char usage[160] = "usage: hang";
    for (unsigned i = 0; i < kLiveThreadCount; ++i) {
        const std::size_t used = std::strlen(usage);
        std::snprintf(usage + used, sizeof usage - used, "%s%s", i == 0 ? " " : "|",
                      rLiveThreadInfo(static_cast<LiveThread>(i)).name);
    }
    board_error(out, size, usage);
}

} // namespace sim
