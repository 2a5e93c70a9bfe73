// Menu navigation: current list menu, open child page, open state.
#include "menu/menu_nav.h"

#include "hw/lcd_driver.h"
#include "menu/lcd_menu.h"
#include "platform/panel.h"

namespace {

// Both are used on the main thread only; the child is null while a list has
// the commands.
const LcdMenu* m_pCurrentMenu = nullptr;
const LcdChildMenu* m_currentChildMenu = nullptr;

} // namespace

void LcdManager_opentMenu(const LcdMenu* menu) {
    m_pCurrentMenu = menu;
    m_currentChildMenu = nullptr;
    LcdMenu_open(menu);
}

void LcdManager_openChildMenu(const LcdChildMenu* child) {
    m_currentChildMenu = child;
    LcdChildMenu_open(child);
}

void LcdManager_openParent(const LcdMenu* menu) {
    if (menu == nullptr || menu->parent == nullptr)
        return;
    const LcdMenu* parent = menu->parent;
    if (parent->enterCb != nullptr)
        parent->enterCb();
    else
        LcdManager_opentMenu(parent);
}

void LcdManager_setOpenState(unsigned char state) {
    LcdDriverLock ui;
    m_menu_open.store(state);
    platform::panel_menu_open(state != 0);
}

const LcdMenu* LcdManager_currentMenu() {
    return m_pCurrentMenu;
}

const LcdChildMenu* LcdManager_currentChildMenu() {
    return m_currentChildMenu;
}
