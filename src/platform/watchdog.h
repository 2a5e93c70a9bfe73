#pragma once
// The watchdog: a timer outside the process that resets the unit when it is
// not kicked in time. On the board "/dev/watchdog" (timeout set with
// WDIOC_SETTIMEOUT, kicks with WDIOC_KEEPALIVE, the magic close 'V' on an
// orderly stop, the reset cause from WDIOC_GETBOOTSTATUS); in the virtual unit
// the launcher, told through a descriptor it hands to the daemon, power-cycles
// the unit when the kicks stop.
//
// Only the supervision loop kicks (core/watchdog_guard.h decides when); start
// and stop run on the main thread.
namespace platform {

enum class WatchdogCause {
    PowerOn,  // no watchdog reset known: a power-on, a reboot, a power cut
    Watchdog, // the watchdog reset the unit
    Unknown,  // no device, or it cannot tell
};

// Opens the watchdog and sets its timeout to about seconds; from then on it
// must be kicked. 0, with the timeout in force in *actual_s (may differ from
// the one asked for); or -errno when there is none (-ENOENT: no device), in
// which case the unit runs without one.
int watchdog_start(unsigned seconds, unsigned* actual_s);

// Kicks the watchdog. 0, or -errno (never blocks).
int watchdog_kick();

// Orderly stop: the magic close, after which no reset follows. Nothing when
// the watchdog was not started.
void watchdog_stop();

// Why this run started, as far as the watchdog knows (valid once
// watchdog_start has been called, whatever it returned).
WatchdogCause watchdog_reset_cause();

} // namespace platform
