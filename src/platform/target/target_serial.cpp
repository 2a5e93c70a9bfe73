// Board backend of the serial seam: the UART devices as they stand.
#include "platform/serial.h"

#include <fcntl.h>
#include <unistd.h>

namespace platform {

int serial_open(const char* path, int flags) {
    return ::open(path, flags | O_CLOEXEC);
}

int serial_apply(int fd, const termios& tio) {
    return ::tcsetattr(fd, TCSANOW, &tio);
}

ssize_t serial_write(int fd, const void* data, std::size_t len) {
    return ::write(fd, data, len);
}

} // namespace platform
