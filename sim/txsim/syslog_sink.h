#pragma once
// The unit's system log: the launcher listens on the board's "/dev/log"
// (DIR/root/dev/log, a Unix datagram socket) for the whole run and appends
// every datagram as one line to DIR/syslog.log. Served from the launcher's
// main loop without ever waiting: what arrives while the loop is busy waits in
// the socket's buffer, and a sender meeting a full buffer loses its message
// (the daemon counts it).
#include <cstddef>
#include <poll.h>

namespace txsim {

// Binds DIR/root/dev/log (a socket file left there is replaced) and opens
// DIR/syslog.log for appending. 0, or -1 with the reason in why.
int syslog_sink_open(const char* dir, char* why, std::size_t why_size);

// The sink's part of the launcher's wait: 0 or 1 entries from out.
constexpr std::size_t kSyslogPollMax = 1;
std::size_t syslog_sink_poll_set(pollfd* out);

// Writes what the wait found (a bounded number of datagrams per call).
void syslog_sink_pump(const pollfd* fds, std::size_t count);

// Stops listening and removes the socket file (when still ours).
void syslog_sink_close();

} // namespace txsim
