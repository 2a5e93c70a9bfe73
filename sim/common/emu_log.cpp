/*
 * Path, logging and signal helpers for the emulators. log_to fixes the log path; each log_line
 * then opens that file, appends to it and closes it, so no descriptor is held between lines.
 */
#include "emu_log.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace simemu {
namespace {

std::string g_log_path;

} // namespace

std::string in_dir(const std::string& dir, const char* name) {
    return dir.empty() ? std::string(name) : dir + "/" + name;
}

std::string env_dir() {
    const char* d = std::getenv("TXSIM_DIR");
    return d != nullptr ? std::string(d) : std::string();
}

void log_to(const std::string& dir, const char* name) {
    g_log_path = in_dir(dir, name);
}

void log_line(const std::string& line) {
    log_append(g_log_path, line);
}

void log_append(const std::string& path, const std::string& line) {
    // A file that cannot be opened loses the line, and no error is reported.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    const std::string text = line + "\n";
    (void)!::write(fd, text.data(), text.size());
    ::close(fd);
}

std::string hex(const std::uint8_t* p, std::size_t n) {
    std::string out;
    char b[3];
    for (std::size_t i = 0; i < n; ++i) {
        // Each byte gives exactly two digits plus the zero snprintf needs, e.g. 10 becomes "0a".
        std::snprintf(b, sizeof b, "%02x", p[i]);
        out += b;
    }
    return out;
}

int stop_signals() {
    sigset_t stop_set;
    sigemptyset(&stop_set);
    sigaddset(&stop_set, SIGTERM);
    sigaddset(&stop_set, SIGINT);
    ::pthread_sigmask(SIG_BLOCK, &stop_set, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    return ::signalfd(-1, &stop_set, SFD_CLOEXEC | SFD_NONBLOCK);
}

} // namespace simemu
