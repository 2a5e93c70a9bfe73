#pragma once
// The front panel's progress, told to the platform as it happens: after every
// look at the buttons (every command that look sent has been carried out by
// then), whenever the menu opens or closes, and while a screen waits for the
// display thread to write its effects' first step. The board has no use for
// it; the virtual unit answers a scripted press once the unit is done with it
// and its screen is whole.
#include <cstdint>

namespace platform {

// Bit i of down: button i is held as the button driver last saw it; of
// measured: that hold already counts as a press (seen in two looks, or repeated).
void panel_buttons_seen(std::uint8_t down, std::uint8_t measured);

// The menu is on the LCD (true) or the home screen is (false).
void panel_menu_open(bool open);

// True when an effect was registered and has not taken its first step; false
// once none is left (its text written, or the effect stopped).
void panel_effects_pending(bool pending);

} // namespace platform
