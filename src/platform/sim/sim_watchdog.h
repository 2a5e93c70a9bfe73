#pragma once
// The virtual unit's watchdog line between the launcher and the daemon. The
// launcher hands the daemon one end of a sequenced-packet socket pair as the
// descriptor named in TXSIM_WATCHDOG_FD, with the timeout in force in
// TXSIM_WATCHDOG_TIMEOUT (seconds), and names in TXSIM_RESET_CAUSE why this
// start came ("watchdog" after a watchdog reset, else "power"). The daemon
// sends one packet per event: kWatchdogOpen (the timer runs from now),
// kWatchdogKick, kWatchdogMagic (the close that follows stops the timer). A
// close without the magic packet, as when the daemon dies, leaves the timer
// running, as the board's device does.
#include <cstddef>

namespace sim {

constexpr const char* kWatchdogFdEnv = "TXSIM_WATCHDOG_FD";
constexpr const char* kWatchdogTimeoutEnv = "TXSIM_WATCHDOG_TIMEOUT";
constexpr const char* kResetCauseEnv = "TXSIM_RESET_CAUSE";
constexpr const char* kResetCauseWatchdog = "watchdog";
constexpr const char* kResetCausePower = "power";

constexpr char kWatchdogOpen = 'O';
constexpr char kWatchdogKick = 'K';
constexpr char kWatchdogMagic = 'V';

// board.sock's `hang NAME`: the thread of that liveness slot stops at its next
// hang point for good.
void hang_set(unsigned slot);
void hang_verb(int argc, const char* const* argv, char* out, std::size_t size);

} // namespace sim
