#pragma once
#include <cstdint>

// Test control of the virtual unit's clock. With the virtual clock on, the
// monotonic clock stands still except where a sleep or a test advances it, so a
// five-second wait costs no real time.
namespace sim {

void clock_set_virtual(bool on);
bool clock_is_virtual();
void clock_advance_us(std::uint64_t us);

// Steps the wall clock by us (either way), as NTP or a user setting the date
// does. The monotonic clock, virtual or not, does not move.
void clock_step_wall_us(std::int64_t us);

} // namespace sim
