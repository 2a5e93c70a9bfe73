#pragma once
// The virtual unit's sandbox directory (its flash: "sysconfig" and the other
// files survive power cycles and runs) and the programs the launcher starts.
#include <climits>
#include <cstddef>
#include <sys/types.h>

#include "options.h"

namespace txsim {

// Longest sandbox path, terminator included. The unit's own paths live below it
// (DIR/root/opt/dvr_rdk/..., DIR/bin/...) and must fit the daemon's buffers.
constexpr std::size_t kDirMax = 160;

struct Programs {
    char self_dir[PATH_MAX]; // directory of the running launcher
    char daemon[PATH_MAX];   // the sim build of the control process
    char web[PATH_MAX];      // the web console program; empty: none
};

// Finds the launcher's directory and the daemon: $TXSIM_DAEMON when set, else
// <build>/src/txctrl beside <build>/sim/txsim/txsim, else txctrl next to the
// launcher. All paths absolute. 0, or -1 with the reason in why.
int programs_find(Programs& progs, char* why, std::size_t why_size);

// Finds the unit's web console program: $TXSIM_WEB when set, else
// <build>/tools/txweb/txweb of the daemon's or the launcher's build tree, else
// txweb next to the launcher. 0 with the absolute path in out, or -1 with the
// reason in why (the unit then runs without it).
int web_program_find(const Programs& progs, char* out, std::size_t size, char* why,
                     std::size_t why_size);

// Creates the sandbox: `requested` (with its parents) when given, else a new
// directory under $TMPDIR or /tmp; then the board's directories under root/
// and bin/. Existing files are kept. The absolute path goes to dir.
// 0, or -1 with the reason in why.
int unit_dir_prepare(const char* requested, char (&dir)[kDirMax], char* why, std::size_t why_size);

// DIR/daemon.pid: the daemon's pid and a newline, replaced whole. 0 or -1.
int unit_dir_write_pid(const char* dir, pid_t pid);

// Adds one to the number in DIR/reboots (missing or unreadable counts as 0).
// Returns the new count, or -1 when the file cannot be written.
long unit_dir_count_reboot(const char* dir);

// Installs the emulator programs the unit itself starts (the codec process,
// launched by the daemon from DIR/bin) as links to the built programs. An
// emulator is installed when its switch is on and its program was built, and
// a link of an earlier run is removed when its switch is off. Returns the number
// of programs installed.
int emulators_install(const Emulators& wanted, const char* self_dir, const char* dir);

// Finds a built sim program: <self_dir>/<name>, else <self_dir>/../<name>/<name>
// (the build tree's sim/<name>/ folders). 0 with the absolute path in out, or -1.
int program_find(const char* self_dir, const char* name, char* out, std::size_t size);

} // namespace txsim
