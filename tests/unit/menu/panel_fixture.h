#pragma once
// The front panel in process: a fresh board with the LCD and the buttons up,
// commands going to the menu manager, and the display effects stepped by the
// test (one pass of the display thread at a time) instead of by the thread.
// Screens are read back from the board's HD44780 model.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "hw/button_driver.h"
#include "hw/lcd_driver.h"
#include "menu/display_manager.h"
#include "menu/lcdmenu_manager.h"
#include "platform/clock.h"
#include "platform/sim/devices/board_model.h"
#include "support/board_fixture.h"
#include "support/sandbox.h"

namespace txtest {

// A row as shown, with the menu glyphs made readable: '#' the selection block,
// '^' 'v' '>' the up, down and right arrow icons, '<' the left arrow; any other
// code outside printable ASCII shows as '?'.
inline std::string lcd_row(int row) {
    const sim::Hd44780Model m = sim::board_lcd();
    std::string s;
    for (int c = 0; c < 16; ++c) {
        const std::uint8_t code = m.shown(row, c);
        switch (code) {
        case 255:
            s += '#';
            break;
        case 0:
            s += '^';
            break;
        case 1:
            s += 'v';
            break;
        case 2:
            s += '>';
            break;
        case 127:
            s += '<';
            break;
        default:
            s += code >= 32 && code < 127 ? static_cast<char>(code) : '?';
        }
    }
    return s;
}

inline std::array<std::string, 2> lcd_screen() {
    return {lcd_row(0), lcd_row(1)};
}

// Raw codes of a row's columns [from, from + n).
inline std::string lcd_codes(int row, int from, int n) {
    const sim::Hd44780Model m = sim::board_lcd();
    std::string s;
    for (int c = from; c < from + n; ++c)
        s += static_cast<char>(m.shown(row, c));
    return s;
}

enum PanelButton : int { kUp = 0, kDown = 1, kLeft = 2, kRight = 3, kSelect = 4, kExit = 5 };

class PanelTest : public testing::Test {
protected:
    explicit PanelTest(bool virtual_clock = true) : board_(virtual_clock) {}

    void SetUp() override {
        LcdDriver_initialize();
        ButtonDriver_initialize();
        ButtonDriver_setCommandHandler(LcdManager_handleCommand);
        DisplayManager_init();
    }
    void TearDown() override {
        ButtonDriver_setCommandHandler(nullptr);
        DisplayManager_init();
        EXPECT_EQ(sim::board_lcd().lost(), 0u) << "the LCD controller dropped writes";
    }

    // A short press on the board: the driver sends the command at the release.
    // Then one pass of the display thread, so that what the new screen
    // registered has taken its first step.
    static void press(int button) {
        sim::board_button_set(button, true);
        ButtonDriver_poll();
        platform::sleep_us(30000);
        ButtonDriver_poll();
        sim::board_button_set(button, false);
        ButtonDriver_poll();
        DisplayManager_pass();
    }
    static void press(int button, int times) {
        for (int i = 0; i < times; ++i)
            press(button);
    }

    // n steps of every running effect: 35 display passes each.
    static void effect_steps(int n) {
        for (int i = 0; i < n * static_cast<int>(kDisplayTicks); ++i)
            DisplayManager_pass();
    }

    TempSandbox box_;
    ConsoleCapture console_;
    BoardSession board_;
};

} // namespace txtest
