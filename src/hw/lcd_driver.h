#pragma once
// Character LCD driver: a 2 x 16 display with an HD44780-compatible controller
// on an 8-bit GPIO bus (bank 3), written only, never read. The write cycle waits
// out the controller's execution time after every byte, so nothing is lost.
//
// Every operation holds the driver's lock, so write cycles and address-then-data
// sequences of different threads never interleave. The lock is recursive: a
// caller that draws a whole screen may hold it across several operations
// (LcdDriverLock).
#include <array>
#include <cstddef>
#include <cstdint>

// Configures the eleven bus lines as outputs at 0, sends the start sequence
// (8-bit bus, two lines; display on, cursor off; increment; home; clear) and
// loads the default icons.
void LcdDriver_initialize();

// One write cycle with RS = 0 (instruction) or RS = 1 (data).
void LcdDriver_writeCmd(std::uint8_t cmd);
void LcdDriver_writeData(std::uint8_t data);
// Puts each bit of value on its data line.
void LcdDriver_setDataBus(std::uint8_t value);

// Row 0 is the top line; any other row number the bottom one. Columns 0-15 are
// visible; text past them goes to addresses that are not shown.
void LcdDriver_putChar(std::uint8_t row, std::uint8_t col, std::uint8_t code);
// Writes text with these translations: a line feed shows as a space; while the
// ASCII replacement glyphs are loaded, '@', '\' and '~' are written as codes 3,
// 4 and 5.
void LcdDriver_putString(std::uint8_t row, std::uint8_t col, const char* text);

// What the glass shows, as this driver wrote it (the controller is never read
// back): the two rows' 16 visible codes, the user characters' 64 pattern
// bytes and which of them the driver has written since start-up. Under the
// driver's lock, so never half a screen.
constexpr std::size_t kLcdColumns = 16;
constexpr std::size_t kLcdRowAddresses = 40;
void LcdDriver_readScreen(std::uint8_t (&rows)[2][kLcdColumns], std::uint8_t (&cgram)[64],
                          bool (&cgram_known)[64]);

// Cursor on and blinking at the position; cursor and blink off.
void LcdDriver_cursorBlink(std::uint8_t row, std::uint8_t col);
void LcdDriver_cursorOff();

// Loads user character slot (0-7) with an 8-row pattern; rows that already
// hold their pattern (as this driver last wrote them) are not written again.
void LcdDriver_initCGRAM(std::uint8_t slot, const std::uint8_t* pattern);
// Slots 0-7: arrows up, down, right, signal bars of 1, 2, 4, 6 and 8 rows.
void LcdDriver_setDefaultIcon();
// Slots 3-5: the replacement glyphs for '@', '\' and '~'.
void LcdDriver_modifyAsciiIco();

// Shows characters inverted, through the user character slots: one character
// (slot 0), or the first eight of a text at most (slots 0-7). The slots used
// lose their icons until LcdDriver_setDefaultIcon. Codes outside 0x20-0x7F
// show as an inverted space.
void LcdDriver_putCharHighLight(std::uint8_t row, std::uint8_t col, std::uint8_t code);
void LcdDriver_putStringHighLight(std::uint8_t row, std::uint8_t col, const char* text);

// The driver's lock, for a caller drawing a whole screen.
void LcdDriver_lock();
void LcdDriver_unlock();
class LcdDriverLock {
public:
    LcdDriverLock() { LcdDriver_lock(); }
    ~LcdDriverLock() { LcdDriver_unlock(); }
    LcdDriverLock(const LcdDriverLock&) = delete;
    LcdDriverLock& operator=(const LcdDriverLock&) = delete;
};

// Icons and the inverted font (glyph rows top to bottom, bits 4..0 left to right).
using LcdGlyph = std::array<std::uint8_t, 8>;
extern const LcdGlyph m_icoUp, m_icoDown, m_icoRight;
extern const LcdGlyph m_icoSignal1, m_icoSignal2, m_icoSignal4, m_icoSignal6, m_icoSignal8;
extern const LcdGlyph m_icoH40, m_icoH5C, m_icoH7E;
// Inverted 5x7 glyphs of the codes 0x20-0x7F, index code - 0x20.
extern const std::array<LcdGlyph, 96> charDotHighLight;

// Execution times the write cycle waits out: the controller's 37 us and 1.52 ms
// at its nominal 270 kHz take 53 us and 2.16 ms at its slowest oscillator
// (190 kHz); both waits keep a margin beyond that. Clear and home are paid only
// at start-up and on a full redraw, so theirs is generous.
constexpr std::uint32_t kLcdExecUs = 60;
constexpr std::uint32_t kLcdClearHomeUs = 3000;
