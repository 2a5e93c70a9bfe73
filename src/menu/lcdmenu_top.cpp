// Top menu.
#include "menu/lcdmenu_top.h"

#include "menu/lcdmenu_display.h"
#include "menu/lcdmenu_intercom.h"
#include "menu/lcdmenu_network.h"
#include "menu/lcdmenu_status.h"
#include "menu/lcdmenu_system.h"
#include "menu/lcdmenu_tally.h"
#include "menu/lcdmenu_video.h"
#include "menu/lcdmenu_wireless.h"
#include "menu/menu_nav.h"
#include "platform/platform.h"

namespace {

enum TopId : std::uint16_t {
    TOP_WIRELESS = 100,
    TOP_NETWORK = 101,
    TOP_VIDEO = 102,
    TOP_TALLY = 103,
    TOP_INTERCOM = 104,
    TOP_STATUS = 105,
    TOP_SYSTEM = 106,
};

constexpr LcdMenuItem m_itemTop[] = {
    {"Wireless setup", TOP_WIRELESS},
    {"Network setup", TOP_NETWORK},
    {"Video", TOP_VIDEO},
    {"Tally", TOP_TALLY},
    {"Intercom", TOP_INTERCOM},
    {"Status", TOP_STATUS},
    {"System", TOP_SYSTEM},
};
constexpr std::uint8_t kTopCount = sizeof m_itemTop / sizeof m_itemTop[0];
static_assert(kTopCount == 7, "the top menu lists seven entries");

// Where the list was left.
LcdMenuState m_menuTopState = {};

} // namespace

constexpr LcdMenu m_menuTop = {kTopCount, m_itemTop,     MenuTop_selectCb, MenuDisplay_toCb,
                               nullptr,   MenuTop_enter, &m_menuTopState};

void MenuTop_enter() {
    platform::console_printf("Enter Menu Top\n");
    LcdManager_opentMenu(&m_menuTop);
}

void MenuTop_selectCb(std::uint16_t id) {
    switch (id) {
    case TOP_WIRELESS:
        MenuWireless_enter();
        break;
    case TOP_NETWORK:
        MenuNetwork_enter();
        break;
    case TOP_VIDEO:
        MenuVideo_enter();
        break;
    case TOP_TALLY:
        MenuTally_enter();
        break;
    case TOP_INTERCOM:
        MenuIntercom_enter();
        break;
    case TOP_STATUS:
        MenuStatus_enter();
        break;
    case TOP_SYSTEM:
        MenuSystem_enter();
        break;
    default:
        break;
    }
}
