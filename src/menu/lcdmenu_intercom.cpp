// Intercom menu.
#include "menu/lcdmenu_intercom.h"

#include "codec/msg_server.h"
#include "menu/menu_nav.h"
#include "params/ctrl_sys_param.h"
#include "platform/platform.h"

namespace {

// MenuIntercom_selectCb switches on these ids, so each id must be carried by exactly one entry of
// m_itemIntercom and have its own case there.
enum IntercomId : std::uint16_t {
    INTERCOM_STATUS = 100,
    INTERCOM_MIC_LEVEL = 101,
    INTERCOM_PHONE_LEVEL = 102,
};

// Label of the state entry by the stored flag (0 on, 1 off).
constexpr const char* m_intercom[] = {"Intercom:ON", "Intercom:OFF"};

// The state entry's label is set by MenuIntercom_enter.
LcdMenuItem m_itemIntercom[] = {{m_intercom[1], INTERCOM_STATUS},
                                {"Mic level", INTERCOM_MIC_LEVEL},
                                {"Phone level", INTERCOM_PHONE_LEVEL}};
// These follow the stored flag's order (0 on, 1 off), so the toggle page's selection index is the
// flag itself and MenuIntercom_intercomStatusSelectCb stores it unchanged.
constexpr const char* m_itemIntercomStatus[] = {"ON", "OFF"};
// Text n is "n", so a picker's selection index is the level; the change callbacks and the select
// callbacks pass that index on as the level.
constexpr const char* m_itemLevel[] = {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10"};
// The pickers' item count is taken from the array, and the assertion keeps the range at 0 to 10,
// the values that the preview and the store receive.
constexpr std::uint8_t kLevelCount = sizeof m_itemLevel / sizeof m_itemLevel[0];
static_assert(kLevelCount == 11, "levels 0 to 10");

// A level picker plays each level the user moves to before it is confirmed.
// Once the picker is closed, confirmed or cancelled, the device plays the
// stored level again; after a confirmation that is the level already playing.
void restore_stored_level(int (*get)(unsigned short*), int (*playing)(),
                          void (*play)(unsigned short)) {
    // When the stored level cannot be read (get returns nonzero), nothing is played, and the
    // device keeps the level that the last preview set.
    unsigned short stored = 0;
    if (get(&stored) != 0)
        return;
    // Example: the stored level is 7, the picker moves to 3 and is cancelled; playing() gives 3,
    // which is not 7, so 7 is played. After confirming 3, stored and playing are both 3, so there
    // is no call.
    if (playing() != static_cast<int>(stored))
        play(stored);
}

// Where the list was left.
LcdMenuState m_menuIntercomState = {};

// Where each page was left.
LcdChildState m_menuIntercomStatusState = {1};
// Both level pickers start on 10, the highest level, until an entry loads the stored level over
// it.
LcdChildState m_menuMicLevelState = {10};
LcdChildState m_menuPhoneLevelState = {10};

} // namespace

// The intercom list has three entries. Selects go to MenuIntercom_selectCb, and exit goes through
// LcdManager_openParent to m_menuTop.
constexpr LcdMenu m_menuIntercom = {
    3,          m_itemIntercom,     MenuIntercom_selectCb, LcdManager_openParent,
    &m_menuTop, MenuIntercom_enter, &m_menuIntercomState};
// The toggle page has no change callback, so moving on it affects nothing until it is confirmed.
// Its return re-enters the list, which rereads the flag for the entry's label.
constexpr LcdChildMenu m_menuIntercomStatus = {CHILD_TOGGLE,
                                               "Intercom",
                                               2,
                                               m_itemIntercomStatus,
                                               MenuIntercom_intercomStatusSelectCb,
                                               MenuIntercom_toCb,
                                               nullptr,
                                               &m_menuIntercomStatusState};
// Unlike the toggle, the level pickers have a change callback, so the manager's preview plays each
// level moved to. Their return is the ToCb that restores the stored level.
constexpr LcdChildMenu m_menuMicLevel = {CHILD_LIST,
                                         "Mic level",
                                         kLevelCount,
                                         m_itemLevel,
                                         MenuIntercom_micLevelSelectCb,
                                         MenuIntercom_micLevelToCb,
                                         MenuIntercom_micLevelChangeCb,
                                         &m_menuMicLevelState};
constexpr LcdChildMenu m_menuPhoneLevel = {CHILD_LIST,
                                           "Phone level",
                                           kLevelCount,
                                           m_itemLevel,
                                           MenuIntercom_phoneLevelSelectCb,
                                           MenuIntercom_phoneLevelToCb,
                                           MenuIntercom_phoneLevelChangeCb,
                                           &m_menuPhoneLevelState};

// The label is reread on every entry. A failed read or a flag of 2 or more keeps the label already
// set, which is "Intercom:OFF" at start.
void MenuIntercom_enter() {
    platform::console_printf("Enter Intercom Menu\n");
    unsigned short flag = 0;
    if (iGetIntercomEnableFlag(&flag) == 0 && flag < 2)
        m_itemIntercom[0].text = m_intercom[flag];
    LcdManager_opentMenu(&m_menuIntercom);
}

// Ids not listed are ignored, and the list stays as it is.
void MenuIntercom_selectCb(std::uint16_t id) {
    switch (id) {
    case INTERCOM_STATUS:
        MenuIntercom_intercomStatusEnter();
        break;
    case INTERCOM_MIC_LEVEL:
        MenuIntercom_micLevelEnter();
        break;
    case INTERCOM_PHONE_LEVEL:
        MenuIntercom_phoneLevelEnter();
        break;
    default:
        break;
    }
}

// The toggle page returns here, so a confirmed change appears as the new ON/OFF label when the
// list reopens.
void MenuIntercom_toCb() {
    MenuIntercom_enter();
}

// The device level is put back before the list reopens. MenuIntercom_enter itself does not touch
// the levels.
void MenuIntercom_micLevelToCb() {
    restore_stored_level(iGetIntercomMicLevel, iGetDevMicLevel, vSetDevMicLevel);
    MenuIntercom_enter();
}

void MenuIntercom_phoneLevelToCb() {
    restore_stored_level(iGetIntercomPhoneLevel, iGetDevPhoneLevel, vSetDevPhoneLevel);
    MenuIntercom_enter();
}

// sel is the picker's index, which is the level (0 to 10), so every left or right changes what the
// device plays.
void MenuIntercom_micLevelChangeCb(std::uint8_t sel) {
    vSetDevMicLevel(sel);
}

void MenuIntercom_phoneLevelChangeCb(std::uint8_t sel) {
    vSetDevPhoneLevel(sel);
}

// After a failed read the page opens on the selection it was left at, or on 1 (OFF) the first
// time.
void MenuIntercom_intercomStatusEnter() {
    unsigned short value = 0;
    if (iGetIntercomEnableFlag(&value) == 0)
        LcdChildMenu_load(&m_menuIntercomStatus, value);
    LcdManager_openChildMenu(&m_menuIntercomStatus);
}

// As with the toggle, a failed read leaves the picker where it was last left, or on 10.
void MenuIntercom_micLevelEnter() {
    unsigned short value = 0;
    if (iGetIntercomMicLevel(&value) == 0)
        LcdChildMenu_load(&m_menuMicLevel, value);
    LcdManager_openChildMenu(&m_menuMicLevel);
}

// Same as the mic picker, but for the headphone level.
void MenuIntercom_phoneLevelEnter() {
    unsigned short value = 0;
    if (iGetIntercomPhoneLevel(&value) == 0)
        LcdChildMenu_load(&m_menuPhoneLevel, value);
    LcdManager_openChildMenu(&m_menuPhoneLevel);
}

// The selection is the flag (0 on, 1 off). It is stored first and then sent through the message
// queue, and both results are ignored.
void MenuIntercom_intercomStatusSelectCb(int) {
    const std::uint8_t sel = m_menuIntercomStatus.state->sel;
    (void)iSetIntercomEnableFlag(sel);
    (void)iMsgQueueSetIntercomStatus(sel);
}

void MenuIntercom_micLevelSelectCb(int) {
    // The device level already follows the picker.
    (void)iSetIntercomMicLevel(m_menuMicLevel.state->sel);
}

// The device already plays the selected level through the preview, so only the stored setting
// changes here.
void MenuIntercom_phoneLevelSelectCb(int) {
    (void)iSetIntercomPhoneLevel(m_menuPhoneLevel.state->sel);
}
