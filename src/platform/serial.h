#pragma once
// The serial seam: the SoC's UARTs are terminal devices "/dev/ttyO0" to
// "/dev/ttyO2". On the board the path is opened as it stands; in the virtual
// unit it is the same path under the sandbox's root/, the slave side of a
// pseudo-terminal whose other end is the camera. The termios calls on the
// descriptor are the same in both builds.
#include <cstddef>
#include <sys/types.h>

namespace platform {

constexpr int kSerialPortCount = 3;
constexpr const char* kSerialDevices[kSerialPortCount] = {"/dev/ttyO0", "/dev/ttyO1", "/dev/ttyO2"};

// Opens the device with the given open() flags. A descriptor, or -1 with errno
// set. The virtual unit opens only pseudo-terminals.
int serial_open(const char* path, int flags);

// One write() on the port: what it returns (a count below len is a short write).
ssize_t serial_write(int fd, const void* data, std::size_t len);

} // namespace platform
