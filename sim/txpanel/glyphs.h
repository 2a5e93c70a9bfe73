#pragma once
// How the panel draws the LCD's cells on a terminal: the controller's own
// characters, the user-defined ones from their 5 x 8 patterns, and the names
// of the SDI input formats.
#include <array>
#include <cstdint>
#include <string>

namespace txpanel {

using Pattern = std::array<std::uint8_t, 8>; // rows top to bottom, bits 4..0 left to right

// A pattern as one terminal cell, UTF-8 (utf8) or plain ASCII:
// - a few well-known shapes (arrows, the unit's replacements for '@', '\' and '~');
// - a bar, every row from its top to the bottom lit alike: a lower block element
//   of the same height in eighths ("▁▂▄▆█" for heights 1, 2, 4, 6, 8); in ASCII
//   the chart's ramp, one character per height ('.', ',', ';', '+', '#' for
//   1, 2, 4, 6, 8);
// - anything else: the braille character whose 2 x 4 dots are the pattern
//   scaled down (a dot is lit when a pixel of its area is); ASCII '*'.
// An empty pattern is a blank.
std::string glyph_text(const Pattern& p, bool utf8);

// A display memory code as the glass shows it, given the CGRAM for codes 0-15
// (0-7 and their repeats 8-15).
std::string cell_text(std::uint8_t code, const std::array<Pattern, 8>& cgram, bool utf8);

// The chart's ASCII ramp: index 0 (empty) to 8 (full) eighths.
constexpr char kAsciiEighths[] = " .,:;=+*#";

// An SDI input format by its code, in one style: lines, scan ('i'
// interlaced, 'p' progressive, "sf" segmented frame), frame or field rate,
// and 'B' for a 3G level-B signal ("1080i50", "1080p59.94B", "1080sf23.98");
// "no input" for 255, "code N" otherwise.
std::string format_name(int code);

// The lab bench's SDI menu: no input (255), then the format codes the receiver
// can show (2, 3, 9 to 30), grouped by family. Listed in columns of
// kSdiMenuRows, entry i has the key sdi_menu_key(i).
constexpr std::array<int, 25> kSdiMenuCodes = {
    255, 2,  3,  10, 20, 9,  12, 21, 11, // SD, 720p, 1080i
    17,  15, 24, 18, 16, 14, 19, 13, 30, // 1080p (level A), 1080p50B
    29,  28, 23, 22, 25, 26, 27};        // the other level-B ones, 1080sf
constexpr int kSdiMenuRows = 9;
char sdi_menu_key(std::size_t i);

// Where entry i of the SDI menu goes in a pane width cells wide (three
// columns): row (0-based), column x and the cells it may use. Every entry's
// key, a blank and its name fit whole from a width of 39 (an 80-column
// terminal).
struct MenuCell {
    int row, x, width;
};
MenuCell sdi_menu_cell(std::size_t i, int width);

// Signal bars from a Wi-Fi module level (0 to 100), as the unit counts them
// (base/signal_bars.h; a negative level gives 1); 0 when the module is not
// connected.
int signal_bars(int level, bool connected);

// Encoder bit rate in Mbit/s for an encoder bit-rate code (0..4); 0 otherwise.
int bitrate_mbps(int code);

} // namespace txpanel
