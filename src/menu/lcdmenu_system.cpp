// System menu.
#include "menu/lcdmenu_system.h"

#include <cstdio>
#include <cstring>

#include "base/liveness.h"
#include "base/web_code.h"
#include "codec/usb_update.h"
#include "hw/lcd_driver.h"
#include "link/qtn_msg.h"
#include "link/search_ip.h"
#include "menu/display_manager.h"
#include "menu/menu_nav.h"
#include "params/ctrl_sys_param.h"
#include "platform/platform.h"

namespace {

enum SystemId : std::uint16_t {
    SYSTEM_DEFAULT_SET = 100,
    SYSTEM_FIRMWARE_UPDATE = 101,
    SYSTEM_REBOOT = 102,
    SYSTEM_CODEC_REBOOT = 103,
    SYSTEM_WEB_ACCESS = 104,
};

constexpr LcdMenuItem m_itemSystem[] = {{"Default set", SYSTEM_DEFAULT_SET},
                                        {"Firmware update", SYSTEM_FIRMWARE_UPDATE},
                                        {"System reboot", SYSTEM_REBOOT},
                                        {"Codec reboot", SYSTEM_CODEC_REBOOT},
                                        {"Web access", SYSTEM_WEB_ACCESS}};
constexpr std::uint8_t kSystemEntries = sizeof m_itemSystem / sizeof m_itemSystem[0];
constexpr const char* m_itemYesNo[] = {"Yes", "No"};
constexpr std::uint8_t kYes = 0;
constexpr std::uint8_t kNo = 1;

// Factory settings, keeping the default Wi-Fi block as the working SSID and key.
constexpr unsigned int kDefaultKeepWifi = 1;
constexpr std::uint32_t kNoticeUs = 2000000;
// The longest a firmware update may take (erase, write, unpack on the board).
constexpr std::uint32_t kUpdateMaxMs = 10u * 60u * 1000u;

bool confirmed(const LcdChildMenu& question) {
    return question.state->sel == kYes;
}

// The outcome of an update that did not end in a reboot is shown for 2 s
// before the System list comes back; the console has the details.
void show_update_notice(const char* row0, std::uint8_t col0, const char* row1, std::uint8_t col1) {
    {
        LcdDriverLock ui;
        DisplayManager_stopAllMotion();
        LcdDriver_putString(0, 0, spaceString);
        LcdDriver_putString(1, 0, spaceString);
        LcdDriver_cursorOff();
        LcdDriver_putString(0, col0, row0);
        LcdDriver_putString(1, col1, row1);
    }
    platform::sleep_us(kNoticeUs);
}

// Where the list was left.
LcdMenuState m_menuSystemState = {};

// Where each page was left.
LcdChildState m_menuDefaultSetState = {kNo};
LcdChildState m_menuFirmwareUpdateState = {kNo};
LcdChildState m_menuRebootState = {kNo};
LcdChildState m_menuCodecRebootState = {kNo};
LcdChildState m_menuWebAccessState = {0};

// The web access page's second row: the code and the time it stays valid.
char m_webAccessText[17] = {};
const char* const m_itemWebAccess[] = {m_webAccessText};

// The second row for the code valid now (a new one when none is). true when
// it differs from what the row held.
bool web_access_update() {
    char text[48]; // room for any numbers; the row takes its first 16 characters
    WebCode code{};
    if (bWebCodeGet(&code)) {
        const std::uint32_t s = code.left_ms / 1000u;
        std::snprintf(text, sizeof text, " %s    %02u:%02u", code.digits,
                      static_cast<unsigned>(s / 60u), static_cast<unsigned>(s % 60u));
    } else {
        std::snprintf(text, sizeof text, "%s", "  No code now   ");
    }
    text[sizeof m_webAccessText - 1] = '\0';
    if (std::strcmp(text, m_webAccessText) == 0)
        return false;
    std::memcpy(m_webAccessText, text, sizeof m_webAccessText);
    return true;
}

} // namespace

constexpr LcdMenu m_menuSystem = {kSystemEntries,        m_itemSystem, MenuSystem_selectCb,
                                  LcdManager_openParent, &m_menuTop,   MenuSystem_enter,
                                  &m_menuSystemState};
constexpr LcdChildMenu m_menuDefaultSet = {CHILD_TOGGLE,
                                           "Default set?",
                                           2,
                                           m_itemYesNo,
                                           MenuSystem_defaultSetSelectCb,
                                           MenuSystem_toCb,
                                           nullptr,
                                           &m_menuDefaultSetState};
constexpr LcdChildMenu m_menuFirmwareUpdate = {CHILD_TOGGLE,
                                               "Firmware update?",
                                               2,
                                               m_itemYesNo,
                                               MenuSystem_firmwareUpdateSelectCb,
                                               MenuSystem_toCb,
                                               nullptr,
                                               &m_menuFirmwareUpdateState};
constexpr LcdChildMenu m_menuReboot = {CHILD_TOGGLE, "System reboot?",          2,
                                       m_itemYesNo,  MenuSystem_rebootSelectCb, MenuSystem_toCb,
                                       nullptr,      &m_menuRebootState};
constexpr LcdChildMenu m_menuCodecReboot = {CHILD_TOGGLE,
                                            "Codec reboot?",
                                            2,
                                            m_itemYesNo,
                                            MenuSystem_codecRebootSelectCb,
                                            MenuSystem_toCb,
                                            nullptr,
                                            &m_menuCodecRebootState};

constexpr LcdChildMenu m_menuWebAccess = {
    CHILD_INFO, "Web access code", 1,       m_itemWebAccess,
    nullptr,    MenuSystem_toCb,   nullptr, &m_menuWebAccessState};

void MenuSystem_enter() {
    platform::console_printf("Enter System Menu\n");
    LcdManager_opentMenu(&m_menuSystem);
}

void MenuSystem_selectCb(std::uint16_t id) {
    switch (id) {
    case SYSTEM_DEFAULT_SET:
        MenuSystem_defaultSetEnter();
        break;
    case SYSTEM_FIRMWARE_UPDATE:
        MenuSystem_firmwareUpdateEnter();
        break;
    case SYSTEM_REBOOT:
        MenuSystem_rebootEnter();
        break;
    case SYSTEM_CODEC_REBOOT:
        MenuSystem_codecRebootEnter();
        break;
    case SYSTEM_WEB_ACCESS:
        MenuSystem_webAccessEnter();
        break;
    default:
        break;
    }
}

void MenuSystem_toCb() {
    MenuSystem_enter();
}

void MenuSystem_defaultSetEnter() {
    LcdManager_openChildMenu(&m_menuDefaultSet);
}

void MenuSystem_firmwareUpdateEnter() {
    LcdManager_openChildMenu(&m_menuFirmwareUpdate);
}

void MenuSystem_rebootEnter() {
    LcdManager_openChildMenu(&m_menuReboot);
}

void MenuSystem_codecRebootEnter() {
    LcdManager_openChildMenu(&m_menuCodecReboot);
}

void MenuSystem_defaultSetSelectCb(int) {
    if (!confirmed(m_menuDefaultSet))
        return;
    platform::console_printf("System default set\n");
    (void)SetDefault_sendbuff();
    (void)vSetDefaultSysParam(kDefaultKeepWifi);
    LcdChildMenu_reboot();
    (void)iReboot("default set");
}

void MenuSystem_firmwareUpdateSelectCb(int) {
    if (!confirmed(m_menuFirmwareUpdate))
        return;
    // Without an archive the new kernel takes effect at the next start and the
    // System list comes back.
    switch (MenuSystem_runUpdate(UPDATE_KERNEL_FILE, UPDATE_FS_FILE, false, LcdChildMenu_reboot)) {
    case USB_UPDATE_FAILED:
        show_update_notice("Firmware update", 0, "failed!", 4);
        break;
    case USB_UPDATE_INSTALLED:
        // In place, but the unit did not restart: it runs the old firmware
        // until the next start.
        show_update_notice("Update installed", 0, "Restart to apply", 0);
        break;
    default:
        break;
    }
}

UsbUpdateResult MenuSystem_runUpdate(const char* kernel, const char* archive, bool named,
                                     void (*before_reboot)()) {
    platform::console_printf("System firmware update\n");
    // Both files are checked before anything is written. Erasing, writing and
    // unpacking take long on the board: the watchdog is kept for the loop
    // meanwhile (core/watchdog_guard.h).
    vLivenessWaitSelf(kUpdateMaxMs);
    return iUsbUpdateRunFiles(kernel, archive, named, before_reboot);
}

void MenuSystem_rebootSelectCb(int) {
    if (!confirmed(m_menuReboot))
        return;
    platform::console_printf("System reboot\n");
    // The module is told when it can be; the unit reboots either way.
    (void)iQtnMsgRebootNotice();
    LcdChildMenu_reboot();
    (void)iReboot("menu");
}

void MenuSystem_codecRebootSelectCb(int) {
    if (!confirmed(m_menuCodecReboot))
        return;
    platform::console_printf("Codec reboot\n");
    LcdChildMenu_reboot();
    (void)iReboot("menu");
}

void MenuSystem_webAccessEnter() {
    (void)web_access_update();
    m_menuWebAccess.state->sel = 0;
    LcdManager_openChildMenu(&m_menuWebAccess);
}

void MenuSystem_tick() {
    if (m_menu_open.load() == 0 || LcdManager_currentChildMenu() != &m_menuWebAccess)
        return;
    if (!web_access_update())
        return;
    LcdDriverLock ui;
    LcdDriver_putString(1, 0, m_webAccessText);
}

const char* MenuSystem_webAccessText() {
    return m_webAccessText;
}
