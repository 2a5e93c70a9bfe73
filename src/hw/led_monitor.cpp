// Link LED monitor: steady and blinking LED states, tally lamp in link mode.
#include "hw/led_monitor.h"

#include "hw/led_driver.h"
#include "platform/clock.h"
#include "platform/console.h"

namespace {

// Minimum time between blink toggles, so a full on-off blink takes at least 1 s.
constexpr std::uint32_t kBlinkStepMs = 500;
constexpr int kTallyLinkStatus = 1;

// Time of the last blink toggle (0: no blink yet) and the blinking LED's level;
// shared by both LEDs.
std::uint32_t LedLastTime = 0;
// Starts at 0, so the first toggle turns the LED on.
int current_gpio_state = 0;

} // namespace

std::uint32_t monitor_GetTimeStamp() {
    return platform::clock_ms();
}

// Setting one LED always clears the other first, so at most one is lit. The tally lamp follows
// only LED1, and only in link mode; any led other than 0 or 1 changes nothing.
void monitor_led_set(int led, int level, int tally_mode) {
    if (led == 0) {
        Led1_Clear();
        if (level)
            Led0_Set();
        else
            Led0_Clear();
    } else if (led == 1) {
        Led0_Clear();
        if (level)
            Led1_Set();
        else
            Led1_Clear();
        if (tally_mode == kTallyLinkStatus) {
            if (level)
                Tally_Set();
            else
                Tally_Clear();
        }
    }
}

void monitor_invert_led(int led, int tally_mode) {
    current_gpio_state = current_gpio_state == 0 ? 1 : 0;
    monitor_led_set(led, current_gpio_state, tally_mode);
}

int monitor_blink_led(int led, int tally_mode) {
    std::uint32_t now = monitor_GetTimeStamp();
    // Unsigned subtraction survives the clock's wrap: last 0xFFFFFF00, now 0x000000F4 gives 0x1F4
    // = 500, so it toggles.
    if (LedLastTime == 0 || now - LedLastTime >= kBlinkStepMs) {
        LedLastTime = now;
        monitor_invert_led(led, tally_mode);
    }
    return 0;
}

int monitor_switch_led(int led, int state, int tally_mode) {
    // States 0 and 3 map to off, 1 and 4 to on; the caller has already picked the LED.
    switch (state) {
    case 0:
    case 3:
        monitor_led_set(led, 0, tally_mode);
        return 0;
    case 1:
    case 4:
        monitor_led_set(led, 1, tally_mode);
        return 0;
    default:
        platform::console_printf("New LED state is neither off nor on in switch LED\n");
        return -1;
    }
}

int monitor_update_led(int state, int tally_mode) {
    switch (state) {
    case 0:
    case 1:
        return monitor_switch_led(0, state, tally_mode);
    case 2:
        return monitor_blink_led(0, tally_mode);
    case 3:
    case 4:
        return monitor_switch_led(1, state, tally_mode);
    case 5:
        return monitor_blink_led(1, tally_mode);
    default:
        return -1;
    }
}

// Only the bookkeeping is reset; the LED outputs keep their current levels.
void monitor_reset() {
    LedLastTime = 0;
    current_gpio_state = 0;
}
