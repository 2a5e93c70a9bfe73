#pragma once
// The unit's camera serial line: a pseudo-terminal whose slave side is the
// unit's port DIR/root/dev/ttyO1 and whose master is the camera's end. The
// launcher makes it before the daemon starts and holds the master for the
// whole run, so the port is there at every power-on.
//
// With the camera emulator the master is handed to it. Without (--no-camera),
// a second pseudo-terminal stands for the camera's connector: its slave is
// linked as DIR/camera.tty for any program to open (a camera-control tool, a
// test, a terminal program), and the launcher copies bytes both ways between
// the two masters.
#include <cstddef>
#include <poll.h>

namespace txsim {

// Makes the line (and with relay, the connector and DIR/camera.tty; without,
// a camera.tty link left by an earlier run is removed). 0, or -1 with the
// reason in why.
int serial_line_create(const char* dir, bool relay, char* why, std::size_t why_size);

// The master of the unit's line, to hand to the camera emulator (-1: none).
int serial_line_master();

// The relay's part of the launcher's wait: fills up to kSerialPollMax entries
// from out and returns how many; *timeout_ms is lowered while an end is closed
// (it is looked at again now and then).
constexpr std::size_t kSerialPollMax = 2;
std::size_t serial_line_poll_set(pollfd* out, int* timeout_ms);

// Moves what the wait found (the entries filled by serial_line_poll_set).
void serial_line_pump(const pollfd* fds, std::size_t count);

} // namespace txsim
