#pragma once
// SDI input format detection: the receiver chip's video-standard registers,
// read over SPI, turned into the video format code that the rest of the
// process uses (encoder start, peer frames, heartbeat, home screen, menus).
#include <array>
#include <cstdint>

// ---- format codes ------------------------------------------------------------
// 2 and 3 are SD, 9 to 30 HD and 3G; 255 is no input (or a standard the unit
// does not know). Codes 0, 1 and 4 to 8 never occur.
constexpr int kSdiCodeNoInput = 255;

// A condition on one receiver bit: not looked at, must be clear, must be set.
enum class SdiCond : std::uint8_t { Any, Clear, Set };

// One input format and the register rule that identifies it.
struct SdiFormat {
    int code;
    const char* name;
    std::uint8_t standard; // register 0x06 bits 13..8
    SdiCond levelB;        // register 0x07 bits 13..8 equal to the standard (3G level B)
    SdiCond psf;           // register 0x19 bit 14: segmented frame
    SdiCond fractional;    // register 0x22 bit 13: the 1/1.001 rate
    bool interlaced;       // refused with the Baseline profile
};

// Register fields.
constexpr std::uint16_t kSdiStandardMask = 0x3F00;
constexpr int kSdiStandardShift = 8;
constexpr std::uint16_t kSdiPsfBit = 0x4000;
constexpr std::uint16_t kSdiFractionalBit = 0x2000;

constexpr std::uint8_t SdiStandardOf(std::uint16_t reg) {
    return static_cast<std::uint8_t>((reg & kSdiStandardMask) >> kSdiStandardShift);
}

constexpr std::array<SdiFormat, 24> kSdiFormats{{
    {2, "525i 59.94", 0x16, SdiCond::Any, SdiCond::Any, SdiCond::Any, true},
    {3, "625i 50", 0x18, SdiCond::Any, SdiCond::Any, SdiCond::Any, true},
    {9, "720p 60", 0x00, SdiCond::Any, SdiCond::Any, SdiCond::Clear, false},
    {10, "720p 50", 0x04, SdiCond::Any, SdiCond::Any, SdiCond::Any, false},
    {11, "1080i 60", 0x0A, SdiCond::Clear, SdiCond::Clear, SdiCond::Clear, true},
    {12, "1080i 50", 0x0C, SdiCond::Clear, SdiCond::Clear, SdiCond::Any, true},
    {13, "1080p 60 level A", 0x2B, SdiCond::Any, SdiCond::Any, SdiCond::Clear, false},
    {14, "1080p 50 level A", 0x2D, SdiCond::Any, SdiCond::Any, SdiCond::Any, false},
    {15, "1080p 24", 0x10, SdiCond::Any, SdiCond::Any, SdiCond::Clear, false},
    {16, "1080p 30", 0x0B, SdiCond::Any, SdiCond::Any, SdiCond::Clear, false},
    {17, "1080p 23.98", 0x10, SdiCond::Any, SdiCond::Any, SdiCond::Set, false},
    {18, "1080p 29.97", 0x0B, SdiCond::Any, SdiCond::Any, SdiCond::Set, false},
    {19, "1080p 59.94 level A", 0x2B, SdiCond::Any, SdiCond::Any, SdiCond::Set, false},
    {20, "720p 59.94", 0x00, SdiCond::Any, SdiCond::Any, SdiCond::Set, false},
    {21, "1080i 59.94", 0x0A, SdiCond::Clear, SdiCond::Clear, SdiCond::Set, true},
    {22, "1080PsF 24", 0x11, SdiCond::Any, SdiCond::Any, SdiCond::Clear, true},
    {23, "1080PsF 23.98", 0x11, SdiCond::Any, SdiCond::Any, SdiCond::Set, true},
    {24, "1080p 25", 0x0D, SdiCond::Any, SdiCond::Any, SdiCond::Any, false},
    {25, "1080PsF 25", 0x0C, SdiCond::Clear, SdiCond::Set, SdiCond::Any, true},
    {26, "1080PsF 29.97", 0x0A, SdiCond::Any, SdiCond::Set, SdiCond::Set, true},
    {27, "1080PsF 30", 0x0A, SdiCond::Any, SdiCond::Set, SdiCond::Clear, true},
    {28, "1080p 60 level B", 0x0A, SdiCond::Set, SdiCond::Clear, SdiCond::Clear, false},
    {29, "1080p 59.94 level B", 0x0A, SdiCond::Set, SdiCond::Clear, SdiCond::Set, false},
    {30, "1080p 50 level B", 0x0C, SdiCond::Set, SdiCond::Any, SdiCond::Any, false},
}};

// Which further registers a standard needs, read in this order: 0x19, 0x07,
// 0x22. Only the registers some candidate format looks at are read.
struct SdiNeeds {
    bool psf;
    bool levelB;
    bool fractional;
};

constexpr SdiNeeds SdiNeedsFor(std::uint8_t standard) {
    SdiNeeds n{false, false, false};
    for (const SdiFormat& f : kSdiFormats) {
        if (f.standard != standard)
            continue;
        n.psf = n.psf || f.psf != SdiCond::Any;
        n.levelB = n.levelB || f.levelB != SdiCond::Any;
        n.fractional = n.fractional || f.fractional != SdiCond::Any;
    }
    return n;
}

constexpr bool SdiCondHolds(SdiCond c, bool bit) {
    return c == SdiCond::Any || (c == SdiCond::Set) == bit;
}

// The format code for a set of register values (registers a standard does not
// need are ignored). 255 when no format matches.
constexpr int SdiFormatDecode(std::uint16_t r06, std::uint16_t r07, std::uint16_t r19,
                              std::uint16_t r22) {
    const std::uint8_t s = SdiStandardOf(r06);
    const bool levelB = SdiStandardOf(r07) == s;
    const bool psf = (r19 & kSdiPsfBit) != 0;
    const bool fractional = (r22 & kSdiFractionalBit) != 0;
    for (const SdiFormat& f : kSdiFormats) {
        if (f.standard == s && SdiCondHolds(f.levelB, levelB) && SdiCondHolds(f.psf, psf) &&
            SdiCondHolds(f.fractional, fractional))
            return f.code;
    }
    return kSdiCodeNoInput;
}

// The format with this code, or nullptr.
const SdiFormat* pSdiFormatFind(int code);

// Interlaced and segmented-frame inputs (2, 3, 11, 12, 21, 22, 23, 25, 26, 27),
// which the Baseline profile cannot carry: bit (31 - code) of 0x30180770 for a
// code below 28.
constexpr std::uint32_t kSdiInterlacedMask = 0x30180770u;
constexpr bool bSdiFormatIsInterlaced(int code) {
    return code >= 0 && code < 28 && ((kSdiInterlacedMask >> (31 - code)) & 1u) != 0;
}

// Standard-definition inputs (2 and 3).
constexpr bool bSdiFormatIsSd(int code) {
    return code == 2 || code == 3;
}

// Reads the input format: opens the SPI device, configures it, reads register
// 0x06 and whatever else its standard needs, closes it. Returns 0 with the
// format code in *code, or -1 (message on the console, *code unchanged) when the
// device cannot be opened or configured or a transfer is rejected; the caller
// then skips its pass. Nothing is kept between calls.
int SdiInputResolutionDetect(int* code);
