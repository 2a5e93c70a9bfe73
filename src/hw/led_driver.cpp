// Status LEDs, tally lamp and fan.
#include "hw/led_driver.h"

#include "hw/gpio_driver.h"
#include "platform/console.h"

namespace {

// One output line, named by its GPIO bank and its pin number within that bank.
struct OutPin {
    std::uint8_t bank;
    std::uint8_t pin;
};

constexpr OutPin kLed0{3, 4};
constexpr OutPin kLed1{3, 10};
constexpr OutPin kTally{0, 3};
constexpr OutPin kFan{0, 22};

void out(OutPin p, std::uint8_t level) {
    gpio_set(p.bank, p.pin, level);
}

} // namespace

void LedDriver_initialize() {
    // LED0 is the only output started at level 1, so it is lit from initialization on and the
    // other three stay off.
    gpio_init(kLed0.bank, kLed0.pin, 1, 1);
    gpio_init(kLed1.bank, kLed1.pin, 1, 0);
    gpio_init(kTally.bank, kTally.pin, 1, 0);
    gpio_init(kFan.bank, kFan.pin, 1, 0);
    platform::console_printf("Led TALLY FAN Init Done\n");
}

void Led0_Set() {
    out(kLed0, 1);
}
void Led0_Clear() {
    out(kLed0, 0);
}
void Led1_Set() {
    out(kLed1, 1);
}
void Led1_Clear() {
    out(kLed1, 0);
}
// Reads the pin through gpio_read each time; there is no cached copy, so the value is what the
// GPIO reports.
std::uint8_t Led1_Read() {
    return gpio_read(kLed1.bank, kLed1.pin);
}
void Tally_Set() {
    out(kTally, 1);
}
void Tally_Clear() {
    out(kTally, 0);
}
std::uint8_t Tally_Read() {
    return gpio_read(kTally.bank, kTally.pin);
}
void Fan_Set() {
    out(kFan, 1);
}
void Fan_Clear() {
    out(kFan, 0);
}
std::uint8_t Fan_Read() {
    return gpio_read(kFan.bank, kFan.pin);
}
