#pragma once
// The virtual unit's shell: how recorded command lines are emulated.
#include <cstddef>

namespace sim {

// One command line split at blanks. A trailing "&" sets background and is not
// part of argv.
struct ShellArgs {
    static constexpr int kMaxArgs = 16;
    int argc = 0;
    const char* argv[kMaxArgs + 1] = {};
    bool background = false;
};

// An emulation returns the status as system() would give it.
using ShellEmulation = int (*)(const ShellArgs&);

// Status system() gives for a command that exited with code.
constexpr int shell_status(int code) {
    return (code & 0xff) << 8;
}

// What an emulated `reboot` does. The daemon ends with kRebootExitStatus; tests
// install a hook instead (nullptr restores the default).
using RebootHook = void (*)();
void shell_set_reboot_hook(RebootHook hook);

// Emulations of the board's commands (sim_shell_*.cpp).
int shell_sync(const ShellArgs& a);
int shell_touch(const ShellArgs& a);
int shell_reboot(const ShellArgs& a);
int shell_codec_launch(const ShellArgs& a);

} // namespace sim
