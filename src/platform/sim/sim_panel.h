#pragma once
// The unit's front-panel progress as the daemon reports it (platform/panel.h):
// what its last look at the buttons made of them, and whether the menu is
// open. The board socket's press, wait and home verbs wait on it, so that a
// script goes on only once the unit is done with its press.
#include <cstdint>

namespace sim {

struct PanelLook {
    std::uint64_t looks = 0;      // looks reported since the process started
    std::uint8_t down = 0;        // bit i: button i held, as the unit saw it
    std::uint8_t measured = 0;    // bit i: that hold counts as a press
    bool menu_open = false;       // the menu is on the LCD, not the home screen
    bool effects_pending = false; // an effect's first step is still to be written
    bool screen_changing = false; // the LCD is between two whole screens
};

PanelLook panel_last_look();

// A look made after the one numbered `after` with every button of `measured`
// measured and none of `up` held; with `whole`, no effect's first step pending
// and no change of the LCD under way either (the screen is all on the LCD, as
// `lcd` answers it).
struct PanelWant {
    std::uint64_t after = 0;
    std::uint8_t measured = 0;
    std::uint8_t up = 0;
    bool whole = false;
};

// Waits for such a look at most timeout_ms of real time (the unit's progress,
// not the virtual clock). True when it came; *last is the last look either way.
bool panel_wait(const PanelWant& want, long timeout_ms, PanelLook* last);

// The board model's side of the screen seam: the LCD driver began (true) or
// ended (false) a change of the display.
void panel_screen_changing(bool changing);

// Tests and fuzzing, where no unit loop may run: every wait above lasts at most
// ms (0: only a look at the last report); negative lifts the cap.
void panel_set_wait_cap_ms(long ms);

} // namespace sim
