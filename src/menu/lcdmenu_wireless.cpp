// Wireless menu.
#include "menu/lcdmenu_wireless.h"

#include <cstdio>
#include <cstring>

#include "hw/lcd_driver.h"
#include "link/qtn_msg.h"
#include "link/wifi_channel.h"
#include "link/wifi_status.h"
#include "menu/display_manager.h"
#include "menu/menu_nav.h"
#include "params/ctrl_sys_param.h"
#include "platform/platform.h"

namespace {

enum WirelessId : std::uint16_t {
    WIRELESS_FREQUENCY = 100,
    WIRELESS_SSID = 102,
    WIRELESS_PASSWORD = 103,
    WIRELESS_WDS = 104,
    WIRELESS_WDS_MAC1 = 105,
};

constexpr LcdMenuItem m_itemWireless[] = {{"Channel freq", WIRELESS_FREQUENCY},
                                          {"SSID", WIRELESS_SSID},
                                          {"Password", WIRELESS_PASSWORD},
                                          {"WDS", WIRELESS_WDS},
                                          {"WDS MAC1", WIRELESS_WDS_MAC1}};
constexpr const char* m_itemFrequency[] = {"5190 MHz", "5230 MHz", "5755 MHz", "5795 MHz", "DFS"};
constexpr std::uint8_t kFrequencyCount = sizeof m_itemFrequency / sizeof m_itemFrequency[0];
static_assert(kFrequencyCount == WIFI_FREQ_DFS + 1, "one text per frequency code");
constexpr const char* m_itemWdsSet[] = {"ON", "OFF"};

constexpr int kTextLen = 16; // SSID, passphrase
constexpr int kMacLen = 17;  // "00:00:00:00:00:00"
constexpr std::size_t kMinPasswd = 8;
constexpr char kInvalidPasswd[] = "Invalid passwd";
constexpr std::uint32_t kWdsOn = 0;
constexpr std::uint32_t kWdsOff = 1;
constexpr std::uint32_t kNoticeUs = 2000000;

const char* const m_itemPassword[] = {m_password};
const char* const m_itemWdsMac1[] = {m_wdsMac1};

// The settings follow the module, but only what it reported on the connection
// that is up now: before any report, or with the link down, the record is old
// or zeros and would wipe the stored SSID and passphrase and switch WDS on.
void take_over_report() {
    WifiAllInfo info;
    if (iWifiAllInfoGetCurrent(&info) != 0) {
        platform::console_printf("No wifi module report on this connection, settings kept\n");
        return;
    }
    unsigned char text[kTextLen];
    std::memcpy(text, info.ssid, kTextLen);
    (void)iSetWirelessSSID(text, kTextLen);
    std::memcpy(text, info.passwd, kTextLen);
    (void)iSetWirelessPassWd(text, kTextLen);
    if (info.wdsEnable != kWdsOn && info.wdsEnable != kWdsOff)
        return; // a state without a meaning is not stored
    (void)iSetWirelessWdsEnable(info.wdsEnable);
    if (info.wdsEnable == kWdsOn) {
        std::snprintf(m_wdsMac1, sizeof m_wdsMac1, "%02X:%02X:%02X:%02X:%02X:%02X", info.wdsMac[0],
                      info.wdsMac[1], info.wdsMac[2], info.wdsMac[3], info.wdsMac[4],
                      info.wdsMac[5]);
        platform::console_printf("m_pWdsMac1= %s\n", m_wdsMac1);
        (void)iSetWirelessWdsMac1(reinterpret_cast<unsigned char*>(m_wdsMac1), kMacLen);
    }
}

// A stored text into an editor's buffer; the terminator after it stays.
template <std::size_t N> void load_text(char (&buf)[N], int (*get)(unsigned char**, int), int len) {
    unsigned char* p = reinterpret_cast<unsigned char*>(buf);
    (void)get(&p, len);
    buf[N - 1] = '\0';
}

// A confirmation that leaves a setting as it is changes nothing and sends
// nothing: opening a page and confirming it must not re-run what a new value
// would (the first SSID of an unprovisioned unit becomes its default Wi-Fi
// block, for one).
bool text_unchanged(const char* edited, int (*get)(unsigned char**, int), int len) {
    unsigned char stored[kMacLen + 1] = {};
    unsigned char* p = stored;
    return get(&p, len) == 0 && std::memcmp(stored, edited, static_cast<std::size_t>(len)) == 0;
}

void report_unchanged(const char* page) {
    platform::console_printf("%s unchanged, nothing sent\n", page);
}

// true when the module, by its report on the connection that is up now, has
// this WDS state (and, with WDS on, this peer address) already.
bool module_has_wds(const WdsInfo& want) {
    WifiAllInfo info;
    if (iWifiAllInfoGetCurrent(&info) != 0 || info.wdsEnable != want.enable)
        return false;
    return want.enable != kWdsOn || std::memcmp(info.wdsMac, want.mac, sizeof want.mac) == 0;
}

void show_invalid_passwd() {
    {
        LcdDriverLock ui;
        DisplayManager_stopAllMotion();
        LcdDriver_putString(0, 0, spaceString);
        LcdDriver_putString(1, 0, spaceString);
        LcdDriver_cursorOff();
        LcdDriver_putString(0, 1, "    error    ");
        LcdDriver_putString(1, 1, kInvalidPasswd);
    }
    platform::sleep_us(kNoticeUs);
}

// Where the list was left.
LcdMenuState m_menuWirelessState = {};

// Where each page was left.
LcdChildState m_menuFrequencyState = {0};
LcdChildState m_menuSsidState = {0};
LcdChildState m_menuPasswordState = {0};
LcdChildState m_menuWdsSetState = {0};
LcdChildState m_menuWdsMac1State = {0};

} // namespace

char m_ssid[17] = {};
char m_password[17] = {};
char m_wdsMac1[18] = "00:00:00:00:00:00";
const char* const m_itemSsid[1] = {m_ssid};

constexpr LcdMenu m_menuWireless = {
    5,          m_itemWireless,     MenuWireless_selectCb, LcdManager_openParent,
    &m_menuTop, MenuWireless_enter, &m_menuWirelessState};
constexpr LcdChildMenu m_menuFrequency = {CHILD_LIST,
                                          "Channel freq",
                                          kFrequencyCount,
                                          m_itemFrequency,
                                          MenuWireless_frequencySelectCb,
                                          MenuWireless_toCb,
                                          nullptr,
                                          &m_menuFrequencyState};
constexpr LcdChildMenu m_menuSsid = {
    CHILD_TEXT,        "SSID",  kTextLen,        m_itemSsid, MenuWireless_ssidSelectCb,
    MenuWireless_toCb, nullptr, &m_menuSsidState};
constexpr LcdChildMenu m_menuPassword = {CHILD_TEXT,
                                         "Password",
                                         kTextLen,
                                         m_itemPassword,
                                         MenuWireless_passwordSelectCb,
                                         MenuWireless_toCb,
                                         nullptr,
                                         &m_menuPasswordState};
constexpr LcdChildMenu m_menuWdsSet = {
    CHILD_TOGGLE, "WDS set",         2, m_itemWdsSet, MenuWireless_wdsSelectCb, MenuWireless_toCb,
    nullptr,      &m_menuWdsSetState};
constexpr LcdChildMenu m_menuWdsMac1 = {CHILD_HEX,
                                        "WDS MAC1",
                                        kMacLen,
                                        m_itemWdsMac1,
                                        MenuWireless_wdsMac1SelectCb,
                                        MenuWireless_toCb,
                                        nullptr,
                                        &m_menuWdsMac1State};

void MenuWireless_enter() {
    platform::console_printf("Enter Wireless Menu\n");
    take_over_report();
    MenuWireless_exit();
}

void MenuWireless_exit() {
    LcdManager_opentMenu(&m_menuWireless);
}

void MenuWireless_toCb() {
    MenuWireless_exit();
}

void MenuWireless_selectCb(std::uint16_t id) {
    switch (id) {
    case WIRELESS_FREQUENCY:
        MenuWireless_frequencyEnter();
        break;
    case WIRELESS_SSID:
        MenuWireless_ssidEnter();
        break;
    case WIRELESS_PASSWORD:
        MenuWireless_passwordEnter();
        break;
    case WIRELESS_WDS:
        MenuWireless_wdsEnter();
        break;
    case WIRELESS_WDS_MAC1:
        MenuWireless_wdsMac1Enter();
        break;
    default:
        break;
    }
}

void MenuWireless_frequencyEnter() {
    unsigned short code = 0;
    if (iGetWirelessChannelFreq(&code) == 0) {
        if (code > WIFI_FREQ_DFS) {
            code = WIFI_FREQ_DFS;
            (void)iSetWirelessChannelFreq(code);
            (void)MenuWireless_set_frequency(static_cast<std::uint8_t>(code));
        }
        m_menuFrequency.state->sel = static_cast<std::uint8_t>(code);
    }
    LcdManager_openChildMenu(&m_menuFrequency);
}

void MenuWireless_ssidEnter() {
    load_text(m_ssid, iGetWirelessSSID, kTextLen);
    LcdManager_openChildMenu(&m_menuSsid);
}

void MenuWireless_passwordEnter() {
    load_text(m_password, iGetWirelessPassWd, kTextLen);
    LcdManager_openChildMenu(&m_menuPassword);
}

void MenuWireless_wdsEnter() {
    unsigned short value = 0;
    if (iGetWirelessWdsEnable(&value) == 0)
        LcdChildMenu_load(&m_menuWdsSet, value);
    LcdManager_openChildMenu(&m_menuWdsSet);
}

void MenuWireless_wdsMac1Enter() {
    load_text(m_wdsMac1, iGetWirelessWdsMac1, kMacLen);
    LcdManager_openChildMenu(&m_menuWdsMac1);
}

void MenuWireless_frequencySelectCb(int) {
    const std::uint8_t sel = m_menuFrequency.state->sel;
    unsigned short stored = 0;
    if (iGetWirelessChannelFreq(&stored) == 0 && stored == sel) {
        report_unchanged("Channel freq");
        return;
    }
    (void)iSetWirelessChannelFreq(sel);
    (void)MenuWireless_set_frequency(sel);
}

void MenuWireless_ssidSelectCb(int) {
    if (text_unchanged(m_ssid, iGetWirelessSSID, kTextLen)) {
        report_unchanged("SSID");
        return;
    }
    unsigned char text[kTextLen];
    std::memcpy(text, m_ssid, kTextLen);
    // An unprovisioned unit takes its first SSID as its default Wi-Fi block.
    if (iSetDefaultWirelessSSID_PASSWD(text, kTextLen) == 0)
        return;
    (void)iSetWirelessSSID(text, kTextLen);
    (void)iQtnMsgSetSsid(text);
}

void MenuWireless_passwordSelectCb(int) {
    // A stored passphrase that is too short is still shown as invalid.
    if (MenuWireless_refusal(&m_menuPassword) != nullptr) {
        show_invalid_passwd();
        return;
    }
    if (text_unchanged(m_password, iGetWirelessPassWd, kTextLen)) {
        report_unchanged("Password");
        return;
    }
    unsigned char text[kTextLen];
    std::memcpy(text, m_password, kTextLen);
    (void)iSetWirelessPassWd(text, kTextLen);
    (void)iQtnMsgSetPasswd(text);
}

void MenuWireless_wdsSelectCb(int) {
    const std::uint8_t sel = m_menuWdsSet.state->sel;
    // The peer address as stored: a "WDS MAC1" confirmed earlier, in this run
    // or before the last start.
    load_text(m_wdsMac1, iGetWirelessWdsMac1, kMacLen);
    WdsInfo info{};
    info.enable = sel;
    covertString2Mac(m_wdsMac1, info.mac);
    // "WDS set" is also how a new peer address reaches the module, so the
    // same state confirmed again still goes out unless the module reported
    // exactly this state and address on the current connection.
    unsigned short stored = 0;
    const bool same = iGetWirelessWdsEnable(&stored) == 0 && stored == sel;
    if (same && module_has_wds(info)) {
        report_unchanged("WDS");
        return;
    }
    if (!same)
        (void)iSetWirelessWdsEnable(sel);
    (void)iQtnMsgSetWds(info);
}

void MenuWireless_wdsMac1SelectCb(int) {
    if (text_unchanged(m_wdsMac1, iGetWirelessWdsMac1, kMacLen)) {
        report_unchanged("WDS MAC1");
        return;
    }
    // Sent with the next "WDS set".
    (void)iSetWirelessWdsMac1(reinterpret_cast<unsigned char*>(m_wdsMac1), kMacLen);
}

const char* MenuWireless_refusal(const LcdChildMenu* page) {
    if (page == &m_menuPassword && ::strnlen(m_password, kTextLen) < kMinPasswd)
        return kInvalidPasswd;
    return nullptr;
}

void covertString2Mac(const char* text, std::uint8_t* mac) {
    if (text == nullptr || mac == nullptr)
        return;
    char work[kMacLen + 1] = {};
    std::memcpy(work, text, ::strnlen(text, kMacLen));
    for (std::uint8_t i = 0; i < kMacLen && work[i] != '\0'; ++i) {
        platform::console_printf("macStr[%d] %d\n", i, work[i]);
        // 'A'..'F' and 'a'..'f' become the codes after '9', so that
        // subtracting '0' gives 10..15.
        if (work[i] >= 'A' && work[i] <= 'F')
            work[i] = static_cast<char>(work[i] - 'A' + ':');
        else if (work[i] >= 'a' && work[i] <= 'f')
            work[i] = static_cast<char>(work[i] - 'a' + ':');
    }
    std::uint8_t out[6];
    for (int k = 0; k < 6; ++k) {
        const auto hi = static_cast<std::uint8_t>(work[3 * k] - '0');
        const auto lo = static_cast<std::uint8_t>(work[3 * k + 1] - '0');
        out[k] = static_cast<std::uint8_t>(static_cast<std::uint8_t>(hi << 4) + lo);
    }
    std::memcpy(mac, out, sizeof out);
}
