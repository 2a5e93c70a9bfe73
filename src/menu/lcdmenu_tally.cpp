// Tally menu.
#include "menu/lcdmenu_tally.h"

#include "link/peer_commands.h"
#include "menu/menu_nav.h"
#include "params/ctrl_sys_param.h"
#include "platform/platform.h"

namespace {

// The only entry's id; MenuTally_selectCb opens the mode picker for it and ignores any other id.
constexpr std::uint16_t kTallyModeId = 100;

constexpr LcdMenuItem m_itemTally[] = {{"Tally mode", kTallyModeId}};
// The picker's index is the mode value itself: 0 is Remote and 1 is Link status, both when loaded
// through iGetTallyMode and when stored through iSetTallyMode.
constexpr const char* m_itemTallyMode[] = {"Remote", "Link status"};

// Where the list was left.
LcdMenuState m_menuTallyState = {};

// Where each page was left.
LcdChildState m_menuTallyModeState = {0};

} // namespace

constexpr LcdMenu m_menuTally = {
    1,          m_itemTally,     MenuTally_selectCb, LcdManager_openParent,
    &m_menuTop, MenuTally_enter, &m_menuTallyState};
constexpr LcdChildMenu m_menuTallyMode = {CHILD_LIST,
                                          "Tally mode",
                                          2,
                                          m_itemTallyMode,
                                          MenuTally_tallyModeSelectCb,
                                          MenuTally_toCb,
                                          nullptr,
                                          &m_menuTallyModeState};

void MenuTally_enter() {
    platform::console_printf("Enter Tally Menu\n");
    LcdManager_opentMenu(&m_menuTally);
}

void MenuTally_selectCb(std::uint16_t id) {
    if (id == kTallyModeId)
        MenuTally_tallyModeEnter();
}

void MenuTally_toCb() {
    MenuTally_enter();
}

void MenuTally_tallyModeEnter() {
    unsigned short mode = 0;
    // The picker is loaded only when the stored mode could be read; otherwise it opens where it
    // was left, which is Remote before the first load.
    if (iGetTallyMode(&mode) == 0)
        LcdChildMenu_load(&m_menuTallyMode, mode);
    LcdManager_openChildMenu(&m_menuTallyMode);
}

// The store result is ignored, so the lamp is told to follow the mode even if iSetTallyMode
// failed.
void MenuTally_tallyModeSelectCb(int) {
    (void)iSetTallyMode(m_menuTallyMode.state->sel);
    // The lamp follows the stored mode at once, not at the next tally frame.
    vTallyFollowMode();
}
