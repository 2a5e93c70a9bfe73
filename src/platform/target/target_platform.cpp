// Board backend of the init, clock, path, screen and shell seams.
#include "platform/platform.h"
#include "platform/screen.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>

namespace platform {

int init() {
    return 0;
}

std::uint32_t clock_ms() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
                                      static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u);
}

std::uint64_t clock_us() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000u +
           static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
}

void clock_wall(timeval* tv) {
    ::gettimeofday(tv, nullptr);
}

void sleep_us(std::uint32_t us) {
    if (us == 0)
        return;
    timespec req{static_cast<time_t>(us / 1000000u), static_cast<long>(us % 1000000u) * 1000L};
    while (::nanosleep(&req, &req) != 0 && errno == EINTR) {
    }
}

const char* path_resolve(const char* path, char* out, std::size_t size) {
    if (path == nullptr || out == nullptr)
        return nullptr;
    std::size_t len = std::strlen(path);
    if (len + 1 > size)
        return nullptr;
    std::memcpy(out, path, len + 1);
    return out;
}

void screen_change_begin() {}

void screen_change_end() {}

int shell_run(const char* cmdline) {
    if (cmdline == nullptr)
        return -1;
    return std::system(cmdline);
}

} // namespace platform
