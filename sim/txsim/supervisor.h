#pragma once
// The launcher's supervision: the daemon (restarted on a power cycle), the
// command run inside the unit, the lab's programs, the console capture, and
// stopping all of them.
#include <sys/types.h>

#include "options.h"
#include "unit_dir.h"
#include "unit_net.h"

namespace txsim {

// Signals the launcher takes through its signal descriptor. Block them with
// supervisor_block_signals() first thing, before any child exists.
int supervisor_block_signals();

// Runs the unit in the namespaces made by unit_net_create: starts the daemon
// (and the command, once the daemon's pid is written), restarts the daemon on
// each power cycle, and stops everything when the command ends, on SIGINT,
// SIGTERM or SIGHUP, or (without a command) when the daemon ends otherwise.
// Returns the launcher's exit status: the command's; without a command 0 after
// a signal or the daemon's status; 125 when the unit could not be started.
// daemon_cwd: the daemon's working directory when it is not DIR (the flash of
// --flash-size); nullptr: DIR.
int supervisor_run(const Options& opts, const Programs& progs, const char* dir,
                   const UnitNamespaces& ns, const char* daemon_cwd = nullptr);

// Starts a program in the lab's network namespace (the emulators of the Wi-Fi
// module and of the peer unit): its own process group, cwd DIR, TXSIM_DIR set,
// output into console.log with the daemon's. It is stopped with the unit.
// pass_fd (when not -1) is handed to it as descriptor 3. Returns its pid, or
// -1 with errno set.
pid_t supervisor_start_lab(char* const* argv, const char* name, int pass_fd = -1);

} // namespace txsim
