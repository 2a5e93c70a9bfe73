#pragma once
// The launcher's own control socket, DIR/txsim.sock: the unit's power switch.
// One request line, one JSON answer line, like the emulators' sockets. This
// module only carries the lines; the supervisor answers them.
#include <cstddef>
#include <poll.h>
#include <sys/un.h>

namespace txsim {

constexpr std::size_t kControlClients = 8;
constexpr std::size_t kControlLineMax = 128;   // longest request, line end excluded
constexpr std::size_t kControlAnswerMax = 512; // longest answer, line end excluded
constexpr std::size_t kControlFds = 1 + kControlClients;

// Answers one request line (no line end) into out (size bytes, terminated).
using ControlHandler = void (*)(const char* line, char* out, std::size_t size);

// Listens on DIR/txsim.sock (an old socket file there is replaced).
// 0, or -1 with the reason in why.
int control_open(const char* dir, char* why, std::size_t why_size);

// Stops listening, drops the clients and removes the socket file.
void control_close();

// The poll set of the socket (base/ctl_server.h, which carries the client
// rules): at most kControlFds entries; the number used. Shortens *timeout_ms
// (-1: none) to when the rules next change something.
std::size_t control_fill(pollfd* fds, std::size_t room, int* timeout_ms);

// After a poll over what control_fill gave: sends waiting answers, takes new
// clients, reads what the clients sent and answers each whole request line
// through handle.
void control_serve(const pollfd* fds, std::size_t n, ControlHandler handle);

} // namespace txsim
