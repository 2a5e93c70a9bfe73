#pragma once
// Top of the menu tree: Wireless setup, Network setup, Video, Tally, Intercom,
// Status, System. Its exit returns to the home screen; it is the parent of every
// second-level list, which navigation names as the tree's root. It knows its
// branches only through the table the manager gives it at start-up.
#include <cstdint>

#include "menu/lcd_menu.h"

extern const LcdMenu m_menuTop;

// Entries of the top menu, one branch each.
constexpr std::uint8_t kMenuTopBranches = 7;

// Once at start-up: branches[i] opens the branch of entry i (Wireless setup,
// Network setup, Video, Tally, Intercom, Status, System); the table must stay.
void MenuTop_initialize(const LcdMenuEnterCb (&branches)[kMenuTopBranches]);

// Prints "Enter Menu Top" and opens the top menu where it was left.
void MenuTop_enter();
// Opens the branch of an entry id of the top menu; unknown ids, and any id
// before MenuTop_initialize, do nothing.
void MenuTop_selectCb(std::uint16_t id);
