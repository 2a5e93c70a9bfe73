#pragma once
// Intercom menu: intercom on/off (its entry reads "Intercom:ON" or
// "Intercom:OFF"), microphone level and headphone level. The device levels
// follow the level pickers as they move (their change callbacks); a
// confirmation stores the level, a cancel puts the stored level back.
#include <cstdint>

#include "menu/lcd_menu.h"

extern const LcdMenu m_menuIntercom;
extern const LcdChildMenu m_menuIntercomStatus;
extern const LcdChildMenu m_menuMicLevel;
extern const LcdChildMenu m_menuPhoneLevel;

// Prints "Enter Intercom Menu", sets the state label from the stored flag and
// opens the intercom list.
void MenuIntercom_enter();
void MenuIntercom_selectCb(std::uint16_t id);
void MenuIntercom_toCb();
// The level pickers' return: the device plays the stored level again (where a
// preview left another one), then the intercom list opens.
void MenuIntercom_micLevelToCb();
void MenuIntercom_phoneLevelToCb();

void MenuIntercom_intercomStatusEnter();
void MenuIntercom_micLevelEnter();
void MenuIntercom_phoneLevelEnter();

// The level pickers' preview: the device plays the level moved to.
void MenuIntercom_micLevelChangeCb(std::uint8_t sel);
void MenuIntercom_phoneLevelChangeCb(std::uint8_t sel);

void MenuIntercom_intercomStatusSelectCb(int arg);
void MenuIntercom_micLevelSelectCb(int arg);
void MenuIntercom_phoneLevelSelectCb(int arg);
