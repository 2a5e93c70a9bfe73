// How the front panel draws LCD cells: user characters from their CGRAM
// patterns (bars as block elements of their height, known icons, braille for
// the rest), ROM codes, and the plain-ASCII fallback.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>

#include "glyphs.h"

namespace {

using txpanel::cell_text;
using txpanel::glyph_text;
using txpanel::Pattern;

struct GlyphCase {
    const char* what;
    Pattern pattern;
    const char* utf8;
    const char* ascii;
};

const GlyphCase kGlyphs[] = {
    {"empty", {0, 0, 0, 0, 0, 0, 0, 0}, " ", " "},
    // The unit's five signal bars: each height its own character in ASCII too.
    {"bar 1", {0, 0, 0, 0, 0, 0, 0, 0x1F}, "\u2581", "."},
    {"bar 2", {0, 0, 0, 0, 0, 0, 0x1F, 0x1F}, "\u2582", ","},
    {"bar 4", {0, 0, 0, 0, 0x1F, 0x1F, 0x1F, 0x1F}, "\u2584", ";"},
    {"bar 6", {0, 0, 0x1F, 0x1F, 0x1F, 0x1F, 0x1F, 0x1F}, "\u2586", "+"},
    {"bar 8", {0x1F, 0x1F, 0x1F, 0x1F, 0x1F, 0x1F, 0x1F, 0x1F}, "\u2588", "#"},
    // Bits above the five columns are not on the glass.
    {"bar 4, high bits set", {0xE0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}, "\u2584", ";"},
    {"narrow bar", {0, 0, 0, 0, 0x04, 0x04, 0x04, 0x04}, "\u2584", ";"},
    {"up arrow", {0x04, 0x0E, 0x15, 0x04, 0x04, 0x04, 0x04, 0x00}, "\u2191", "^"},
    {"down arrow", {0x00, 0x04, 0x04, 0x04, 0x04, 0x15, 0x0E, 0x04}, "\u2193", "v"},
    // Not a bar: the bottom row is dark. Left dots of rows 0-3 only.
    {"floating block", {0x18, 0x18, 0x18, 0x18, 0x18, 0x18, 0x18, 0}, "\u2847", "*"},
    // Not a bar: rows differ. Right column only, every row.
    {"right edge", {0x01, 0x01, 0x01, 0x01, 0x03, 0x01, 0x01, 0x01}, "\u28B8", "*"},
};

TEST(PanelGlyphs, PatternsAsOneCell) {
    for (const GlyphCase& c : kGlyphs) {
        EXPECT_EQ(glyph_text(c.pattern, true), c.utf8) << c.what;
        EXPECT_EQ(glyph_text(c.pattern, false), c.ascii) << c.what;
    }
}

TEST(PanelGlyphs, DisplayCodes) {
    std::array<Pattern, 8> cgram{};
    cgram[3] = {0, 0, 0, 0, 0, 0, 0, 0x1F};
    cgram[7] = {0x1F, 0x1F, 0x1F, 0x1F, 0x1F, 0x1F, 0x1F, 0x1F};
    EXPECT_EQ(cell_text(3, cgram, true), "\u2581");
    EXPECT_EQ(cell_text(7, cgram, true), "\u2588");
    EXPECT_EQ(cell_text(11, cgram, true), "\u2581") << "codes 8-15 repeat 0-7";
    EXPECT_EQ(cell_text('A', cgram, true), "A");
    EXPECT_EQ(cell_text(' ', cgram, true), " ");
    EXPECT_EQ(cell_text(0x5C, cgram, true), "\u00A5") << "the ROM has a yen sign there";
    EXPECT_EQ(cell_text(0x7E, cgram, true), "\u2192");
    EXPECT_EQ(cell_text(0x7F, cgram, false), "<");
    EXPECT_EQ(cell_text(0xA5, cgram, false), ".");
}

TEST(PanelGlyphs, SignalBarsAsTheUnitCountsThem) {
    struct {
        int level;
        bool connected;
        int bars;
    } cases[] = {{100, true, 5}, {50, true, 5}, {49, true, 4}, {40, true, 4},
                 {39, true, 3},  {30, true, 3}, {29, true, 2}, {15, true, 2},
                 {14, true, 1},  {0, true, 1},  {-1, true, 1}, {80, false, 0}};
    for (const auto& c : cases)
        EXPECT_EQ(txpanel::signal_bars(c.level, c.connected), c.bars) << c.level;
}

TEST(PanelGlyphs, SdiNamesOneStyleEachWholeAndDistinctInTheSmallestMenu) {
    EXPECT_EQ(txpanel::format_name(12), "1080i50");
    EXPECT_EQ(txpanel::format_name(19), "1080p59.94");
    EXPECT_EQ(txpanel::format_name(29), "1080p59.94B");
    EXPECT_EQ(txpanel::format_name(23), "1080sf23.98");
    EXPECT_EQ(txpanel::format_name(255), "no input");
    EXPECT_EQ(txpanel::format_name(5), "code 5");
    // The bench pane of an 80-column terminal is 39 cells wide; wider ones too.
    for (int width : {39, 40, 59}) {
        SCOPED_TRACE(width);
        std::set<std::string> shown;
        std::set<int> codes;
        std::set<std::pair<int, int>> cells;
        for (std::size_t i = 0; i < txpanel::kSdiMenuCodes.size(); ++i) {
            const int code = txpanel::kSdiMenuCodes[i];
            const std::string text =
                std::string(1, txpanel::sdi_menu_key(i)) + " " + txpanel::format_name(code);
            const txpanel::MenuCell c = txpanel::sdi_menu_cell(i, width);
            EXPECT_LE(static_cast<int>(text.size()), c.width) << text << " is cut";
            EXPECT_LE(c.x + c.width, width) << text;
            EXPECT_LT(c.row, txpanel::kSdiMenuRows);
            EXPECT_EQ(text.find("code "), std::string::npos) << "a code without a name";
            EXPECT_TRUE(shown.insert(text.substr(0, static_cast<std::size_t>(c.width))).second)
                << text << " twice";
            EXPECT_TRUE(codes.insert(code).second) << code << " twice";
            EXPECT_TRUE(cells.insert({c.row, c.x}).second) << text << " overlaps";
        }
        EXPECT_EQ(codes.size(), 25u) << "no input and the 24 formats";
    }
}

} // namespace
