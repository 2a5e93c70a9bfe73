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
//   of the same height in eighths ("▁▂▄▆█" for heights 1, 2, 4, 6, 8); ASCII
//   '_', '.', ':', '|', '#' by height;
// - anything else: the braille character whose 2 x 4 dots are the pattern
//   scaled down (a dot is lit when a pixel of its area is); ASCII '*'.
// An empty pattern is a blank.
std::string glyph_text(const Pattern& p, bool utf8);

// A display memory code as the glass shows it, given the CGRAM for codes 0-15
// (0-7 and their repeats 8-15).
std::string cell_text(std::uint8_t code, const std::array<Pattern, 8>& cgram, bool utf8);

// An SDI input format by its code, as the home screen names it ("1080i/50");
// "no input" for 255, "code N" otherwise.
std::string format_name(int code);

// The format codes the receiver can show, in order (2, 3, 9 to 30).
constexpr std::array<int, 24> kFormatCodes = {2,  3,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18,
                                              19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30};

// Signal bars from a Wi-Fi module level (0 to 100), as the unit counts them:
// 50 or more 5, 40 4, 30 3, 15 2, else 1; 0 when the module is not connected.
int signal_bars(int level, bool connected);

// Encoder bit rate in Mbit/s for an encoder bit-rate code (0..4); 0 otherwise.
int bitrate_mbps(int code);

} // namespace txpanel
