#pragma once
#include <cstddef>

namespace platform {

// One formatted trace on standard output, flushed at once. Each call is written
// whole, so lines from different threads never interleave. Texts longer than the
// console buffer (1 KiB) are cut.
void console_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The same on standard error.
void console_eprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Raw bytes on standard output, written whole.
void console_write(const char* text, std::size_t len);

} // namespace platform
