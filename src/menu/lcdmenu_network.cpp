// Network menu.
#include "menu/lcdmenu_network.h"

#include <arpa/inet.h>
#include <cstring>

#include "link/search_ip.h"
#include "menu/lcdmenu_common.h"
#include "menu/menu_nav.h"
#include "params/ctrl_sys_param.h"
#include "platform/platform.h"

namespace {

// MenuNetwork_selectCb switches on these ids, and each is carried by one entry of m_itemEthernet.
enum NetworkId : std::uint16_t {
    NETWORK_IP = 101,
    NETWORK_NETMASK = 102,
    NETWORK_GATEWAY = 103,
    NETWORK_LOCAL_IP = 104,
};

// The order of the entries is the order of the list on the LCD.
constexpr LcdMenuItem m_itemEthernet[] = {{"IP address", NETWORK_IP},
                                          {"Netmask", NETWORK_NETMASK},
                                          {"Gateway", NETWORK_GATEWAY},
                                          {"Codec Local IP", NETWORK_LOCAL_IP}};
// Four three-digit groups and three dots make 4*3+3 = 15. This is the editors' item count and the
// index where load_fixed puts the terminator.
constexpr std::uint8_t kFixedLen = 15; // "000.000.000.000"
// The settings getters and setters exchange 16-byte records.
constexpr int kTextLen = 16;           // an address setting

// These item arrays point at the edit buffers themselves, so each page shows and edits the text
// that its enter function loads.
const char* const m_itemGateway[] = {m_gateway};
const char* const m_itemLocalIp[] = {m_localIp};

using Getter = int (*)(unsigned char**, int);
using Setter = int (*)(unsigned char*, int);

// The stored address into an editor's buffer, in the fixed form.
void load_fixed(char (&buf)[17], Getter get) {
    // The extra zero byte keeps the record terminated after a full 16-byte read.
    unsigned char stored[kTextLen + 1] = {};
    unsigned char* p = stored;
    if (get(&p, kTextLen) == 0) {
        std::memset(buf, 0, sizeof buf);
        std::memcpy(buf, stored, kTextLen);
        CovertIpFillZero(buf, buf);
    }
    // Whatever length the conversion leaves, the page never sees more than 15 characters.
    buf[kFixedLen] = '\0';
}

// The edited address in plain dotted form, stored NUL-padded.
void store_plain(char (&buf)[17], Setter set) {
    // The conversion is in place, so after a confirmation the buffer holds the plain form until
    // the next load_fixed.
    CovertIpDeleteZero(buf, buf);
    // The zero-filled record stores the address followed by NULs, and strnlen caps the copy at 16
    // bytes.
    unsigned char text[kTextLen] = {};
    std::memcpy(text, buf, ::strnlen(buf, kTextLen));
    (void)set(text, kTextLen);
}

// The address is read back from the settings, not from an edit buffer, so the packet holds the
// value just stored together with the two that did not change. text has 17 bytes, so inet_addr
// always gets a terminated string.
std::uint32_t stored_addr(Getter get) {
    char text[kTextLen + 1] = {};
    unsigned char* p = reinterpret_cast<unsigned char*>(text);
    (void)get(&p, kTextLen);
    return ::inet_addr(text);
}

// All three of the module's stored addresses go with each set command.
void send_module_addresses(int cmd) {
    // Only the three addresses are filled in; cmd tells the module which one was edited.
    SearchIpPacket info{};
    info.ipAddr = stored_addr(iGetWifiEthernetIpAddress);
    info.netmask = stored_addr(iGetEthernetNetmask);
    info.gateway = stored_addr(iGetEthernetGatewayIp);
    (void)SetIp_sendbuff(info, cmd);
}

// Where the list was left.
LcdMenuState m_menuEthernetState = {};

// Where each page was left.
LcdChildState m_menuEthernetIpState = {0};
// Address pages start on selection 0.
LcdChildState m_menuEtherNetmaskState = {0};
LcdChildState m_menuGatewayState = {0};
LcdChildState m_menuLocalIpState = {0};

} // namespace

// These texts are shown until the first load, and then after a status-page entry or a cancelled
// edit. The 17 bytes hold 15 characters, the terminator at 15 and a zero byte at 16.
char m_ethernetAddr[17] = "000.000.000.000";
char m_ethernetMask[17] = "000.000.000.000";
char m_gateway[17] = "000.000.000.000";
char m_localIp[17] = "000.000.000.000";
const char* const m_itemEthernetIp[1] = {m_ethernetAddr};
const char* const m_itemEtherNetmask[1] = {m_ethernetMask};

// The network list has four entries, with m_menuTop as parent.
constexpr LcdMenu m_menuEthernet = {
    4,          m_itemEthernet,    MenuNetwork_selectCb, LcdManager_openParent,
    &m_menuTop, MenuNetwork_enter, &m_menuEthernetState};
// For the address pages the count is kFixedLen, the number of editable characters. There is no
// change callback, so nothing is stored or sent until a confirmation.
constexpr LcdChildMenu m_menuEthernetIp = {CHILD_IP,
                                           "IP address",
                                           kFixedLen,
                                           m_itemEthernetIp,
                                           MenuNetwork_ethernetIpSelectCb,
                                           MenuNetwork_toCb,
                                           nullptr,
                                           &m_menuEthernetIpState};
constexpr LcdChildMenu m_menuEtherNetmask = {CHILD_IP,
                                             "Netmask",
                                             kFixedLen,
                                             m_itemEtherNetmask,
                                             MenuNetwork_etherNetmaskSelectCb,
                                             MenuNetwork_toCb,
                                             nullptr,
                                             &m_menuEtherNetmaskState};
constexpr LcdChildMenu m_menuGateway = {
    CHILD_IP,         "Gateway", kFixedLen,          m_itemGateway, MenuNetwork_gatewaySelectCb,
    MenuNetwork_toCb, nullptr,   &m_menuGatewayState};
constexpr LcdChildMenu m_menuLocalIp = {CHILD_IP,
                                        "Codec Local IP",
                                        kFixedLen,
                                        m_itemLocalIp,
                                        MenuNetwork_localIpSelectCb,
                                        MenuNetwork_toCb,
                                        nullptr,
                                        &m_menuLocalIpState};

void MenuNetwork_enter() {
    platform::console_printf("Enter Ethernet Menu\n");
    // The list shows what the module says now, when it answers (at most 3 s).
    SearchIpPacket answer{};
    // Zero means the module answered. Otherwise the stored settings stay as they were, and the
    // list opens anyway.
    if (SearchIp_sendbuff(&answer) == 0)
        vSearchIpApplyAnswer(answer);
    else
        platform::console_printf("\n\r [host] Search wifi module IP failed.\n");
    LcdManager_opentMenu(&m_menuEthernet);
}

void MenuNetwork_selectCb(std::uint16_t id) {
    switch (id) {
    case NETWORK_IP:
        MenuNetwork_ethernetIpEnter();
        break;
    case NETWORK_NETMASK:
        MenuNetwork_etherNetmaskEnter();
        break;
    case NETWORK_GATEWAY:
        MenuNetwork_gatewayEnter();
        break;
    case NETWORK_LOCAL_IP:
        MenuNetwork_localIpEnter();
        break;
    default:
        break;
    }
}

// All four pages return here, so leaving an editor runs the address search again before the list
// reappears.
void MenuNetwork_toCb() {
    MenuNetwork_enter();
}

// The buffer is reloaded from the settings on every entry, so an earlier cancelled edit is
// dropped.
void MenuNetwork_ethernetIpEnter() {
    load_fixed(m_ethernetAddr, iGetWifiEthernetIpAddress);
    platform::console_printf("m_ethernetAddr = %s\n", m_ethernetAddr);
    LcdManager_openChildMenu(&m_menuEthernetIp);
}

void MenuNetwork_etherNetmaskEnter() {
    load_fixed(m_ethernetMask, iGetEthernetNetmask);
    LcdManager_openChildMenu(&m_menuEtherNetmask);
}

void MenuNetwork_gatewayEnter() {
    load_fixed(m_gateway, iGetEthernetGatewayIp);
    LcdManager_openChildMenu(&m_menuGateway);
}

void MenuNetwork_localIpEnter() {
    load_fixed(m_localIp, iGetCodecLocalIpAddress);
    LcdManager_openChildMenu(&m_menuLocalIp);
}

// The address is stored before sending, because send_module_addresses reads all three from the
// settings.
void MenuNetwork_ethernetIpSelectCb(int) {
    store_plain(m_ethernetAddr, iSetWifiEthernetIpAddress);
    platform::console_printf("m_ethernetAddr = %s\n", m_ethernetAddr);
    send_module_addresses(SEARCH_IP_CMD_SET_IPADDR);
}

void MenuNetwork_etherNetmaskSelectCb(int) {
    store_plain(m_ethernetMask, iSetEthernetNetmask);
    send_module_addresses(SEARCH_IP_CMD_SET_NETMASK);
}

void MenuNetwork_gatewaySelectCb(int) {
    store_plain(m_gateway, iSetEthernetGatewayIp);
    send_module_addresses(SEARCH_IP_CMD_SET_GATEWAY);
}

void MenuNetwork_localIpSelectCb(int) {
    // Kept in the fixed form; start-up drops the leading zeros when it
    // configures eth0, so nothing changes before the next start.
    unsigned char text[kTextLen] = {};
    // 15 characters are copied into a zeroed 16-byte record, so byte 15 stays NUL.
    std::memcpy(text, m_localIp, kFixedLen);
    (void)iSetCodecLocalIpAddress(text, kTextLen);
}
