// Home status screen: fields, whole-screen redraw and the Baseline notice.
#include "menu/lcdmenu_display.h"

#include <cstring>

#include "base/unit_state.h"
#include "hw/lcd_driver.h"
#include "link/peer_state.h"
#include "menu/display_manager.h"
#include "menu/lcd_menu.h"
#include "menu/menu_nav.h"
#include "platform/platform.h"

namespace {

// Format code for no video input. It is stored by MenuDisplay_initialize and hides the bit-rate
// field in MenuDisplay_enter.
constexpr int kNoInput = 255;
// Two seconds, the time the Baseline notice stays before the caller's next drawing.
constexpr std::uint32_t kNoticeUs = 2000000;

struct FormatText {
    int code;
    const char* text;
};
// The lookup keeps the last matching entry. A code not listed shows kFormatUnknown.
constexpr FormatText kFormatTexts[] = {
    {2, "525i/59.94"},
    {3, "625i/50"},
    {9, "720p/60"},
    {10, "720p/50"},
    {11, "1080i/60"},
    {12, "1080i/50"},
    {13, "3G-A1080p60"},
    {14, "3G-A1080p50"},
    {15, "1080p/24"},
    {16, "1080p/30"},
    {17, "1080p/23.98"},
    {18, "1080p/29.97"},
    {19, "3G-A1080p59"},
    {20, "720p/59.94"},
    {21, "1080i/59.94"},
    {22, "1080P24_PSF"},
    {23, "1080P23_PSF"},
    {24, "1080p/25"},
    {25, "1080P25_PSF"},
    {26, "1080P29_PSF"},
    {27, "1080P30_PSF"},
    {28, "3G-B1080p60"},
    {29, "3G-B1080p59"},
    {30, "3G-B1080p50"},
    {kVideoFomatSdRateError, "ERROR"},
    {kVideoFomatProfileError, "PROFILE_ERR"},
    {kNoInput, "NO_VIDEO_IN"},
};
constexpr const char* kFormatUnknown = "NOT_SUPPORT";
// The format takes columns 0-11; columns 12-15 belong to the system state or link speed.
constexpr std::size_t kFormatColumns = 12;
static_assert(sizeof("3G-A1080p60") - 1 <= kFormatColumns, "format texts fit their field");

// Indexed by state. A state beyond the table leaves the four columns blank.
constexpr const char* kStateWords[] = {"INIT", "WAIT", "FAIL", "ERR"};

// The start column lies inside columns 6-9, which MenuDisplay_videoBit blanks before writing.
struct BitText {
    const char* text;
    std::uint8_t column;
};
// By bit-rate code: 0..4 the rates, 5 AUTO, 6 none.
constexpr BitText kBitTexts[] = {{"3M", 7},  {"5M", 7},   {"10M", 6}, {"20M", 6},
                                 {"25M", 6}, {"AUTO", 6}, {"0M", 7}};

// Signal bars: LCD icons 3 (lowest) to 7 (full height).
constexpr std::uint8_t kFirstBarIcon = 3;
// Levels 1 to 5 draw that many bars in columns 0-4, with icons 3 upwards.
constexpr int kMaxBars = 5;

// Writes the last n characters of spaceString. For example, n 4 starts at offset 12 and writes
// four spaces. n must not exceed 16.
void blank(std::uint8_t row, std::uint8_t col, std::size_t n) {
    LcdDriver_putString(row, col, spaceString + (sizeof spaceString - 1 - n));
}

void put_digit(std::uint8_t row, std::uint8_t col, int digit) {
    LcdDriver_putChar(row, col, static_cast<std::uint8_t>('0' + digit));
}

// Which notice row 0 shows for an input that refuses the Baseline profile.
struct NoticeLine {
    const char* text;
    std::uint8_t column;
};
// Codes not listed get no row-0 line, only "support baseline" on row 1.
NoticeLine baseline_notice(int code) {
    switch (code) {
    case 22:
    case 23:
    case 25:
    case 26:
    case 27:
        return {"1080PSF does not", 0};
    case 11:
    case 12:
    case 21:
        return {"1080i does not", 1};
    case 2:
    case 3:
        return {" SD does not", 1};
    default:
        return {nullptr, 0};
    }
}

} // namespace

void MenuDisplay_initialize() {
    m_videoFomat.store(kNoInput);
    m_linkSpeed.store(0);
    m_sinal.store(0);
    m_snr.store(0.0f);
}

// Redraws every home field from the stored values. While the peer is disconnected the state field
// shows WAIT instead of the link speed. The bit rate shows only when the peer is connected and a
// video input is present.
void MenuDisplay_enter() {
    LcdDriverLock ui;
    LcdManager_setOpenState(0);
    const int format = m_videoFomat.load();
    const bool connected = ClientSocket_connected.load() == kPeerConnected;
    MenuDisplay_videoFomat(format);
    if (connected)
        MenuDisplay_linkSpeed(m_linkSpeed.load());
    else
        MenuDisplay_systemState(kDisplayStateWait, 0);
    MenuDisplay_signal(m_sinal.load());
    MenuDisplay_videoBit(connected && format != kNoInput ? m_videoBit.load() : kDisplayBitNone);
    MenuDisplay_snr(m_snr.load());
}

void MenuDisplay_toCb(const LcdMenu*) {
    MenuDisplay_enter();
}

// Returns -1 without drawing while a menu is open; otherwise redraws the home screen and returns
// 0.
int MenuDisplay_redrawIfHome() {
    LcdDriverLock ui;
    if (m_menu_open.load() != 0)
        return -1;
    MenuDisplay_enter();
    return 0;
}

// Also refuses with -1 while m_menu_display_info is set.
int MenuDisplay_refreshIfIdle() {
    LcdDriverLock ui;
    if (m_menu_open.load() != 0 || m_menu_display_info.load() != 0)
        return -1;
    MenuDisplay_enter();
    return 0;
}

// The lock is released before the two-second wait. Nothing here redraws afterwards, so the notice
// stays until another drawing replaces it.
void MenuDisplay_string(int code) {
    {
        LcdDriverLock ui;
        // No effect of the screen below may write over the notice.
        DisplayManager_stopAllMotion();
        LcdDriver_putString(0, 0, spaceString);
        LcdDriver_putString(1, 0, spaceString);
        LcdDriver_cursorOff();
        const NoticeLine top = baseline_notice(code);
        if (top.text != nullptr)
            LcdDriver_putString(0, top.column, top.text);
        LcdDriver_putString(1, 0, "support baseline");
    }
    platform::sleep_us(kNoticeUs);
}

// Stops all effects and blanks columns 0-11 before writing the format, so a shorter text leaves no
// trace of a longer one.
void MenuDisplay_videoFomat(int code) {
    const char* text = kFormatUnknown;
    for (const FormatText& f : kFormatTexts)
        if (f.code == code)
            text = f.text;
    LcdDriverLock ui;
    DisplayManager_stopAllMotion();
    blank(0, 0, kFormatColumns);
    LcdDriver_cursorOff();
    LcdDriver_putString(0, 0, text);
}

void MenuDisplay_systemState(std::uint32_t state, std::uint32_t) {
    LcdDriverLock ui;
    blank(0, 12, 4);
    if (state < sizeof kStateWords / sizeof kStateWords[0])
        LcdDriver_putString(0, 12, kStateWords[state]);
}

// Right-aligned before the 'M' in column 15. For example, 100 gives digits at 12-14 and 5 gives a
// single digit at 14. Speeds of 1000 or more leave the field blank and print a message.
void MenuDisplay_linkSpeed(std::uint16_t speed) {
    LcdDriverLock ui;
    blank(0, 12, 4);
    if (speed >= 1000) {
        platform::console_printf("Invalid link speed\n");
        return;
    }
    LcdDriver_putChar(0, 15, 'M');
    put_digit(0, 14, speed % 10);
    if (speed >= 10)
        put_digit(0, 13, speed / 10 % 10);
    if (speed >= 100)
        put_digit(0, 12, speed / 100);
}

void MenuDisplay_signal(int level) {
    LcdDriverLock ui;
    blank(1, 0, 6);
    if (level < 1 || level > kMaxBars)
        return;
    for (int i = 0; i < level; ++i)
        LcdDriver_putChar(1, static_cast<std::uint8_t>(i),
                          static_cast<std::uint8_t>(kFirstBarIcon + i));
}

// Codes 0 to kDisplayBitNone index kBitTexts. Other codes leave columns 6-9 blank.
void MenuDisplay_videoBit(int code) {
    LcdDriverLock ui;
    blank(1, 6, 4);
    if (code < 0 || code > kDisplayBitNone)
        return;
    const BitText& b = kBitTexts[code];
    LcdDriver_putString(1, b.column, b.text);
}

void MenuDisplay_snr(float value) {
    LcdDriverLock ui;
    blank(1, 10, 6);
    if (value < 0.0f || value >= 100.0f)
        return;
    LcdDriver_putString(1, 14, "dB");
    // Truncates rather than rounds, so 12.96 shows as 12.9.
    const int t = static_cast<int>(value * 10.0f);
    const int d = t % 10;
    const int whole = static_cast<int>(value);
    const int u = whole % 10;
    const int h = whole / 10;
    if (d == 0) {
        put_digit(1, 13, u);
        if (h != 0)
            put_digit(1, 12, h);
    } else {
        put_digit(1, 13, d);
        LcdDriver_putChar(1, 12, '.');
        put_digit(1, 11, u);
        if (h != 0)
            put_digit(1, 10, h);
    }
}

// Each update stores the value before drawing it, so MenuDisplay_enter can redraw the same value
// later.
void MenuDisplay_updateVideoFomat(int code) {
    m_videoFomat.store(code);
    MenuDisplay_videoFomat(code);
}

void MenuDisplay_updateSystemState(std::uint32_t state, std::uint32_t second) {
    m_systemState.store(state);
    MenuDisplay_systemState(state, second);
}

void MenuDisplay_updateLinkSpeed(std::uint16_t speed) {
    m_linkSpeed.store(speed);
    MenuDisplay_linkSpeed(speed);
}

void MenuDisplay_updateSignal(int level) {
    m_sinal.store(level);
    MenuDisplay_signal(level);
}

void MenuDisplay_updateVideoBit(int code) {
    m_videoBit.store(code);
    MenuDisplay_videoBit(code);
}

void MenuDisplay_updateSnr(float value) {
    m_snr.store(value);
    MenuDisplay_snr(value);
}
