// The LCD driver against the board's HD44780 model: start sequence, addressing,
// translations, user characters, cursor and highlight, with no write lost.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "hw/lcd_driver.h"
#include "platform/sim/devices/board_model.h"
#include "support/board_fixture.h"
#include "support/sandbox.h"

using sim::Hd44780Model;
using txtest::BoardSession;
using Glyph = std::array<std::uint8_t, 8>;

namespace {

// The icon set as the front panel shows it, byte for byte.
constexpr Glyph kUp = {0x04, 0x0E, 0x15, 0x04, 0x04, 0x04, 0x04, 0x00};
constexpr Glyph kDown = {0x00, 0x04, 0x04, 0x04, 0x04, 0x15, 0x0E, 0x04};
constexpr Glyph kRight = {0x00, 0x04, 0x02, 0x1F, 0x02, 0x04, 0x00, 0x00};
constexpr Glyph kBar1 = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x1F};
constexpr Glyph kBar2 = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x1F, 0x1F};
constexpr Glyph kBar4 = {0x00, 0x00, 0x00, 0x00, 0x1F, 0x1F, 0x1F, 0x1F};
constexpr Glyph kBar6 = {0x00, 0x00, 0x1F, 0x1F, 0x1F, 0x1F, 0x1F, 0x1F};
constexpr Glyph kBar8 = {0x1F, 0x1F, 0x1F, 0x1F, 0x1F, 0x1F, 0x1F, 0x1F};
constexpr Glyph kAt = {0x0E, 0x11, 0x17, 0x15, 0x17, 0x10, 0x0F, 0x00};
constexpr Glyph kBackslash = {0x00, 0x10, 0x08, 0x04, 0x02, 0x01, 0x00, 0x00};
constexpr Glyph kTilde = {0x00, 0x00, 0x08, 0x15, 0x02, 0x00, 0x00, 0x00};
// Inverted glyphs.
constexpr Glyph kInvSpace = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
constexpr Glyph kInvZero = {0xF1, 0xEE, 0xEC, 0xEA, 0xE6, 0xEE, 0xF1, 0xFF};
constexpr Glyph kInvA = {0xFB, 0xF5, 0xEE, 0xEE, 0xE0, 0xEE, 0xEE, 0xFF};

// The icons in slot order 0 to 7; modifyAsciiIco replaces only slots 3 to 5, with kAt, kBackslash
// and kTilde.
const std::array<Glyph, 8> kDefaultSet = {kUp, kDown, kRight, kBar1, kBar2, kBar4, kBar6, kBar8};

// Slot s is read back as the eight CGRAM bytes starting at address s * 8, one per pixel row.
Glyph slot(const Hd44780Model& m, int s) {
    Glyph g{};
    for (int r = 0; r < 8; ++r)
        g[static_cast<std::size_t>(r)] = m.cgram(s * 8 + r);
    return g;
}

// Reads count DDRAM characters of line l from column from; the default of 16 covers only the
// visible columns.
std::string line(const Hd44780Model& m, int l, int from = 0, int count = 16) {
    std::string s;
    for (int c = from; c < from + count; ++c)
        s += static_cast<char>(m.ddram(l, c));
    return s;
}

class LcdDriver : public testing::Test {
protected:
    void SetUp() override { LcdDriver_initialize(); }
    // Every test ends by checking that the model dropped no write and that the driver never read
    // the controller, so the driver's pacing alone must keep each write clear of the previous
    // one's execution time.
    void TearDown() override {
        Hd44780Model m = sim::board_lcd();
        EXPECT_EQ(m.lost(), 0u) << "the controller dropped writes";
        EXPECT_EQ(m.reads(), 0u);
    }
    BoardSession board_;
    txtest::ConsoleCapture console_;
};

} // namespace

TEST_F(LcdDriver, StartSequenceLeavesABlankTwoLineDisplayWithTheIcons) {
    Hd44780Model m = sim::board_lcd();
    EXPECT_EQ(console_.take(), "Lcd Init Done\n");
    EXPECT_TRUE(m.eight_bit());
    EXPECT_TRUE(m.two_lines());
    EXPECT_TRUE(m.display_on());
    EXPECT_FALSE(m.cursor_on());
    EXPECT_FALSE(m.blink_on());
    EXPECT_TRUE(m.increment());
    EXPECT_FALSE(m.shift_on_write());
    // Both full 40-column DDRAM lines are blank, not only the 16 visible columns.
    EXPECT_EQ(line(m, 0, 0, 40) + line(m, 1, 0, 40), std::string(80, ' '));
    for (int s = 0; s < 8; ++s)
        EXPECT_EQ(slot(m, s), kDefaultSet[static_cast<std::size_t>(s)]) << "slot " << s;
}

TEST_F(LcdDriver, AnyNonZeroRowIsTheBottomLine) {
    struct Case {
        std::uint8_t row, col;
        int line, column;
    };
    const Case cases[] = {{0, 0, 0, 0}, {1, 0, 1, 0}, {7, 0, 1, 0}, {255, 4, 1, 4}, {0, 9, 0, 9}};
    for (const Case& c : cases) {
        // Clearing before each case lets the check on the other line show that nothing was written
        // there.
        LcdDriver_writeCmd(0x01);
        LcdDriver_putString(c.row, c.col, "Ab");
        Hd44780Model m = sim::board_lcd();
        SCOPED_TRACE(testing::Message() << "row " << int(c.row) << " col " << int(c.col));
        EXPECT_EQ(m.ddram(c.line, c.column), 'A');
        EXPECT_EQ(m.ddram(c.line, c.column + 1), 'b');
        EXPECT_EQ(line(m, 1 - c.line), std::string(16, ' '));
    }
}

TEST_F(LcdDriver, TranslationsFollowTheLoadedGlyphs) {
    struct Case {
        bool modified;
        const char* text;
        std::array<std::uint8_t, 5> codes;
    };
    // With the default icons the at sign, backslash and tilde go out as their own codes; after
    // modifyAsciiIco they become slot codes 3, 4 and 5. A newline is written as a space, and the
    // text goes on along the same line.
    const Case cases[] = {
        {false, "@\\~\nx", {'@', '\\', '~', ' ', 'x'}},
        {true, "@\\~\nx", {3, 4, 5, ' ', 'x'}},
        {false, "a\nb@c", {'a', ' ', 'b', '@', 'c'}},
    };
    for (const Case& c : cases) {
        if (c.modified)
            LcdDriver_modifyAsciiIco();
        else
            LcdDriver_setDefaultIcon();
        LcdDriver_putString(1, 2, c.text);
        Hd44780Model m = sim::board_lcd();
        for (std::size_t i = 0; i < c.codes.size(); ++i)
            EXPECT_EQ(m.ddram(1, 2 + static_cast<int>(i)), c.codes[i])
                << c.text << " modified " << c.modified << " at " << i;
    }
}

TEST_F(LcdDriver, ReplacementGlyphsTakeOverSlotsThreeToFiveUntilTheDefaultsReturn) {
    LcdDriver_modifyAsciiIco();
    Hd44780Model m = sim::board_lcd();
    const std::array<Glyph, 8> modified = {kUp,        kDown,  kRight, kAt,
                                           kBackslash, kTilde, kBar6,  kBar8};
    for (int s = 0; s < 8; ++s)
        EXPECT_EQ(slot(m, s), modified[static_cast<std::size_t>(s)]) << "slot " << s;
    LcdDriver_setDefaultIcon();
    m = sim::board_lcd();
    for (int s = 0; s < 8; ++s)
        EXPECT_EQ(slot(m, s), kDefaultSet[static_cast<std::size_t>(s)]) << "slot " << s;
}

TEST_F(LcdDriver, IconLoadsWriteOnlyTheRowsThatChangeEvenAfterDirectCgramWrites) {
    // The menus reload the icons at every opening: rows already holding their
    // pattern take no bus cycle, every other row is written (address, data).
    auto writes = [] { return sim::board_times().lcd_writes; };
    auto differing_rows = [](const Glyph& a, const Glyph& b) {
        std::uint32_t n = 0;
        for (std::size_t r = 0; r < 8; ++r)
            n += a[r] != b[r] ? 1u : 0u;
        return n;
    };
    // swap counts the rows that differ between each default bar glyph and the replacement for its
    // slot; each differing row costs one address write and one data write, hence 2 * swap.
    const std::uint32_t swap = differing_rows(kBar1, kAt) + differing_rows(kBar2, kBackslash) +
                               differing_rows(kBar4, kTilde);
    std::uint32_t before = writes();
    LcdDriver_setDefaultIcon();
    EXPECT_EQ(writes() - before, 0u) << "already loaded";
    before = writes();
    LcdDriver_modifyAsciiIco();
    EXPECT_EQ(writes() - before, 2 * swap);
    before = writes();
    LcdDriver_setDefaultIcon();
    EXPECT_EQ(writes() - before, 2 * swap);
    // Rows written straight through the command and data cycles (the address
    // counter steps on after each data byte) are followed too.
    LcdDriver_writeCmd(0x40 + 1 * 8 + 6); // slot 1, row 6
    LcdDriver_writeData(0x11);
    LcdDriver_writeData(0x11); // row 7
    LcdDriver_writeCmd(0x80);  // back to the display
    LcdDriver_writeData('x');
    before = writes();
    LcdDriver_setDefaultIcon();
    // The icon load finds both rows changed behind it and rewrites just those, two writes each, so
    // the driver must track CGRAM writes made through writeCmd and writeData as well as its own
    // icon loads.
    EXPECT_EQ(writes() - before, 4u) << "the two rows changed behind the icon load";
    const Hd44780Model m = sim::board_lcd();
    for (int s = 0; s < 8; ++s)
        EXPECT_EQ(slot(m, s), kDefaultSet[static_cast<std::size_t>(s)]) << "slot " << s;
    // The icon load leaves display text in place.
    EXPECT_EQ(m.ddram(0, 0), 'x');
}

TEST_F(LcdDriver, TextIsWrittenRawAndNotClipped) {
    LcdDriver_putString(0, 10, "ABCDEFGHIJ");
    // Code 7 selects slot 7, which holds kBar8 in the default set.
    LcdDriver_putChar(1, 15, 7); // the full-block icon
    Hd44780Model m = sim::board_lcd();
    EXPECT_EQ(line(m, 0, 10, 10), "ABCDEFGHIJ");
    EXPECT_EQ(m.shown(0, 15), 'F');
    EXPECT_EQ(m.ddram(1, 15), 7);
    EXPECT_EQ(m.ddram(1, 0), ' ');
}

TEST_F(LcdDriver, CursorBlinksAtThePositionAndGoesOff) {
    LcdDriver_cursorBlink(1, 3);
    Hd44780Model m = sim::board_lcd();
    EXPECT_TRUE(m.cursor_on());
    EXPECT_TRUE(m.blink_on());
    EXPECT_EQ(m.cursor_line(), 1);
    EXPECT_EQ(m.cursor_column(), 3);
    LcdDriver_cursorOff();
    m = sim::board_lcd();
    EXPECT_FALSE(m.cursor_on());
    EXPECT_FALSE(m.blink_on());
    EXPECT_TRUE(m.display_on());
}

TEST_F(LcdDriver, HighlightShowsAtMostEightCharactersInverted) {
    LcdDriver_putString(1, 0, "................");
    // Only the first eight characters are shown, each through its own slot, so column 2 + k holds
    // code k; the last four are dropped and columns 10 to 15 keep their dots.
    LcdDriver_putStringHighLight(1, 2, "A0 bcdefghij"); // twelve characters
    Hd44780Model m = sim::board_lcd();
    for (int k = 0; k < 8; ++k)
        EXPECT_EQ(m.ddram(1, 2 + k), k) << k;
    EXPECT_EQ(line(m, 1, 10, 6), "......");
    EXPECT_EQ(line(m, 1, 0, 2), "..");
    EXPECT_EQ(slot(m, 0), kInvA);
    EXPECT_EQ(slot(m, 1), kInvZero);
    EXPECT_EQ(slot(m, 2), kInvSpace);
    // Every inverted glyph keeps bits 7..5 set and a lit bottom row.
    for (int s = 3; s < 8; ++s) {
        Glyph g = slot(m, s);
        for (std::uint8_t row : g)
            EXPECT_EQ(row & 0xE0, 0xE0) << s;
        EXPECT_EQ(g[7], 0xFF) << s;
    }
}

TEST_F(LcdDriver, HighlightOfOneCharacterUsesSlotZero) {
    struct Case {
        std::uint8_t code;
        Glyph glyph;
    };
    // Codes outside 0x20-0x7F show as an inverted space.
    const Case cases[] = {{'0', kInvZero}, {'A', kInvA}, {0x05, kInvSpace}, {0xC1, kInvSpace}};
    // A single highlight rewrites only slot 0; slot 1 still holding kDown shows the other icons
    // are left alone.
    for (const Case& c : cases) {
        LcdDriver_putCharHighLight(0, 5, c.code);
        Hd44780Model m = sim::board_lcd();
        EXPECT_EQ(m.ddram(0, 5), 0) << int(c.code);
        EXPECT_EQ(slot(m, 0), c.glyph) << int(c.code);
        EXPECT_EQ(slot(m, 1), kDown) << int(c.code);
    }
}

TEST_F(LcdDriver, ClearAndHomeGetTheirLongerExecutionTime) {
    // Straight after clear or home the controller is busy for 1.52 ms; the next
    // write must still arrive.
    LcdDriver_putString(0, 0, "xxxx");
    // Clear blanks the display and sets the address to 0, so C and D land in columns 0 and 1; home
    // sets the address to 0 without clearing, so H overwrites C and the line starts with HD
    // followed by blanks.
    LcdDriver_writeCmd(0x01);
    LcdDriver_writeData('C');
    LcdDriver_writeData('D');
    LcdDriver_writeCmd(0x02);
    LcdDriver_writeData('H');
    Hd44780Model m = sim::board_lcd();
    EXPECT_EQ(line(m, 0, 0, 4), "HD  ");
}
