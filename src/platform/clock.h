#pragma once
#include <cstdint>
#include <sys/time.h>

namespace platform {

// Monotonic milliseconds, wrapping unsigned 32-bit arithmetic. Every timing rule
// (blink, button repeat, serial gaps, loss detection) uses this clock.
std::uint32_t clock_ms();

// Monotonic microseconds, 64-bit, for finer waits.
std::uint64_t clock_us();

// Wall-clock time, for trace lines only.
void clock_wall(timeval* tv);

// Sleeps for at least `us` microseconds (returns at once for 0).
void sleep_us(std::uint32_t us);

} // namespace platform
