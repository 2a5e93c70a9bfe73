// Status menu.
#include "menu/lcdmenu_status.h"

#include <array>
#include <cstdio>
#include <cstring>

#include "link/wifi_status.h"
#include "menu/lcdmenu_network.h"
#include "menu/lcdmenu_wireless.h"
#include "menu/menu_nav.h"
#include "platform/platform.h"

namespace {

// MenuStatus_selectCb switches on these ids, one per entry of m_itemStatus.
enum StatusId : std::uint16_t {
    STATUS_ABOUT = 100,
    STATUS_WIRELESS = 101,
    STATUS_NETWORK = 102,
    STATUS_WDS = 103,
};
// MenuStatus_wirelessInfoSelectCb dispatches on these, so 103 must match the SSID entry below.
enum WirelessInfoId : std::uint16_t {
    WIRELESS_INFO_LINK = 100,
    WIRELESS_INFO_FREQ = 101,
    WIRELESS_INFO_SSID = 103, // there is no Wi-Fi mode page
};
// MenuStatus_networkInfoSelectCb dispatches on these ids.
enum NetworkInfoId : std::uint16_t {
    NETWORK_INFO_IP = 100,
    NETWORK_INFO_NETMASK = 101,
    NETWORK_INFO_MAC = 102,
};

// The entries appear in this order on the LCD.
constexpr LcdMenuItem m_itemStatus[] = {{"About", STATUS_ABOUT},
                                        {"Wireless Info", STATUS_WIRELESS},
                                        {"Networking", STATUS_NETWORK},
                                        {"WDS", STATUS_WDS}};
constexpr LcdMenuItem m_itemWirelessInfo[] = {{"Link status", WIRELESS_INFO_LINK},
                                              {"Channel freq", WIRELESS_INFO_FREQ},
                                              {"SSID", WIRELESS_INFO_SSID}};
constexpr LcdMenuItem m_itemNetworkInfo[] = {{"IP address", NETWORK_INFO_IP},
                                             {"Netmask", NETWORK_INFO_NETMASK},
                                             {"MAC address", NETWORK_INFO_MAC}};

// The model title is the About page's heading, and its single text is the version line.
constexpr char kModelTitle[] = "Model: QZ-M70 TX";
constexpr char kVersionText[] = "Version: 4.7";
// The assertions check that the two characters before each offset are ": ", so MenuStatus_model
// and MenuStatus_version return the text just after the label.
constexpr std::size_t kModelPrefix = 7;   // "Model: "
constexpr std::size_t kVersionPrefix = 9; // "Version: "
static_assert(kModelTitle[kModelPrefix - 2] == ':' && kModelTitle[kModelPrefix - 1] == ' ');
static_assert(kVersionText[kVersionPrefix - 2] == ':' && kVersionText[kVersionPrefix - 1] == ' ');
constexpr const char* m_itemAbout[] = {kVersionText};
// Link status by the reported connected flag (0, 1); WDS state by the reported
// WDS word (0 on, 1 off). Only the low byte of such a word carries the state:
// the module leaves the others as they happen to be. Any other state shows the
// last text, "Unknown", rather than a text that does not fit.
constexpr const char* m_itemLinkStatus[] = {"      Disconnect", "       Connect", "       Unknown"};
// Indexed by state_sel, so a reported word can never index past the last text.
constexpr const char* m_itemWdsInfo[] = {"           ON", "           OFF", "         Unknown"};
// Each state page has three texts, and kStateUnknown is the index of the last one.
constexpr std::uint8_t kStateTexts = 3;
constexpr std::uint8_t kStateUnknown = 2;

// These pages show the buffers that MenuStatus_channelFreqEnter and MenuStatus_macInfoEnter fill
// on each entry.
const char* const m_itemChannelFreq[] = {m_channelFreq};
const char* const m_itemMacInfo[] = {m_macInfo};

// Channel to the centre of its 40 MHz pair, in MHz.
struct ChannelFreq {
    std::uint32_t channel;
    int mhz;
};
// The table is searched in order by MenuStatus_channelMhz, and the two channels of a pair share a
// value; for example 36 and 40 both give 5190, while 68 has no partner.
constexpr std::array<ChannelFreq, 27> kChannelFreq = {{
    {36, 5190},  {40, 5190},  {44, 5230},  {48, 5230},  {52, 5270},  {56, 5270},  {60, 5310},
    {64, 5310},  {68, 5340},  {96, 5480},  {100, 5510}, {104, 5510}, {108, 5550}, {112, 5550},
    {116, 5590}, {120, 5590}, {124, 5630}, {128, 5630}, {132, 5670}, {136, 5670}, {140, 5700},
    {149, 5755}, {153, 5755}, {157, 5795}, {161, 5795}, {165, 5835}, {169, 5835},
}};

void open_list(const LcdMenu* menu) {
    LcdManager_opentMenu(menu);
}

// Only the low byte counts: 0x12345601 gives 1, 0xFFFFFF00 gives 0, and 0x05 gives 2 (Unknown).
std::uint8_t state_sel(std::uint32_t word) {
    const auto value = static_cast<std::uint8_t>(word & 0xFFu);
    return value < kStateUnknown ? value : kStateUnknown;
}

// A text field of the record (possibly unterminated) into a 16-character page
// buffer, terminated after at most 16 characters.
void copy_text16(char (&dst)[17], const char* src, std::size_t srcSize) {
    // The zero fill terminates the text. Because at most 16 bytes are copied, dst[16] always stays
    // 0; a 20-character source is shown as its first 16.
    std::memset(dst, 0, sizeof dst);
    const std::size_t n = srcSize < 16 ? srcSize : 16;
    std::memcpy(dst, src, n);
}

// Each page entry takes a fresh report, so the info pages show the values at the moment they are
// opened.
WifiAllInfo report() {
    WifiAllInfo info;
    vWifiAllInfoGet(&info);
    return info;
}

// Where each list was left.
LcdMenuState m_menuStatusState = {};
LcdMenuState m_menuWirelessInfoState = {};
LcdMenuState m_menuNetworkInfoState = {};

// Where each page was left.
LcdChildState m_menuAboutState = {0};
// State pages get their selection from the report on each entry; the single-text pages stay on 0.
LcdChildState m_menuLinkStatusState = {0};
LcdChildState m_menuChannelFreqState = {0};
LcdChildState m_menuWifiSsidState = {0};
LcdChildState m_menuIpInfoState = {0};
LcdChildState m_menuNetmaskInfoState = {0};
LcdChildState m_menuMacInfoState = {0};
LcdChildState m_menuWdsInfoState = {0};

} // namespace

// These are filled on page entry: a four-digit frequency or "error", or the MAC address as 12 hex
// digits, each with its terminator.
char m_channelFreq[17] = {};
char m_macInfo[17] = {};

// The status list has m_menuTop as parent. Its two sub-lists below have m_menuStatus as parent and
// no enter callback.
constexpr LcdMenu m_menuStatus = {
    4,          m_itemStatus,     MenuStatus_selectCb, LcdManager_openParent,
    &m_menuTop, MenuStatus_enter, &m_menuStatusState};
constexpr LcdMenu m_menuWirelessInfo = {3,
                                        m_itemWirelessInfo,
                                        MenuStatus_wirelessInfoSelectCb,
                                        LcdManager_openParent,
                                        &m_menuStatus,
                                        nullptr,
                                        &m_menuWirelessInfoState};
constexpr LcdMenu m_menuNetworkInfo = {3,
                                       m_itemNetworkInfo,
                                       MenuStatus_networkInfoSelectCb,
                                       LcdManager_openParent,
                                       &m_menuStatus,
                                       nullptr,
                                       &m_menuNetworkInfoState};

// Info pages have no select callback, so a confirmation does nothing and only the return leaves
// them.
constexpr LcdChildMenu m_menuAbout = {CHILD_INFO, kModelTitle,     1,       m_itemAbout,
                                      nullptr,    MenuStatus_toCb, nullptr, &m_menuAboutState};
// The selection picks which of the three texts is shown; MenuStatus_linkStatusEnter sets it from
// the report.
constexpr LcdChildMenu m_menuLinkStatus = {
    CHILD_INFO, "Link status:    ",      kStateTexts, m_itemLinkStatus,
    nullptr,    MenuStatus_wirelessToCb, nullptr,     &m_menuLinkStatusState};
constexpr LcdChildMenu m_menuChannelFreq = {
    CHILD_INFO, "Frequency:      ",      1,       m_itemChannelFreq,
    nullptr,    MenuStatus_wirelessToCb, nullptr, &m_menuChannelFreqState};
constexpr LcdChildMenu m_menuWifiSsid = {
    CHILD_INFO, "Wifi SSID:      ",      1,       m_itemSsid,
    nullptr,    MenuStatus_wirelessToCb, nullptr, &m_menuWifiSsidState};
// The IP and netmask pages share the network menu's edit buffers, and their entry functions
// overwrite them with the module's report.
constexpr LcdChildMenu m_menuIpInfo = {
    CHILD_INFO, "IP address:     ",     1,       m_itemEthernetIp,
    nullptr,    MenuStatus_networkToCb, nullptr, &m_menuIpInfoState};
constexpr LcdChildMenu m_menuNetmaskInfo = {
    CHILD_INFO, "Netmask:        ",     1,       m_itemEtherNetmask,
    nullptr,    MenuStatus_networkToCb, nullptr, &m_menuNetmaskInfoState};
constexpr LcdChildMenu m_menuMacInfo = {
    CHILD_INFO, "MAC address:    ",     1,       m_itemMacInfo,
    nullptr,    MenuStatus_networkToCb, nullptr, &m_menuMacInfoState};
// The WDS page is opened straight from the status list, so it returns there through
// MenuStatus_toCb.
constexpr LcdChildMenu m_menuWdsInfo = {
    CHILD_INFO, "WDS status:     ", kStateTexts, m_itemWdsInfo,
    nullptr,    MenuStatus_toCb,    nullptr,     &m_menuWdsInfoState};

void MenuStatus_enter() {
    platform::console_printf("Enter Status Menu\n");
    open_list(&m_menuStatus);
}

void MenuStatus_selectCb(std::uint16_t id) {
    switch (id) {
    case STATUS_ABOUT:
        MenuStatus_aboutEnter();
        break;
    case STATUS_WIRELESS:
        MenuStatus_wirelessEnter();
        break;
    case STATUS_NETWORK:
        MenuStatus_networkEnter();
        break;
    case STATUS_WDS:
        MenuStatus_wdsInfoEnter();
        break;
    default:
        break;
    }
}

void MenuStatus_toCb() {
    MenuStatus_enter();
}

// The About page has one text, so it always opens on it.
void MenuStatus_aboutEnter() {
    m_menuAbout.state->sel = 0;
    LcdManager_openChildMenu(&m_menuAbout);
}

void MenuStatus_wirelessEnter() {
    platform::console_printf("Enter Wireless Info Menu\n");
    open_list(&m_menuWirelessInfo);
}

void MenuStatus_networkEnter() {
    platform::console_printf("Enter Network Info Menu\n");
    open_list(&m_menuNetworkInfo);
}

// The WDS word is 0 for on and 1 for off; any other low byte shows "Unknown".
void MenuStatus_wdsInfoEnter() {
    m_menuWdsInfo.state->sel = state_sel(report().wdsEnable);
    LcdManager_openChildMenu(&m_menuWdsInfo);
}

void MenuStatus_wirelessInfoSelectCb(std::uint16_t id) {
    switch (id) {
    case WIRELESS_INFO_LINK:
        MenuStatus_linkStatusEnter();
        break;
    case WIRELESS_INFO_FREQ:
        MenuStatus_channelFreqEnter();
        break;
    case WIRELESS_INFO_SSID:
        MenuStatus_wifiSsidEnter();
        break;
    default:
        break;
    }
}

void MenuStatus_networkInfoSelectCb(std::uint16_t id) {
    switch (id) {
    case NETWORK_INFO_IP:
        MenuStatus_ipInfoEnter();
        break;
    case NETWORK_INFO_NETMASK:
        MenuStatus_netmaskInfoEnter();
        break;
    case NETWORK_INFO_MAC:
        MenuStatus_macInfoEnter();
        break;
    default:
        break;
    }
}

// The link, frequency and SSID pages return to the wireless info list.
void MenuStatus_wirelessToCb() {
    MenuStatus_wirelessEnter();
}

// The IP, netmask and MAC pages return to the network info list.
void MenuStatus_networkToCb() {
    MenuStatus_networkEnter();
}

void MenuStatus_linkStatusEnter() {
    // The connected flag gives 0 for "Disconnect" and 1 for "Connect"; any other low byte gives
    // "Unknown".
    m_menuLinkStatus.state->sel = state_sel(report().connected);
    LcdManager_openChildMenu(&m_menuLinkStatus);
}

void MenuStatus_channelFreqEnter() {
    MenuStatus_Channel2Freq(report().channel);
    LcdManager_openChildMenu(&m_menuChannelFreq);
}

void MenuStatus_wifiSsidEnter() {
    // An SSID of 16 characters or more is shown cut to 16.
    const WifiAllInfo info = report();
    // The SSID is copied into the wireless menu's buffer, which the SSID page shows.
    copy_text16(m_ssid, info.ssid, sizeof info.ssid);
    LcdManager_openChildMenu(&m_menuWifiSsid);
}

void MenuStatus_ipInfoEnter() {
    const WifiAllInfo info = report();
    // The report's address is written into the network menu's edit buffer. The network editor
    // reloads from its stored setting on its own entry.
    copy_text16(m_ethernetAddr, info.ipAddr, sizeof info.ipAddr);
    LcdManager_openChildMenu(&m_menuIpInfo);
}

void MenuStatus_netmaskInfoEnter() {
    const WifiAllInfo info = report();
    copy_text16(m_ethernetMask, info.netmask, sizeof info.netmask);
    LcdManager_openChildMenu(&m_menuNetmaskInfo);
}

void MenuStatus_macInfoEnter() {
    const WifiAllInfo info = report();
    // Six bytes become 12 uppercase hex digits with no separators; with the terminator that is 13
    // of the 17 bytes.
    std::snprintf(m_macInfo, sizeof m_macInfo, "%02X%02X%02X%02X%02X%02X", info.mac[0], info.mac[1],
                  info.mac[2], info.mac[3], info.mac[4], info.mac[5]);
    LcdManager_openChildMenu(&m_menuMacInfo);
}

// A channel that is not in the table, such as 1, gives -1.
int MenuStatus_channelMhz(std::uint32_t channel) {
    for (const ChannelFreq& c : kChannelFreq) {
        if (c.channel == channel)
            return c.mhz;
    }
    return -1;
}

// Example: channel 149 gives "5755", and channel 0 gives -1 and so "error".
void MenuStatus_Channel2Freq(std::uint32_t channel) {
    const int mhz = MenuStatus_channelMhz(channel);
    if (mhz >= 0) {
        std::snprintf(m_channelFreq, sizeof m_channelFreq, "%d", mhz);
        return;
    }
    std::snprintf(m_channelFreq, sizeof m_channelFreq, "%s", "error");
}

// The pointer points into a constant, so it stays valid for as long as the program runs.
const char* MenuStatus_model() {
    return kModelTitle + kModelPrefix;
}

const char* MenuStatus_version() {
    return kVersionText + kVersionPrefix;
}
