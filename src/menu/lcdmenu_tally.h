#pragma once
// Tally menu: the tally mode, Remote or Link status. The tally lamp follows the
// stored mode (the supervision loop hands it to the link LED monitor).
#include <cstdint>

#include "menu/lcd_menu.h"

extern const LcdMenu m_menuTally;
extern const LcdChildMenu m_menuTallyMode;

// Prints "Enter Tally Menu" and opens the tally list.
void MenuTally_enter();
void MenuTally_selectCb(std::uint16_t id);
void MenuTally_toCb();

void MenuTally_tallyModeEnter();
void MenuTally_tallyModeSelectCb(int arg);
