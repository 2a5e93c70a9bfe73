#pragma once
#include <cstddef>

namespace platform {

// Runs one formatted command line as the board's shell would and returns its
// status in the form system() gives (use WIFEXITED/WEXITSTATUS), or -1 when it
// could not be run. In the virtual unit the line is recorded in shell.log and
// only the commands the unit knows are emulated inside the sandbox; no host
// command is ever run.
int shell_run(const char* cmdline);

// Longest output line shell_capture hands over, terminator included.
constexpr std::size_t kShellLineMax = 512;

// Receives one line of a command's output, without its newline and
// NUL-terminated. whole is false for a line longer than kShellLineMax - 1
// bytes, of which only the start is given. Returning false stops the reading;
// the rest of the output is discarded.
using ShellLineFn = bool (*)(void* ctx, const char* line, std::size_t len, bool whole);

// Runs one command line as shell_run does and hands its standard output to fn
// line by line (a last line without a newline too), in a fixed buffer; its
// standard error goes to the console. Returns the status as shell_run does. On
// the board the command runs under /bin/sh with a pipe for its output; in the
// virtual unit it is recorded and emulated like any other line, the emulation's
// output going to fn.
int shell_capture(const char* cmdline, ShellLineFn fn, void* ctx);

} // namespace platform
