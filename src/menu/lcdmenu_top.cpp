// Top menu.
#include "menu/lcdmenu_top.h"

#include "menu/lcdmenu_display.h"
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
// MenuTop_selectCb indexes m_branches by id minus 100, so the entries, the ids and the manager's
// table must keep the same order and count.
static_assert(kTopCount == kMenuTopBranches, "the top menu lists one entry per branch");
static_assert(TOP_SYSTEM - TOP_WIRELESS + 1 == kMenuTopBranches, "entry i has the id 100 + i");

// The branches' openings by entry, from the manager.
const LcdMenuEnterCb* m_branches = nullptr;

// Where the list was left.
LcdMenuState m_menuTopState = {};

} // namespace

// The exit goes back to the home screen, and the null parent makes this list the root of the tree.
constexpr LcdMenu m_menuTop = {kTopCount, m_itemTop,     MenuTop_selectCb, MenuDisplay_toCb,
                               nullptr,   MenuTop_enter, &m_menuTopState};

void MenuTop_enter() {
    platform::console_printf("Enter Menu Top\n");
    LcdManager_opentMenu(&m_menuTop);
}

void MenuTop_initialize(const LcdMenuEnterCb (&branches)[kMenuTopBranches]) {
    // Only the pointer is kept, so the caller's table must live as long as the menu can be used.
    m_branches = branches;
}

void MenuTop_selectCb(std::uint16_t id) {
    // Ids outside 100..106 and any call before MenuTop_initialize return without effect; for
    // example, Tally (103) opens m_branches[3], and a null slot is skipped.
    if (m_branches == nullptr || id < TOP_WIRELESS || id > TOP_SYSTEM)
        return;
    const LcdMenuEnterCb open = m_branches[id - TOP_WIRELESS];
    if (open != nullptr)
        open();
}
