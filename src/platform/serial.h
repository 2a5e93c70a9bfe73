#pragma once
// The serial seam: the SoC's UARTs are terminal devices "/dev/ttyO0" to
// "/dev/ttyO2". On the board the path is opened as it stands; in the virtual
// unit it is the same path under the sandbox's root/, the slave side of a
// pseudo-terminal whose other end is the camera. The termios calls on the
// descriptor are the same in both builds.
#include <cstddef>
#include <sys/types.h>
#include <termios.h>

namespace platform {

constexpr int kSerialPortCount = 3;
constexpr const char* kSerialDevices[kSerialPortCount] = {"/dev/ttyO0", "/dev/ttyO1", "/dev/ttyO2"};

// Opens the device with the given open() flags. The open itself never waits
// (whatever the modem lines say) and never makes the device the controlling
// terminal; the descriptor is non-blocking only when flags ask for it. A
// descriptor, or -1 with errno set. The virtual unit opens only
// pseudo-terminals.
int serial_open(const char* path, int flags);

// Applies the attributes at once (TCSANOW). 0, or -1 with errno set.
// Pseudo-terminals keep the speed and the stop bits but always report 8 data
// bits without parity; the virtual unit therefore also records the line the
// port was given beside its device, as "<device>.line" with one line
// "BAUD DPS" (for instance "57600 7E2"), for the camera's end to read.
int serial_apply(int fd, const termios& tio);

// One write() on the port: what it returns (a count below len is a short write).
ssize_t serial_write(int fd, const void* data, std::size_t len);

} // namespace platform
