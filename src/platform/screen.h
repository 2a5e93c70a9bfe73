#pragma once
// The screen seam: the LCD driver tells when a change of the display begins
// and when the display holds a whole screen again (the outermost hold of its
// lock: every screen is drawn under one hold). The board has nothing to do
// with it; the virtual unit's board socket answers from the last whole screen
// while a change is under way, so a reader never sees a row of two screens.
namespace platform {

void screen_change_begin();
void screen_change_end();

} // namespace platform
