#pragma once
// System menu: four maintenance actions, each behind a "Yes"/"No" question:
// restore the factory settings, update the firmware from files in /tmp, reboot
// the unit (telling the Wi-Fi module first) and reboot after a codec problem.
// All of them end in a reboot, except a firmware update without an archive or
// one that failed. Last, "Web access" shows the web console's one-time code
// (base/web_code.h) and the time it stays valid.
#include <cstdint>

#include "codec/usb_update.h"
#include "menu/lcd_menu.h"

extern const LcdMenu m_menuSystem;
extern const LcdChildMenu m_menuDefaultSet;
extern const LcdChildMenu m_menuFirmwareUpdate;
extern const LcdChildMenu m_menuReboot;
extern const LcdChildMenu m_menuCodecReboot;
extern const LcdChildMenu m_menuWebAccess;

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

// "Web access code" over the code and the minutes and seconds it stays
// valid, " 123456    09:59"; a new code is made when none is valid. Enter and
// Exit go back to the System list.
void MenuSystem_webAccessEnter();
// Main thread, every pass of the supervision loop: while the page is open its
// second row follows the time left, and a code that expired or was used gives
// way to a new one. Nothing otherwise.
void MenuSystem_tick();
// The page's second row as it is now (16 characters).
const char* MenuSystem_webAccessText();
