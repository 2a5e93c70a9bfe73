#pragma once
// Network menu: the Wi-Fi module's IP address, netmask and gateway (sent to the
// module with the address-search protocol) and the unit's own address on eth0,
// the "Codec Local IP" (used from the next start). Addresses are edited in the
// fixed form "000.000.000.000". Every entry into the list first asks the module
// for its configuration (up to 3 s).
#include <cstdint>

#include "menu/lcd_menu.h"

extern const LcdMenu m_menuEthernet;
extern const LcdChildMenu m_menuEthernetIp;
extern const LcdChildMenu m_menuEtherNetmask;
extern const LcdChildMenu m_menuGateway;
extern const LcdChildMenu m_menuLocalIp;

// The edited texts: 15 characters of the fixed form and a terminator that no
// page overwrites. The address and netmask buffers, with their item arrays,
// are also the texts of the status menu's information pages.
extern char m_ethernetAddr[17];
extern char m_ethernetMask[17];
extern char m_gateway[17];
extern char m_localIp[17];
extern const char* const m_itemEthernetIp[1];
extern const char* const m_itemEtherNetmask[1];

// Prints "Enter Ethernet Menu", runs the address search (the answer goes into
// the settings in memory) and opens the network list.
void MenuNetwork_enter();
void MenuNetwork_selectCb(std::uint16_t id);
void MenuNetwork_toCb();

void MenuNetwork_ethernetIpEnter();
void MenuNetwork_etherNetmaskEnter();
void MenuNetwork_gatewayEnter();
void MenuNetwork_localIpEnter();

// Called only with a valid address (the editor checks it first).
void MenuNetwork_ethernetIpSelectCb(int arg);
void MenuNetwork_etherNetmaskSelectCb(int arg);
void MenuNetwork_gatewaySelectCb(int arg);
void MenuNetwork_localIpSelectCb(int arg);
