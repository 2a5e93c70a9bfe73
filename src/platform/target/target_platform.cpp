// Board backend of the init, clock, path, panel, screen and shell seams.
#include "platform/panel.h"
#include "platform/platform.h"
#include "platform/screen.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/prctl.h>
#include <unistd.h>

namespace platform {

int init() {
    // Sleeps end on time (threads inherit it): the LCD's write cycle waits 1 and
    // 60 us per byte, which the default 50 us of timer slack would stretch to
    // over 100 us each, a whole screen to twice its time.
    (void)::prctl(PR_SET_TIMERSLACK, kTimerSlackNs, 0, 0, 0);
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

// The board's panel needs no one told of its progress.
void panel_buttons_seen(std::uint8_t, std::uint8_t) {}
void panel_menu_open(bool) {}
void panel_effects_pending(bool) {}

int shell_run(const char* cmdline) {
    if (cmdline == nullptr)
        return -1;
    return std::system(cmdline);
}

} // namespace platform
