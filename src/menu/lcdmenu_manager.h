#pragma once
// Menu manager: knows whether the home status screen or the menu is on the LCD,
// which list menu is current and whether a child page is open over it, and turns
// each front-panel button command into one menu engine call. The menu modules
// open their screens through it.
#include <atomic>
#include <cstdint>

struct LcdMenu;
struct LcdChildMenu;

// m_menu_open (base/unit_state.h) is written here, under the UI lock.
#include "base/unit_state.h"

// Button commands, as the button driver numbers them.
enum LcdCommand : int {
    LCD_CMD_UP = 0,
    LCD_CMD_DOWN = 1,
    LCD_CMD_LEFT = 2,
    LCD_CMD_RIGHT = 3,
    LCD_CMD_SELECT = 4,
    LCD_CMD_EXIT = 5,
};

// Once at start-up, after the LCD and the buttons: the menu modules, the home
// screen, the top menu made current, then the home screen drawn over it.
void LcdManager_initialize();

// One button command (arg unused). On the home screen any command but exit
// opens the current list menu without being carried out; in the menu it goes to
// the list or to the open child page.
void LcdManager_handleCommand(int cmd, int arg);

// Makes menu the current list menu and shows it.
void LcdManager_opentMenu(LcdMenu* menu);
// Opens a child page over the current list menu.
void LcdManager_openChildMenu(LcdChildMenu* child);
// Sets m_menu_open; the home screen sets 0 whenever it is drawn.
void LcdManager_setOpenState(unsigned char state);

// The current list menu, and the open child page (null while a list has the
// commands), for traces and tests.
LcdMenu* LcdManager_currentMenu();
LcdChildMenu* LcdManager_currentChildMenu();
