#pragma once
// What every fuzz target shares: a private sandbox directory for the virtual
// unit's seams, a quiet console, the virtual clock (waits cost no real time)
// and an in-memory file system under the settings store.
#include <array>
#include <cstddef>
#include <cstdint>

#include "platform/param_io.h"

namespace fuzzenv {

// Once per process: console to /dev/null, a fresh sandbox under the system's
// temporary directory (also the working directory, removed at exit), the
// virtual clock on, emulated reboots only counted. Returns the sandbox path.
const char* setup();

// The camera's end of the serial line: a pseudo-terminal whose slave is
// linked at the sandbox's root/dev/ttyO1, the port the unit opens. Returns the
// master (non-blocking), or -1.
int open_camera_line();
// Reads and drops whatever the unit wrote to the line.
void drain(int fd);

// Installs the in-memory store and loads the factory settings into it, as a
// unit without settings files does at its first start.
void factory_settings();

// A tiny file system in memory for the settings store: a few files of at most
// kMaxFile bytes, opened through the ParamIo table below.
constexpr std::size_t kMaxFile = 4096;
constexpr std::size_t kMaxFiles = 8;

// Forgets every file.
void memfs_clear();
// Creates (or replaces) a file with the given bytes (cut at kMaxFile).
void memfs_put(const char* name, const std::uint8_t* data, std::size_t len);
// The table to install with params::param_io_set.
const params::ParamIo& memfs_io();

} // namespace fuzzenv
