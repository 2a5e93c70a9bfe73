#pragma once
// The launcher's side of the unit's watchdog (platform/sim/sim_watchdog.h): a
// sequenced-packet line to each daemon it starts, and the timer that the
// daemon's kicks hold off. When the timer runs out the launcher power-cycles
// the unit and tells the next daemon that a watchdog reset started it.
#include <cstdint>
#include <poll.h>

namespace txsim {

// The timeout (seconds, 0: no watchdog) for this run.
void watchdog_configure(unsigned timeout_s);
unsigned watchdog_timeout_s();

// A new line for the next daemon: closes the old one (its timer stops, as a
// power cut stops the board's) and returns the daemon's end, to be handed to it
// as descriptor 3 and closed by the caller after the start; -1 without a
// watchdog or when no line could be made.
int watchdog_line_new();

// The daemon's line for the launcher's poll: false when there is none.
bool watchdog_poll_entry(pollfd* entry);
// After the poll: reads the daemon's packets and notes a close.
void watchdog_line_pump(short revents, std::uint64_t now_ms);

// Milliseconds until the timer runs out (0: it has), or -1 while it does not run.
long watchdog_ms_left(std::uint64_t now_ms);

// Stops the timer and drops the line (the power was cut or the daemon ended).
void watchdog_disarm();

// Watchdog resets in this run, and whether the next start is after one.
unsigned long watchdog_resets();
void watchdog_count_reset();
bool watchdog_reset_pending();
void watchdog_reset_taken(); // the next start has been told
bool watchdog_armed();

} // namespace txsim
