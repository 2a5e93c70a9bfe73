#pragma once
// Wireless menu: the radio settings of the Wi-Fi module (channel frequency,
// SSID, passphrase, WDS on/off, the WDS peer's MAC address). A confirmed value
// is stored and, except the WDS peer address, sent to the module at once; the
// peer address goes with the next "WDS set". A value confirmed as it is stored
// changes and sends nothing ("WDS set" sends unless the module reported that
// very state and peer address on the current connection). On entry the menu takes over the
// SSID, passphrase and WDS state the module reported on the connection that is
// up now; without such a report the stored settings stay as they are.
#include <cstdint>

#include "menu/lcd_menu.h"

extern const LcdMenu m_menuWireless;
extern const LcdChildMenu m_menuFrequency;
extern const LcdChildMenu m_menuSsid;
extern const LcdChildMenu m_menuPassword;
extern const LcdChildMenu m_menuWdsSet;
extern const LcdChildMenu m_menuWdsMac1;

// Edited texts, each with a terminator after its editable characters. The SSID
// buffer and its item array are also the text of the status menu's SSID page.
extern char m_ssid[17];
extern char m_password[17];
extern char m_wdsMac1[18];
extern const char* const m_itemSsid[1];

void MenuWireless_enter();
void MenuWireless_exit();
void MenuWireless_toCb();
void MenuWireless_selectCb(std::uint16_t id);

void MenuWireless_frequencyEnter();
void MenuWireless_ssidEnter();
void MenuWireless_passwordEnter();
void MenuWireless_wdsEnter();
void MenuWireless_wdsMac1Enter();

void MenuWireless_frequencySelectCb(int arg);
void MenuWireless_ssidSelectCb(int arg);
void MenuWireless_passwordSelectCb(int arg);
void MenuWireless_wdsSelectCb(int arg);
void MenuWireless_wdsMac1SelectCb(int arg);

// The page's refusal of the text in its editor, checked before anything is
// stored (the passphrase page: "Invalid passwd" for fewer than 8 characters);
// null when the confirmation goes ahead.
const char* MenuWireless_refusal(const LcdChildMenu* page);

// "0A:1b:..." to six bytes: two hex digits every third character, the
// separators skipped by position. Characters that are not hex digits are not
// rejected. A null argument does nothing.
void covertString2Mac(const char* text, std::uint8_t* mac);
