// Virtual unit's serial ports: the board's device path under the sandbox's
// root/, where the launcher links the slave side of a pseudo-terminal. Nothing
// but a pseudo-terminal is ever opened, so no host serial device is reached.
#include "platform/sim/sim_serial.h"
#include "platform/serial.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "platform/fd.h"
#include "platform/paths.h"

namespace {

// Linux numbers the slave sides of UNIX 98 pseudo-terminals with these majors.
constexpr unsigned kPtySlaveMajorFirst = 136;
constexpr unsigned kPtySlaveMajorLast = 143;

std::atomic<std::size_t> g_write_limit{0};
std::atomic<sim::SerialWriteHook> g_write_hook{nullptr};

bool is_pty_slave(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode))
        return false;
    const unsigned maj = major(st.st_rdev);
    return maj >= kPtySlaveMajorFirst && maj <= kPtySlaveMajorLast;
}

} // namespace

namespace sim {

void serial_set_write_limit(std::size_t max) {
    g_write_limit.store(max);
}

void serial_set_write_hook(SerialWriteHook hook) {
    g_write_hook.store(hook);
}

} // namespace sim

namespace platform {

int serial_open(const char* path, int flags) {
    char where[kPathMax];
    if (path_resolve(path, where, sizeof where) == nullptr) {
        errno = ENAMETOOLONG;
        return -1;
    }
    // Opened without blocking first: a FIFO or a slave whose master is gone
    // must not hold the caller.
    Fd port(::open(where, (flags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)));
    if (!port.valid())
        return -1;
    if (!is_pty_slave(port.get())) {
        errno = ENOTTY;
        return -1;
    }
    if ((flags & O_NONBLOCK) == 0 && ::fcntl(port.get(), F_SETFL, flags & ~O_ACCMODE) != 0)
        return -1;
    return port.release();
}

ssize_t serial_write(int fd, const void* data, std::size_t len) {
    const std::size_t limit = g_write_limit.load();
    if (limit != 0 && len > limit)
        len = limit;
    const ssize_t n = ::write(fd, data, len);
    if (sim::SerialWriteHook hook = g_write_hook.load(); hook != nullptr && n > 0)
        hook(fd, static_cast<std::size_t>(n));
    return n;
}

} // namespace platform
