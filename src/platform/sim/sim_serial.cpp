// Virtual unit's serial ports: the board's device path under the sandbox's
// root/, where the launcher links the slave side of a pseudo-terminal. Nothing
// but a pseudo-terminal is ever opened, so no host serial device is reached.
#include "platform/sim/sim_serial.h"
#include "platform/serial.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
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

// Where each open port's device lives, for the record of its line settings.
std::mutex g_paths_lock;
struct PortPath {
    int fd = -1;
    char path[platform::kPathMax] = {};
};
std::array<PortPath, platform::kSerialPortCount * 2> g_paths{};

// The slot of fd: its own, else a free one, else one whose port was closed,
// else the first.
void remember_path(int fd, const char* path) {
    std::lock_guard<std::mutex> hold(g_paths_lock);
    PortPath* slot = nullptr;
    for (PortPath& p : g_paths) {
        if (p.fd == fd) {
            slot = &p;
            break;
        }
    }
    for (PortPath& p : g_paths) {
        if (slot == nullptr && (p.fd < 0 || ::fcntl(p.fd, F_GETFD) < 0))
            slot = &p;
    }
    if (slot == nullptr)
        slot = &g_paths[0];
    slot->fd = fd;
    std::snprintf(slot->path, sizeof slot->path, "%s", path);
}

unsigned baud_of(speed_t s) {
    struct Speed {
        speed_t code;
        unsigned baud;
    };
    static constexpr Speed kSpeeds[] = {{B9600, 9600},    {B19200, 19200},   {B38400, 38400},
                                        {B57600, 57600},  {B115200, 115200}, {B230400, 230400},
                                        {B460800, 460800}};
    for (const Speed& k : kSpeeds) {
        if (k.code == s)
            return k.baud;
    }
    return 0;
}

// "<device>.line": "BAUD DPS", written whole over the old record.
void record_line(int fd, const termios& tio) {
    char path[platform::kPathMax + 8] = {};
    {
        std::lock_guard<std::mutex> hold(g_paths_lock);
        for (const PortPath& p : g_paths) {
            if (p.fd == fd && p.path[0] != '\0')
                std::snprintf(path, sizeof path, "%s.line", p.path);
        }
    }
    if (path[0] == '\0')
        return;
    const char parity = (tio.c_cflag & PARENB) == 0 ? 'N' : (tio.c_cflag & PARODD) != 0 ? 'O' : 'E';
    char text[48];
    const int n = std::snprintf(text, sizeof text, "%u %c%c%c\n", baud_of(cfgetospeed(&tio)),
                                (tio.c_cflag & CSIZE) == CS7   ? '7'
                                : (tio.c_cflag & CSIZE) == CS6 ? '6'
                                : (tio.c_cflag & CSIZE) == CS5 ? '5'
                                                               : '8',
                                parity, (tio.c_cflag & CSTOPB) != 0 ? '2' : '1');
    char tmp[sizeof path + 8];
    std::snprintf(tmp, sizeof tmp, "%s.new", path);
    platform::Fd out(::open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!out.valid() || n <= 0)
        return;
    if (::write(out.get(), text, static_cast<std::size_t>(n)) == n)
        (void)::rename(tmp, path);
}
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
    // As on the board: opened without blocking and never as the controlling
    // terminal (a FIFO or a slave whose master is gone must not hold the
    // caller either); blocking calls, if asked for, once it is open.
    Fd port(::open(where, (flags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)));
    if (!port.valid())
        return -1;
    if (!is_pty_slave(port.get())) {
        errno = ENOTTY;
        return -1;
    }
    if ((flags & O_NONBLOCK) == 0) {
        const int now = ::fcntl(port.get(), F_GETFL);
        if (now < 0 || ::fcntl(port.get(), F_SETFL, now & ~O_NONBLOCK) != 0)
            return -1;
    }
    remember_path(port.get(), where);
    return port.release();
}

int serial_apply(int fd, const termios& tio) {
    // A pseudo-terminal turns every character size into 8 bits and drops the
    // parity bit; asked for them, tcsetattr() reports a failure whenever that
    // leaves nothing changed (the same 7E2 twice, say), as no UART would. So
    // the pseudo-terminal is given what it can hold, and the record says what
    // the line was given.
    termios pty = tio;
    pty.c_cflag = (pty.c_cflag & ~(CSIZE | PARENB)) | CS8;
    if (::tcsetattr(fd, TCSANOW, &pty) != 0)
        return -1;
    record_line(fd, tio);
    return 0;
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
