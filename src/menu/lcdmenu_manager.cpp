// Menu manager: home and menu states, command dispatch, level preview.
#include "menu/lcdmenu_manager.h"

#include "codec/msg_server.h"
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
#include "platform/panel.h"
#include "platform/platform.h"

namespace {

constexpr std::uint32_t kMenuTypeList = 0;
constexpr std::uint32_t kMenuTypeChild = 1;

// All three are used on the main thread only.
LcdMenu* m_pCurrentMenu = nullptr;
LcdChildMenu* m_currentChildMenu = nullptr;
std::uint32_t m_menuType = kMenuTypeList;

// Under the UI lock.
void set_open(unsigned char state) {
    m_menu_open.store(state);
    platform::panel_menu_open(state != 0);
}

void list_command(int cmd) {
    switch (cmd) {
    case LCD_CMD_UP:
        LcdMenu_up(m_pCurrentMenu);
        break;
    case LCD_CMD_DOWN:
        LcdMenu_down(m_pCurrentMenu);
        break;
    case LCD_CMD_LEFT:
        LcdMenu_left(m_pCurrentMenu);
        break;
    case LCD_CMD_RIGHT:
        LcdMenu_right(m_pCurrentMenu);
        break;
    case LCD_CMD_SELECT:
        LcdMenu_select(m_pCurrentMenu);
        break;
    case LCD_CMD_EXIT:
        LcdMenu_exit(m_pCurrentMenu);
        break;
    default:
        break;
    }
}

// The intercom level pickers set the device level as the user moves, before
// the value is confirmed and stored.
void level_preview() {
    if (m_currentChildMenu == &m_menuMicLevel)
        vSetDevMicLevel(m_menuMicLevel.sel);
    else if (m_currentChildMenu == &m_menuPhoneLevel)
        vSetDevPhoneLevel(m_menuPhoneLevel.sel);
}

void child_command(int cmd) {
    switch (cmd) {
    case LCD_CMD_UP:
        LcdChildMenu_up(m_currentChildMenu);
        break;
    case LCD_CMD_DOWN:
        LcdChildMenu_down(m_currentChildMenu);
        break;
    case LCD_CMD_LEFT:
        LcdChildMenu_left(m_currentChildMenu);
        level_preview();
        break;
    case LCD_CMD_RIGHT:
        LcdChildMenu_right(m_currentChildMenu);
        level_preview();
        break;
    case LCD_CMD_SELECT:
        LcdChildMenu_select(m_currentChildMenu);
        break;
    case LCD_CMD_EXIT:
        LcdChildMenu_exit(m_currentChildMenu);
        break;
    default:
        break;
    }
}

} // namespace

void LcdManager_initialize() {
    MenuTop_initialize(&m_pCurrentMenu);
    MenuNetwork_initialize(&m_pCurrentMenu);
    MenuIntercom_initialize(&m_pCurrentMenu);
    MenuStatus_initialize(&m_pCurrentMenu);
    MenuSystem_initialize(&m_pCurrentMenu);
    MenuTally_initialize(&m_pCurrentMenu);
    MenuVideo_initialize(&m_pCurrentMenu);
    MenuWireless_initialize(&m_pCurrentMenu);
    MenuDisplay_initialize();
    MenuTop_enter();
    MenuDisplay_enter();
    m_menuType = kMenuTypeList;
    platform::console_printf("Lcd Manager Initialize\n");
}

void LcdManager_handleCommand(int cmd, int) {
    if (m_menu_open.load() == 0) {
        if (cmd == LCD_CMD_EXIT)
            return;
        // The drawing and the flag change together, so the wireless-status
        // thread can never draw the home screen over the menu just opened.
        LcdDriverLock ui;
        LcdMenu_open(m_pCurrentMenu);
        set_open(1);
        return;
    }
    if (cmd < LCD_CMD_UP || cmd > LCD_CMD_EXIT)
        return;
    if (m_menuType == kMenuTypeList)
        list_command(cmd);
    else if (m_menuType == kMenuTypeChild)
        child_command(cmd);
}

void LcdManager_opentMenu(LcdMenu* menu) {
    m_pCurrentMenu = menu;
    m_menuType = kMenuTypeList;
    m_currentChildMenu = nullptr;
    LcdMenu_open(menu);
}

void LcdManager_openChildMenu(LcdChildMenu* child) {
    m_currentChildMenu = child;
    m_menuType = kMenuTypeChild;
    LcdChildMenu_open(child);
}

void LcdManager_setOpenState(unsigned char state) {
    LcdDriverLock ui;
    set_open(state);
}

LcdMenu* LcdManager_currentMenu() {
    return m_pCurrentMenu;
}

LcdChildMenu* LcdManager_currentChildMenu() {
    return m_menuType == kMenuTypeChild ? m_currentChildMenu : nullptr;
}
