/*
 * Formats each console trace into a 1 KiB stack buffer and writes it whole to standard output or
 * error under one process-wide mutex, so texts from different threads never interleave.
 */
#include "platform/console.h"
#include "platform/fd_io.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <unistd.h>

namespace platform {
namespace {

std::mutex g_console_lock;

void vprint(int fd, const char* fmt, va_list ap) {
    char buf[1024];
    int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    if (n < 0)
        return;
    // vsnprintf returns the length the full text would need, so a 1500-byte trace gives n = 1500
    // and len is clamped to 1023, dropping the terminator.
    std::size_t len =
        static_cast<std::size_t>(n) < sizeof buf ? static_cast<std::size_t>(n) : sizeof buf - 1;
    std::lock_guard<std::mutex> hold(g_console_lock);
    (void)write_all(fd, buf, len);
}

} // namespace

void console_printf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vprint(STDOUT_FILENO, fmt, ap);
    va_end(ap);
}

void console_eprintf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vprint(STDERR_FILENO, fmt, ap);
    va_end(ap);
}

void console_write(const char* text, std::size_t len) {
    std::lock_guard<std::mutex> hold(g_console_lock);
    (void)write_all(STDOUT_FILENO, text, len);
}

} // namespace platform
