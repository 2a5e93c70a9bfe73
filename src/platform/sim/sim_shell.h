#pragma once
// The virtual unit's shell: how recorded command lines are emulated.
#include <cstddef>

#include "platform/shell_lines.h"

namespace sim {

// One command line split at blanks. A trailing "&" sets background and is not
// part of argv.
struct ShellArgs {
    static constexpr int kMaxArgs = 16;
    int argc = 0;
    const char* argv[kMaxArgs + 1] = {};
    bool background = false;
    // Where the command's standard output goes: the caller of
    // platform::shell_capture, or the console when null.
    platform::ShellLineSplitter* out = nullptr;
};

// Standard output of an emulated command (see ShellArgs::out).
void shell_write(const ShellArgs& a, const char* data, std::size_t len);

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

// Tests: a hook that sees every command line, after it is recorded and before
// it is emulated, on the thread that runs it (nullptr: none).
using ShellHook = void (*)(const char* cmdline);
void shell_set_hook(ShellHook hook);

// Emulations of the board's commands (commands/*.cpp).
int shell_sync(const ShellArgs& a);
int shell_touch(const ShellArgs& a);
int shell_reboot(const ShellArgs& a);
int shell_codec_launch(const ShellArgs& a);

// Audio mixer (commands/sim_shell_mixer.cpp): `amixer-volume name='CONTROL' L%,R%` sets one
// of the virtual audio codec's controls ("PCM Playback Volume", "PGA Capture
// Volume") and records the levels in DIR/mixer.json as
// {"PCM Playback Volume":[90,90],"PGA Capture Volume":[60,60]} (controls never
// set are absent). An unknown control or a malformed level fails with status 1.
constexpr const char* kMixerFile = "mixer.json";
int shell_amixer_volume(const ShellArgs& a);

// Tests: every emulated command named name (its argv[0]) is recorded as usual,
// then fails with status 1 without running, until the next call; nullptr
// clears it.
void shell_set_failing(const char* name);

// Flash tools (commands/sim_shell_flash.cpp). The kernel partition "/dev/mtdN" is the
// sandbox file root/dev/mtdN of kMtdSize bytes. `flash_eraseall DEV` creates it
// when missing and fills it with 0xFF. `nandwrite DEV [-p] FILE` copies FILE to
// the start of the partition; -p pads the last page with 0xFF, without it the
// size must be whole pages. It fails when the padded image does not fit or when
// the pages it would write are not erased.
constexpr unsigned long kMtdSize = 4ul * 1024 * 1024;
constexpr unsigned long kNandPageSize = 2048;
// The flash seam's capacity of a partition is the file's size in whole pages,
// or kMtdSize while the file does not exist yet.
int shell_flash_eraseall(const ShellArgs& a);
int shell_nandwrite(const ShellArgs& a);

// Archives (commands/sim_shell_tar.cpp): `tar -tzf FILE` lists and `tar -xzf FILE -C DIR`
// extracts a gzip-compressed tar archive (read and unpacked with libarchive,
// secure extraction), paths resolved under the sandbox's root/; the target
// directory lies under the working directory (the sandbox). Only regular
// files and directories are accepted. The listing shows
// every name as stored, one a line, absolute ones and ".." components
// included, as a board's tar would. An entry of another type, a bad header
// checksum, a corrupt or truncated stream fails the whole command (status 2);
// so does, when extracting, an entry with an absolute path or a ".."
// component, and then nothing is extracted.
int shell_tar(const ShellArgs& a);

} // namespace sim
