#pragma once
// What every emulator does for itself: its files in the sandbox, its log, its
// stop signals.
#include <cstddef>
#include <cstdint>
#include <string>

namespace simemu {

// name inside dir; name alone (the working directory) when dir is empty.
std::string in_dir(const std::string& dir, const char* name);

// The sandbox the launcher names in $TXSIM_DIR; empty when it names none.
std::string env_dir();

// The emulator's log is the file name inside dir; log_line appends one line
// to it. Set once at start, before the first line.
void log_to(const std::string& dir, const char* name);
void log_line(const std::string& line);

// Appends line and a line end to the file at path, one write per line.
void log_append(const std::string& path, const std::string& line);

// Lower-case hexadecimal text of n bytes.
std::string hex(const std::uint8_t* p, std::size_t n);

// Blocks SIGTERM and SIGINT (in the calling thread and the threads it starts
// later), ignores SIGPIPE, and returns a non-blocking descriptor that reads the
// two stop signals, or -1.
int stop_signals();

} // namespace simemu
