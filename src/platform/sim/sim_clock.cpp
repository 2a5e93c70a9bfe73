// Virtual unit's clock: the host's clocks, or a virtual monotonic clock that
// only sleeps and tests move forward.
#include "platform/sim/sim_clock.h"
#include "platform/clock.h"

#include <atomic>
#include <cerrno>
#include <ctime>
#include <sched.h>

namespace {

std::atomic<bool> g_virtual{false};
// The virtual monotonic time, starting at one second; it moves only through clock_advance_us and
// virtual sleeps.
std::atomic<std::uint64_t> g_virtual_us{1000000};
// Offset added to every wall-clock reading; steps accumulate, so +5 s then -2 s leaves +3 s.
std::atomic<std::int64_t> g_wall_step_us{0};

std::uint64_t host_mono_us() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    // Seconds scaled to microseconds plus nanoseconds truncated to whole microseconds.
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000u +
           static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
}

} // namespace

namespace sim {

void clock_set_virtual(bool on) {
    g_virtual.store(on);
}
bool clock_is_virtual() {
    return g_virtual.load();
}
void clock_advance_us(std::uint64_t us) {
    // Advances even while the virtual clock is off; the sum only shows once it is turned on.
    g_virtual_us.fetch_add(us);
}
void clock_step_wall_us(std::int64_t us) {
    g_wall_step_us.fetch_add(us);
}

} // namespace sim

namespace platform {

std::uint64_t clock_us() {
    return g_virtual.load() ? g_virtual_us.load() : host_mono_us();
}

std::uint32_t clock_ms() {
    // Truncated to 32 bits, so it wraps after 2^32 ms, about 49.7 days of clock_us.
    return static_cast<std::uint32_t>(clock_us() / 1000u);
}

void clock_wall(timeval* tv) {
    ::gettimeofday(tv, nullptr);
    const std::int64_t step = g_wall_step_us.load();
    if (step != 0) {
        // Applied in microseconds so carries cross the second: 100 s 900000 us with a step of
        // +200000 gives 101 s 100000 us.
        const std::int64_t us =
            static_cast<std::int64_t>(tv->tv_sec) * 1000000 + tv->tv_usec + step;
        tv->tv_sec = static_cast<time_t>(us / 1000000);
        tv->tv_usec = static_cast<suseconds_t>(us % 1000000);
    }
}

void sleep_us(std::uint32_t us) {
    if (us == 0)
        return;
    if (g_virtual.load()) {
        // A virtual sleep costs no real time: it moves the clock forward by the full amount and
        // yields so other threads can run.
        g_virtual_us.fetch_add(us);
        ::sched_yield();
        return;
    }
    timespec req{static_cast<time_t>(us / 1000000u), static_cast<long>(us % 1000000u) * 1000L};
    // On EINTR nanosleep has written the remaining time into req, so the loop resumes the sleep
    // instead of ending it early.
    while (::nanosleep(&req, &req) != 0 && errno == EINTR) {
    }
}

} // namespace platform
