#pragma once
// System menu: four maintenance actions, each behind a "Yes"/"No" question:
// restore the factory settings, update the firmware from files in /tmp, reboot
// the unit (telling the Wi-Fi module first) and reboot after a codec problem.
// All of them end in a reboot, except a firmware update without an archive or
// one that failed.
#include <cstdint>

#include "codec/usb_update.h"
#include "menu/lcd_menu.h"

extern const LcdMenu m_menuSystem;
extern const LcdChildMenu m_menuDefaultSet;
extern const LcdChildMenu m_menuFirmwareUpdate;
extern const LcdChildMenu m_menuReboot;
extern const LcdChildMenu m_menuCodecReboot;

// Prints "Enter System Menu" and opens the system list.
void MenuSystem_enter();
void MenuSystem_selectCb(std::uint16_t id);
void MenuSystem_toCb();

// Open a question with the answer last confirmed ("No" at first).
void MenuSystem_defaultSetEnter();
void MenuSystem_firmwareUpdateEnter();
void MenuSystem_rebootEnter();
void MenuSystem_codecRebootEnter();

// With "Yes": the action. "No" does nothing.
void MenuSystem_defaultSetSelectCb(int arg);
void MenuSystem_firmwareUpdateSelectCb(int arg);
// The update the "Firmware update?" page runs on Yes, with these files (the
// page: the two fixed files in /tmp, named false); before_reboot runs once the
// archive is unpacked, just before the reboot. Its outcome (the page shows
// the failed and installed ones).
UsbUpdateResult MenuSystem_runUpdate(const char* kernel, const char* archive, bool named,
                                     void (*before_reboot)());
void MenuSystem_rebootSelectCb(int arg);
void MenuSystem_codecRebootSelectCb(int arg);
