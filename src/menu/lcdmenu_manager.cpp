// Menu manager: start-up of the menu tree, command dispatch, preview.
#include "menu/lcdmenu_manager.h"

#include "hw/lcd_driver.h"
#include "menu/lcd_menu.h"
#include "menu/lcdmenu_display.h"
#include "menu/lcdmenu_intercom.h"
#include "menu/lcdmenu_network.h"
#include "menu/lcdmenu_status.h"
#include "menu/lcdmenu_system.h"
#include "menu/lcdmenu_tally.h"
#include "menu/lcdmenu_top.h"
#include "menu/lcdmenu_video.h"
#include "menu/lcdmenu_wireless.h"
#include "platform/platform.h"

namespace {

// The top menu's branches, in the order of its entries.
constexpr LcdMenuEnterCb kTopBranches[kMenuTopBranches] = {
    MenuWireless_enter, MenuNetwork_enter, MenuVideo_enter,  MenuTally_enter,
    MenuIntercom_enter, MenuStatus_enter,  MenuSystem_enter,
};

void list_command(const LcdMenu* menu, int cmd) {
    switch (cmd) {
    case LCD_CMD_UP:
        LcdMenu_up(menu);
        break;
    case LCD_CMD_DOWN:
        LcdMenu_down(menu);
        break;
    case LCD_CMD_LEFT:
        LcdMenu_left(menu);
        break;
    case LCD_CMD_RIGHT:
        LcdMenu_right(menu);
        break;
    case LCD_CMD_SELECT:
        LcdMenu_select(menu);
        break;
    case LCD_CMD_EXIT:
        LcdMenu_exit(menu);
        break;
    default:
        break;
    }
}

// A picker whose value takes effect as the user moves (the intercom levels)
// hears of every left or right, before the value is confirmed and stored.
void preview(const LcdChildMenu* child) {
    if (child != nullptr && child->state != nullptr && child->changeCb != nullptr)
        child->changeCb(child->state->sel);
}

void child_command(const LcdChildMenu* child, int cmd) {
    switch (cmd) {
    case LCD_CMD_UP:
        LcdChildMenu_up(child);
        break;
    case LCD_CMD_DOWN:
        LcdChildMenu_down(child);
        break;
    case LCD_CMD_LEFT:
        LcdChildMenu_left(child);
        preview(child);
        break;
    case LCD_CMD_RIGHT:
        LcdChildMenu_right(child);
        preview(child);
        break;
    case LCD_CMD_SELECT:
        LcdChildMenu_select(child);
        break;
    case LCD_CMD_EXIT:
        LcdChildMenu_exit(child);
        break;
    default:
        break;
    }
}

} // namespace

void LcdManager_initialize() {
    MenuTop_initialize(kTopBranches);
    MenuDisplay_initialize();
    MenuTop_enter();
    MenuDisplay_enter();
    platform::console_printf("Lcd Manager Initialize\n");
}

void LcdManager_handleCommand(int cmd, int) {
    if (m_menu_open.load() == 0) {
        if (cmd == LCD_CMD_EXIT)
            return;
        // The drawing and the flag change together, so the wireless-status
        // thread can never draw the home screen over the menu just opened.
        LcdDriverLock ui;
        LcdMenu_open(LcdManager_currentMenu());
        LcdManager_setOpenState(1);
        return;
    }
    if (cmd < LCD_CMD_UP || cmd > LCD_CMD_EXIT)
        return;
    if (const LcdChildMenu* child = LcdManager_currentChildMenu())
        child_command(child, cmd);
    else
        list_command(LcdManager_currentMenu(), cmd);
}
