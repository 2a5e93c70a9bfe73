#pragma once
// Menu manager: initialises the menu tree at start-up and turns each
// front-panel button command into one menu engine call on the screen that
// navigation (menu_nav.h) has current. The only menu file that knows every menu.
#include "menu/menu_nav.h"

// Button commands, as the button driver numbers them.
enum LcdCommand : int {
    LCD_CMD_UP = 0,
    LCD_CMD_DOWN = 1,
    LCD_CMD_LEFT = 2,
    LCD_CMD_RIGHT = 3,
    LCD_CMD_SELECT = 4,
    LCD_CMD_EXIT = 5,
};

// Once at start-up, after the LCD and the buttons: the top menu's branches, the
// home screen's values, the top menu made current, then the home screen drawn
// over it.
void LcdManager_initialize();

// One button command (arg unused). On the home screen any command but exit
// opens the current list menu without being carried out; in the menu it goes to
// the list or to the open child page.
void LcdManager_handleCommand(int cmd, int arg);
