#pragma once
// Menu navigation: whether the home status screen or the menu is on the LCD,
// which list menu is current and whether a child page is open over it. The menu
// modules open their screens through it; it knows no menu module, only the
// engine's records. The names keep the menu manager's prefix, which the rest of
// the control process and its tools use.
#include <cstdint>

// m_menu_open (base/unit_state.h) is written here, under the UI lock.
#include "base/unit_state.h"

struct LcdMenu;
struct LcdChildMenu;

// Makes menu the current list menu and shows it.
void LcdManager_opentMenu(const LcdMenu* menu);
// Opens a child page over the current list menu.
void LcdManager_openChildMenu(const LcdChildMenu* child);
// Exit of a list below another list: opens menu->parent, through the parent's
// enterCb where it has one. Nothing without a parent.
void LcdManager_openParent(const LcdMenu* menu);
// The root of the tree (the top menu's list), the parent of every second-level
// list.
extern const LcdMenu m_menuTop;

// Sets m_menu_open; the home screen sets 0 whenever it is drawn.
void LcdManager_setOpenState(unsigned char state);

// The current list menu, and the open child page (null while a list has the
// commands), for the command dispatch, traces and tests.
const LcdMenu* LcdManager_currentMenu();
const LcdChildMenu* LcdManager_currentChildMenu();
