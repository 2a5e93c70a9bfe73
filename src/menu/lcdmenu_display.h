#pragma once
// Home status screen, shown while the menu is not in use:
//
//   row 0  cols 0-11 input format text    cols 12-15 link state word or "NNNM"
//   row 1  cols 0-5  signal bars   cols 6-9 bit rate   cols 10-15 SNR "NN.NdB"
//
// The values live in variables other modules update; the screen is redrawn as
// a whole by MenuDisplay_enter, never by a timer of its own.
#include <atomic>
#include <cstdint>

#include "base/unit_state.h"

struct LcdMenu;

// Link state words of row 0, column 12.
constexpr std::uint32_t kDisplayStateInit = 0;
constexpr std::uint32_t kDisplayStateWait = 1;
constexpr std::uint32_t kDisplayStateFail = 2;
constexpr std::uint32_t kDisplayStateErr = 3;
// Bit-rate code shown while there is no peer or no input ("0M").
constexpr int kDisplayBitNone = 6;

// Input format 255 (none), link speed, signal and SNR 0.
void MenuDisplay_initialize();

// Draws the whole screen and marks the menu closed (m_menu_open 0), under the
// UI lock.
void MenuDisplay_enter();
// The top menu's exit: back to the home screen.
void MenuDisplay_toCb(const LcdMenu* menu);

// Redraws the home screen only while no menu is open; the test and the drawing
// hold the UI lock together, so a menu opened meanwhile is never drawn over.
// 0 when drawn, -1 when a menu was open. For the supervision loop.
int MenuDisplay_redrawIfHome();
// The same, and also skipped while the supervision loop is drawing the home
// screen or its notice (m_menu_display_info). For the wireless-status thread.
int MenuDisplay_refreshIfIdle();

// The two-line notice that the input (format code) does not allow the Baseline
// profile, then a 2 s wait. Shown whatever is on the LCD; it stays until the
// next redraw.
void MenuDisplay_string(int code);

// Field drawers, each blanking its own columns first. The input format field
// also stops every display effect and hides the cursor.
void MenuDisplay_videoFomat(int code);
void MenuDisplay_systemState(std::uint32_t state, std::uint32_t second);
void MenuDisplay_linkSpeed(std::uint16_t speed);
void MenuDisplay_signal(int level);
void MenuDisplay_videoBit(int code);
void MenuDisplay_snr(float value);

// Field updaters: store the value and redraw only that field.
void MenuDisplay_updateVideoFomat(int code);
void MenuDisplay_updateSystemState(std::uint32_t state, std::uint32_t second);
void MenuDisplay_updateLinkSpeed(std::uint16_t speed);
void MenuDisplay_updateSignal(int level);
void MenuDisplay_updateVideoBit(int code);
void MenuDisplay_updateSnr(float value);
