#pragma once
// The virtual unit's sandbox: the directory the unit runs in (its flash, where
// "sysconfig" lives) with root/ standing for the board's file system.
#include <cstddef>

namespace sim {

// Exit status with which the daemon ends on an emulated `reboot`; the launcher
// answers it with a power cycle (a fresh daemon in the same sandbox).
constexpr int kRebootExitStatus = 75;

// The sandbox directory: the working directory at the first call, unless a test
// has set it. Never ends with '/'.
const char* sandbox_dir();

// Points the sandbox at dir (tests). dir must exist; returns 0 or -1.
int sandbox_set_dir(const char* dir);

// Joins the sandbox directory and a relative name ("shell.log") into out.
// Returns out, or nullptr when it does not fit.
const char* sandbox_file(const char* name, char* out, std::size_t size);

// 0 when this process runs inside namespaces the virtual unit made for itself:
// a user namespace other than the initial one, owning the network and IPC
// namespaces the process is in. Otherwise -1 with the reason in why.
int sandbox_check_namespaces(char* why, std::size_t size);

} // namespace sim
