#include "glyphs.h"

#include <cstdio>

#include "base/signal_bars.h"

namespace txpanel {
namespace {

struct Known {
    Pattern pattern;
    const char* utf8;
    const char* ascii;
};

// Shapes the unit loads into CGRAM that a block or braille cell would draw
// poorly: its arrow icons and its glyphs for '@', '\' and '~'.
constexpr Known kKnown[] = {
    {{0x04, 0x0E, 0x15, 0x04, 0x04, 0x04, 0x04, 0x00}, "\u2191", "^"},
    {{0x00, 0x04, 0x04, 0x04, 0x04, 0x15, 0x0E, 0x04}, "\u2193", "v"},
    {{0x00, 0x04, 0x02, 0x1F, 0x02, 0x04, 0x00, 0x00}, "\u2192", ">"},
    {{0x0E, 0x11, 0x17, 0x15, 0x17, 0x10, 0x0F, 0x00}, "@", "@"},
    {{0x00, 0x10, 0x08, 0x04, 0x02, 0x01, 0x00, 0x00}, "\\", "\\"},
    {{0x00, 0x00, 0x08, 0x15, 0x02, 0x00, 0x00, 0x00}, "~", "~"},
};

std::string utf8_of(unsigned cp) {
    char out[4];
    if (cp < 0x80)
        return std::string(1, static_cast<char>(cp));
    if (cp < 0x800) {
        out[0] = static_cast<char>(0xC0 | (cp >> 6));
        out[1] = static_cast<char>(0x80 | (cp & 0x3F));
        return std::string(out, 2);
    }
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return std::string(out, 3);
}

// Height of a bar (1..8), or 0 when the pattern is not one.
int bar_height(const Pattern& p) {
    int top = 0;
    while (top < 8 && p[top] == 0)
        ++top;
    if (top == 8)
        return 0;
    for (int r = top + 1; r < 8; ++r) {
        if (p[r] != p[top])
            return 0;
    }
    return 8 - top;
}

// Braille dot bits (U+2800 + bits): dots 1-3 and 7 are the left column top to
// bottom, 4-6 and 8 the right one.
constexpr unsigned kDot[4][2] = {{0x01, 0x08}, {0x02, 0x10}, {0x04, 0x20}, {0x40, 0x80}};

unsigned braille_bits(const Pattern& p) {
    unsigned bits = 0;
    for (int r = 0; r < 8; ++r) {
        // columns 0-2 make the left dot, 2-4 the right one (bit 4 is column 0)
        if (p[r] & 0x1C)
            bits |= kDot[r / 2][0];
        if (p[r] & 0x07)
            bits |= kDot[r / 2][1];
    }
    return bits;
}

} // namespace

std::string glyph_text(const Pattern& raw, bool utf8) {
    Pattern p{};
    bool empty = true;
    for (std::size_t r = 0; r < p.size(); ++r) {
        p[r] = raw[r] & 0x1F;
        empty = empty && p[r] == 0;
    }
    if (empty)
        return " ";
    for (const Known& k : kKnown) {
        if (k.pattern == p)
            return utf8 ? k.utf8 : k.ascii;
    }
    if (int h = bar_height(p)) {
        if (utf8)
            return utf8_of(0x2580u + static_cast<unsigned>(h));
        return std::string(1, kAsciiEighths[h]);
    }
    return utf8 ? utf8_of(0x2800u + braille_bits(p)) : "*";
}

std::string cell_text(std::uint8_t code, const std::array<Pattern, 8>& cgram, bool utf8) {
    if (code < 0x10)
        return glyph_text(cgram[code & 7], utf8);
    // The controller's character ROM: ASCII from 0x20 with its own 0x5C, 0x7E
    // and 0x7F, a few symbols above.
    switch (code) {
    case 0x5C:
        return utf8 ? "\u00A5" : "Y";
    case 0x7E:
        return utf8 ? "\u2192" : ">";
    case 0x7F:
        return utf8 ? "\u2190" : "<";
    case 0xDF:
        return utf8 ? "\u00B0" : "o";
    case 0xE4:
        return utf8 ? "\u00B5" : "u";
    case 0xF4:
        return utf8 ? "\u03A9" : "O";
    case 0xFF:
        return utf8 ? "\u2588" : "#";
    default:
        break;
    }
    if (code >= 0x20 && code < 0x7E)
        return std::string(1, static_cast<char>(code));
    return utf8 ? "\u00B7" : "."; // a ROM character the panel does not draw
}

std::string format_name(int code) {
    struct Name {
        int code;
        const char* text;
    };
    static constexpr Name kNames[] = {
        {2, "525i59.94"},    {3, "625i50"},     {9, "720p60"},       {10, "720p50"},
        {11, "1080i60"},     {12, "1080i50"},   {13, "1080p60"},     {14, "1080p50"},
        {15, "1080p24"},     {16, "1080p30"},   {17, "1080p23.98"},  {18, "1080p29.97"},
        {19, "1080p59.94"},  {20, "720p59.94"}, {21, "1080i59.94"},  {22, "1080sf24"},
        {23, "1080sf23.98"}, {24, "1080p25"},   {25, "1080sf25"},    {26, "1080sf29.97"},
        {27, "1080sf30"},    {28, "1080p60B"},  {29, "1080p59.94B"}, {30, "1080p50B"},
        {255, "no input"},
    };
    for (const Name& n : kNames) {
        if (n.code == code)
            return n.text;
    }
    char text[24];
    std::snprintf(text, sizeof text, "code %d", code);
    return text;
}

char sdi_menu_key(std::size_t i) {
    if (i <= 9)
        return static_cast<char>('0' + i);
    return static_cast<char>('a' + (i - 10));
}

MenuCell sdi_menu_cell(std::size_t i, int width) {
    const int col_w = width / 3;
    const int col = static_cast<int>(i) / kSdiMenuRows;
    const int x = col * col_w;
    // A blank between columns; the last one runs to the pane's edge.
    return MenuCell{static_cast<int>(i) % kSdiMenuRows, x, col < 2 ? col_w - 1 : width - x};
}

int signal_bars(int level, bool connected) {
    if (!connected)
        return 0;
    return level < 0 ? 1 : iSignalBarsForLevel(static_cast<std::uint32_t>(level));
}

int bitrate_mbps(int code) {
    static constexpr int kMbps[] = {3, 5, 10, 20, 25};
    return code >= 0 && code < 5 ? kMbps[code] : 0;
}

} // namespace txpanel
