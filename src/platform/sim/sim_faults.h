#pragma once
// Faults of the virtual unit that no device model owns, injected through the
// board socket: `flash fail write|fsync|off` and `clock step SECONDS`.
#include <cstddef>

namespace sim {

enum class FlashFailure {
    None,
    Write, // every write of a settings file fails with EIO
    Fsync, // every fsync of a settings file fails with EIO
};

void flash_set_failure(FlashFailure f);
FlashFailure flash_failure();

// Puts the settings store on the file operations that obey the switch above
// (called once at start-up; without a failure they are the POSIX ones).
void flash_faults_install();

void flash_verb(int argc, const char* const* argv, char* out, std::size_t size);
void clock_verb(int argc, const char* const* argv, char* out, std::size_t size);

} // namespace sim
