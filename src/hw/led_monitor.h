#pragma once
// Turns the supervision loop's LED state into steady or blinking light on LED0
// or LED1; in tally mode 1 ("Link status") the tally lamp repeats LED1.
//
//   state  LED0      LED1      tally lamp in mode 1
//   0      off       off       unchanged
//   1      on        off       unchanged
//   2      blinking  off       unchanged
//   3      off       off       off
//   4      off       on        on
//   5      off       blinking  blinking with LED1
//
// Called from the main thread only. The blink steps at most every 500 ms of the
// monotonic clock and starts with "on"; the phase is kept across steady states.
#include <cstdint>

// One pass: -1 for a state not in the table, else the step's result (0 or -1).
int monitor_update_led(int state, int tally_mode);

int monitor_switch_led(int led, int state, int tally_mode);
int monitor_blink_led(int led, int tally_mode);
void monitor_invert_led(int led, int tally_mode);
void monitor_led_set(int led, int level, int tally_mode);
// Monotonic milliseconds, wrapping.
std::uint32_t monitor_GetTimeStamp();

// Tests: forget the blink phase and time, as at process start.
void monitor_reset();
