#pragma once
// Status LEDs, tally lamp and fan: one GPIO output each (1 = lit or running).
#include <cstdint>

// Configures the four outputs: LED0 lit, LED1, tally lamp and fan off.
void LedDriver_initialize();

void Led0_Set();
void Led0_Clear();
void Led1_Set();
void Led1_Clear();
// LED1's level as read back, 0 or 1.
std::uint8_t Led1_Read();
void Tally_Set();
void Tally_Clear();
// The tally pin's level as read back, 0 or 1.
std::uint8_t Tally_Read();
void Fan_Set();
void Fan_Clear();
// The fan pin's level as read back, 0 or 1.
std::uint8_t Fan_Read();
