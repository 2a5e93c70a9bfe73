#pragma once

namespace platform {

// Runs one formatted command line as the board's shell would and returns its
// status in the form system() gives (use WIFEXITED/WEXITSTATUS), or -1 when it
// could not be run. In the virtual unit the line is recorded in shell.log and
// only the commands the unit knows are emulated inside the sandbox; no host
// command is ever run.
int shell_run(const char* cmdline);

} // namespace platform
