// Board backend of the serial seam: the UART devices as they stand.
#include "platform/serial.h"

#include <fcntl.h>
#include <unistd.h>

#include "platform/fd.h"

namespace platform {

int serial_open(const char* path, int flags) {
    // Always opened without blocking and never as the controlling terminal: a
    // line whose modem-control state is not ready (no carrier while CLOCAL is
    // off) would hold a blocking open for good, and a controlling terminal's
    // hang-up would signal the daemon. A caller that wants blocking calls gets
    // them once the device is open.
    Fd port(::open(path, flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!port.valid())
        return -1;
    if ((flags & O_NONBLOCK) == 0) {
        const int now = ::fcntl(port.get(), F_GETFL);
        if (now < 0 || ::fcntl(port.get(), F_SETFL, now & ~O_NONBLOCK) != 0)
            return -1;
    }
    return port.release();
}

int serial_apply(int fd, const termios& tio) {
    return ::tcsetattr(fd, TCSANOW, &tio);
}

ssize_t serial_write(int fd, const void* data, std::size_t len) {
    return ::write(fd, data, len);
}

} // namespace platform
