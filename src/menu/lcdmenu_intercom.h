#pragma once
// Intercom menu: intercom on/off (its entry reads "Intercom:ON" or
// "Intercom:OFF"), microphone level and headphone level. The device levels
// follow the level pickers as they move (the menu manager's preview); a
// confirmation stores the level.
#include <cstdint>

#include "menu/lcd_menu.h"

extern LcdMenu m_menuIntercom;
extern LcdChildMenu m_menuIntercomStatus;
extern LcdChildMenu m_menuMicLevel;
extern LcdChildMenu m_menuPhoneLevel;

void MenuIntercom_initialize(LcdMenu** ppCurrentMenu);
// Prints "Enter Intercom Menu", sets the state label from the stored flag and
// opens the intercom list.
void MenuIntercom_enter();
void MenuIntercom_selectCb(std::uint16_t id);
void MenuIntercom_toCb();

void MenuIntercom_intercomStatusEnter();
void MenuIntercom_micLevelEnter();
void MenuIntercom_phoneLevelEnter();

void MenuIntercom_intercomStatusSelectCb(int arg);
void MenuIntercom_micLevelSelectCb(int arg);
void MenuIntercom_phoneLevelSelectCb(int arg);
