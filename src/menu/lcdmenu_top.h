#pragma once
// Top of the menu tree: Wireless setup, Network setup, Video, Tally, Intercom,
// Status, System. Its exit returns to the home screen; it is the parent of every
// second-level list, which navigation names as the tree's root.
#include <cstdint>

#include "menu/lcd_menu.h"

extern const LcdMenu m_menuTop;

// Prints "Enter Menu Top" and opens the top menu where it was left.
void MenuTop_enter();
// Dispatches an entry id of the top menu; unknown ids do nothing.
void MenuTop_selectCb(std::uint16_t id);
