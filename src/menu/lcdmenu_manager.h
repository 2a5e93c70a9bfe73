#pragma once
// Menu manager: front-panel button commands turned into menu engine calls.
//
// Only the shared flag exists so far; the menu manager adds the rest here.
#include <atomic>

// Non-zero while a menu is open on the LCD. Written by the menu manager, read by
// the supervision loop and the wireless-status thread (which redraw the home
// screen only while no menu is open).
extern std::atomic<unsigned char> m_menu_open;
