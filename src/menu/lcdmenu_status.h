#pragma once
// Status menu: read-only pages with the model and version, the wireless link
// as the Wi-Fi module last reported it (link, channel frequency, SSID), the
// module's network addresses and MAC, and its WDS state. Each page is a
// snapshot taken when it is opened.
#include <cstdint>

#include "menu/lcd_menu.h"

extern const LcdMenu m_menuStatus;
extern const LcdMenu m_menuWirelessInfo;
extern const LcdMenu m_menuNetworkInfo;
extern const LcdChildMenu m_menuAbout;
extern const LcdChildMenu m_menuLinkStatus;
extern const LcdChildMenu m_menuChannelFreq;
extern const LcdChildMenu m_menuWifiSsid;
extern const LcdChildMenu m_menuIpInfo;
extern const LcdChildMenu m_menuNetmaskInfo;
extern const LcdChildMenu m_menuMacInfo;
extern const LcdChildMenu m_menuWdsInfo;

// The frequency page's text: the frequency in MHz, or "error".
extern char m_channelFreq[17];
// The MAC page's text: 12 capital hex digits.
extern char m_macInfo[17];

// Prints "Enter Status Menu" and opens the status list.
void MenuStatus_enter();
void MenuStatus_selectCb(std::uint16_t id);
// Back to the status list from the About and WDS pages (the two lists below
// the status list go back to it as their parent).
void MenuStatus_toCb();

void MenuStatus_aboutEnter();
void MenuStatus_wirelessEnter();
void MenuStatus_networkEnter();
void MenuStatus_wdsInfoEnter();
void MenuStatus_wirelessInfoSelectCb(std::uint16_t id);
void MenuStatus_networkInfoSelectCb(std::uint16_t id);
void MenuStatus_wirelessToCb();
void MenuStatus_networkToCb();

void MenuStatus_linkStatusEnter();
void MenuStatus_channelFreqEnter();
void MenuStatus_wifiSsidEnter();
void MenuStatus_ipInfoEnter();
void MenuStatus_netmaskInfoEnter();
void MenuStatus_macInfoEnter();

// Writes the frequency of a 5 GHz channel (the centre of its 40 MHz pair) into
// m_channelFreq as a decimal number, "error" for a channel not in the table.
void MenuStatus_Channel2Freq(std::uint32_t channel);
// The centre of a 5 GHz channel's 40 MHz pair in MHz, as the frequency page
// shows it; -1 for a channel not in the table.
int MenuStatus_channelMhz(std::uint32_t channel);

// The model and the version as the About page shows them (without the
// "Model: " and "Version: " labels).
const char* MenuStatus_model();
const char* MenuStatus_version();
