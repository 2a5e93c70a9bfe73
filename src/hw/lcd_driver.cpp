// Character LCD driver: write cycle, start sequence, text, cursor, user
// characters and highlighted (inverted) text.
#include "hw/lcd_driver.h"

#include <cstring>
#include <mutex>

#include "hw/gpio_driver.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/screen.h"

namespace {

// Every data and control line of the controller is a pin of GPIO bank 3.
constexpr std::uint8_t kBank = 3;
// D0..D7, then register select, read/write and enable.
constexpr std::array<std::uint8_t, 8> kDataPins = {0, 19, 2, 13, 14, 9, 3, 18};
constexpr std::uint8_t kRsPin = 11;
constexpr std::uint8_t kRwPin = 6;
constexpr std::uint8_t kEPin = 20;
// Length of the high level on the enable pin for one write cycle.
constexpr std::uint32_t kEnablePulseUs = 1;

constexpr std::uint8_t kCmdClear = 0x01;
constexpr std::uint8_t kCmdHome = 0x02;
constexpr std::uint8_t kCmdEntryIncrement = 0x06;
constexpr std::uint8_t kCmdDisplayOn = 0x0C;
constexpr std::uint8_t kCmdDisplayCursorBlink = 0x0F;
constexpr std::uint8_t kCmdFunction8Bit2Lines = 0x38;
constexpr std::uint8_t kCmdCgramAddress = 0x40;
constexpr std::uint8_t kCmdRow0Address = 0x80;
constexpr std::uint8_t kCmdRow1Address = 0xC0;
// The controller has eight user characters, so at most eight highlighted characters can be shown
// at a time.
constexpr std::size_t kHighlightMax = 8;

// The plain 5x7 font of the codes 0x20-0x7F, rows top to bottom.
constexpr std::uint8_t kFont5x7[96][7] = {
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, // ' '
    {0x04, 0x04, 0x04, 0x04, 0x00, 0x00, 0x04}, // '!'
    {0x0A, 0x0A, 0x0A, 0x00, 0x00, 0x00, 0x00}, // '"'
    {0x0A, 0x0A, 0x1F, 0x0A, 0x1F, 0x0A, 0x0A}, // '#'
    {0x04, 0x0F, 0x14, 0x0E, 0x05, 0x1E, 0x04}, // '$'
    {0x18, 0x19, 0x02, 0x04, 0x08, 0x13, 0x03}, // '%'
    {0x0C, 0x12, 0x14, 0x08, 0x15, 0x12, 0x0D}, // '&'
    {0x0C, 0x04, 0x08, 0x00, 0x00, 0x00, 0x00}, // '\''
    {0x02, 0x04, 0x08, 0x08, 0x08, 0x04, 0x02}, // '('
    {0x08, 0x04, 0x02, 0x02, 0x02, 0x04, 0x08}, // ')'
    {0x00, 0x04, 0x15, 0x0E, 0x15, 0x04, 0x00}, // '*'
    {0x00, 0x04, 0x04, 0x1F, 0x04, 0x04, 0x00}, // '+'
    {0x00, 0x00, 0x00, 0x00, 0x0C, 0x04, 0x08}, // ','
    {0x00, 0x00, 0x00, 0x1F, 0x00, 0x00, 0x00}, // '-'
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x0C}, // '.'
    {0x00, 0x01, 0x02, 0x04, 0x08, 0x10, 0x00}, // '/'
    {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}, // '0'
    {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E}, // '1'
    {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}, // '2'
    {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E}, // '3'
    {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}, // '4'
    {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E}, // '5'
    {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}, // '6'
    {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08}, // '7'
    {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}, // '8'
    {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C}, // '9'
    {0x00, 0x0C, 0x0C, 0x00, 0x0C, 0x0C, 0x00}, // ':'
    {0x00, 0x0C, 0x0C, 0x00, 0x0C, 0x04, 0x08}, // ';'
    {0x02, 0x04, 0x08, 0x10, 0x08, 0x04, 0x02}, // '<'
    {0x00, 0x00, 0x1F, 0x00, 0x1F, 0x00, 0x00}, // '='
    {0x08, 0x04, 0x02, 0x01, 0x02, 0x04, 0x08}, // '>'
    {0x0E, 0x11, 0x01, 0x02, 0x04, 0x00, 0x04}, // '?'
    {0x0E, 0x11, 0x01, 0x0D, 0x15, 0x15, 0x0E}, // '@'
    {0x04, 0x0A, 0x11, 0x11, 0x1F, 0x11, 0x11}, // 'A'
    {0x1E, 0x11, 0x11, 0x1E, 0x11, 0x11, 0x1E}, // 'B'
    {0x0E, 0x11, 0x10, 0x10, 0x10, 0x11, 0x0E}, // 'C'
    {0x1C, 0x12, 0x11, 0x11, 0x11, 0x12, 0x1C}, // 'D'
    {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x1F}, // 'E'
    {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x10}, // 'F'
    {0x0E, 0x11, 0x10, 0x17, 0x11, 0x11, 0x0F}, // 'G'
    {0x11, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}, // 'H'
    {0x0E, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0E}, // 'I'
    {0x07, 0x02, 0x02, 0x02, 0x02, 0x12, 0x0C}, // 'J'
    {0x11, 0x12, 0x14, 0x18, 0x14, 0x12, 0x11}, // 'K'
    {0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x1F}, // 'L'
    {0x11, 0x1B, 0x15, 0x15, 0x11, 0x11, 0x11}, // 'M'
    {0x11, 0x11, 0x19, 0x15, 0x13, 0x11, 0x11}, // 'N'
    {0x0E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}, // 'O'
    {0x1E, 0x11, 0x11, 0x1E, 0x10, 0x10, 0x10}, // 'P'
    {0x0E, 0x11, 0x11, 0x11, 0x15, 0x12, 0x0D}, // 'Q'
    {0x1E, 0x11, 0x11, 0x1E, 0x14, 0x12, 0x11}, // 'R'
    {0x0F, 0x10, 0x10, 0x0E, 0x01, 0x01, 0x1E}, // 'S'
    {0x1F, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04}, // 'T'
    {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}, // 'U'
    {0x11, 0x11, 0x11, 0x11, 0x11, 0x0A, 0x04}, // 'V'
    {0x11, 0x11, 0x11, 0x15, 0x15, 0x15, 0x0A}, // 'W'
    {0x11, 0x11, 0x0A, 0x04, 0x0A, 0x11, 0x11}, // 'X'
    {0x11, 0x11, 0x11, 0x0A, 0x04, 0x04, 0x04}, // 'Y'
    {0x1F, 0x01, 0x02, 0x04, 0x08, 0x10, 0x1F}, // 'Z'
    {0x0E, 0x08, 0x08, 0x08, 0x08, 0x08, 0x0E}, // '['
    {0x00, 0x10, 0x08, 0x04, 0x02, 0x01, 0x00}, // '\\'
    {0x0E, 0x02, 0x02, 0x02, 0x02, 0x02, 0x0E}, // ']'
    {0x04, 0x0A, 0x11, 0x00, 0x00, 0x00, 0x00}, // '^'
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x1F}, // '_'
    {0x08, 0x04, 0x02, 0x00, 0x00, 0x00, 0x00}, // '`'
    {0x00, 0x00, 0x1C, 0x02, 0x0E, 0x12, 0x0D}, // 'a'
    {0x10, 0x10, 0x16, 0x19, 0x11, 0x11, 0x1E}, // 'b'
    {0x00, 0x00, 0x0E, 0x10, 0x10, 0x11, 0x0E}, // 'c'
    {0x01, 0x01, 0x0D, 0x13, 0x11, 0x11, 0x0F}, // 'd'
    {0x00, 0x00, 0x0E, 0x11, 0x1F, 0x10, 0x0E}, // 'e'
    {0x06, 0x09, 0x08, 0x1C, 0x08, 0x08, 0x08}, // 'f'
    {0x00, 0x0F, 0x11, 0x11, 0x0F, 0x01, 0x0E}, // 'g'
    {0x10, 0x10, 0x16, 0x19, 0x11, 0x11, 0x11}, // 'h'
    {0x04, 0x00, 0x0C, 0x04, 0x04, 0x04, 0x0E}, // 'i'
    {0x02, 0x00, 0x06, 0x02, 0x02, 0x12, 0x0C}, // 'j'
    {0x10, 0x10, 0x12, 0x14, 0x18, 0x14, 0x12}, // 'k'
    {0x0C, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0E}, // 'l'
    {0x00, 0x00, 0x1A, 0x15, 0x15, 0x11, 0x11}, // 'm'
    {0x00, 0x00, 0x16, 0x19, 0x11, 0x11, 0x11}, // 'n'
    {0x00, 0x00, 0x0E, 0x11, 0x11, 0x11, 0x0E}, // 'o'
    {0x00, 0x00, 0x1E, 0x11, 0x1E, 0x10, 0x10}, // 'p'
    {0x00, 0x00, 0x0D, 0x13, 0x0F, 0x01, 0x01}, // 'q'
    {0x00, 0x00, 0x16, 0x19, 0x10, 0x10, 0x10}, // 'r'
    {0x00, 0x00, 0x0E, 0x10, 0x0E, 0x01, 0x1E}, // 's'
    {0x08, 0x08, 0x1C, 0x08, 0x08, 0x09, 0x06}, // 't'
    {0x00, 0x00, 0x11, 0x11, 0x11, 0x13, 0x0D}, // 'u'
    {0x00, 0x00, 0x11, 0x11, 0x11, 0x0A, 0x04}, // 'v'
    {0x00, 0x00, 0x11, 0x11, 0x15, 0x15, 0x0A}, // 'w'
    {0x00, 0x00, 0x11, 0x0A, 0x04, 0x0A, 0x11}, // 'x'
    {0x00, 0x00, 0x11, 0x11, 0x0F, 0x01, 0x0E}, // 'y'
    {0x00, 0x00, 0x1F, 0x02, 0x04, 0x08, 0x1F}, // 'z'
    {0x02, 0x04, 0x04, 0x08, 0x04, 0x04, 0x02}, // '{'
    {0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04}, // '|'
    {0x08, 0x04, 0x04, 0x02, 0x04, 0x04, 0x08}, // '}'
    {0x00, 0x00, 0x08, 0x15, 0x02, 0x00, 0x00}, // '~'
    {0x15, 0x0A, 0x15, 0x0A, 0x15, 0x0A, 0x15}, // 0x7F, checkerboard
};

// A highlighted glyph: the character's pixels inverted on rows 0-6, the unused
// bits 7..5 set, and row 7 fully lit.
constexpr std::array<LcdGlyph, 96> make_highlight_font() {
    // Each row inverts the five pixel bits and sets bits 7..5. Row 0 of '0' is 0x0E; inverted it
    // is 0x11, and with 0xE0 it becomes 0xF1, as the check below asserts.
    std::array<LcdGlyph, 96> out{};
    for (std::size_t c = 0; c < out.size(); ++c) {
        for (std::size_t r = 0; r < 7; ++r)
            out[c][r] = static_cast<std::uint8_t>(0xE0u | (~kFont5x7[c][r] & 0x1Fu));
        out[c][7] = 0xFF;
    }
    return out;
}

// Row-by-row comparison that the compile-time checks of the highlight font can use.
constexpr bool same_glyph(const LcdGlyph& a, const LcdGlyph& b) {
    for (std::size_t r = 0; r < a.size(); ++r)
        if (a[r] != b[r])
            return false;
    return true;
}

// Recursive because the public calls nest: putString holds it and calls writeCmd and writeData,
// which take it again.
std::recursive_mutex m_lcdLock;
int m_lockDepth = 0; // holds of m_lcdLock by the thread holding it
// Non-zero after modifyAsciiIco: putString then sends '@', '\\' and '~' as user characters 3, 4
// and 5. setDefaultIcon clears it.
std::uint8_t m_asciiModify = 0;

// What the user characters (CGRAM) hold, as this driver wrote them; their
// power-on content is unknown. A load of a row that already holds its pattern
// is left out, so the icons reloaded at every opening of the menu cost no bus
// cycle when nothing changed them. Followed through the controller's address
// counter, which steps on after every data write (entry mode "increment").
// All under the driver's lock.
constexpr std::size_t kCgramBytes = 64;
std::array<std::uint8_t, kCgramBytes> m_cgram{};
std::array<bool, kCgramBytes> m_cgramKnown{};
// Which memory the next data write goes to. A user-character address command sets it; a display
// address, clear or home clears it.
bool m_addressInCgram = false;
std::uint8_t m_cgramAddress = 0;
// The display data the same way: both rows' 40 addresses (0x00-0x27 and
// 0x40-0x67) as this driver wrote them, for a remote panel.
std::array<std::uint8_t, 2 * kLcdRowAddresses> m_ddram{};
std::uint8_t m_ddramAddress = 0;

// Bit 6 picks row 1, and the low six bits are taken modulo 40: address 0x45 gives index 45, 0x27
// gives 39, and 0x28 folds back to 0.
std::size_t ddram_index(std::uint8_t address) {
    return (address & 0x40u) != 0 ? kLcdRowAddresses + (address & 0x3Fu) % kLcdRowAddresses
                                  : (address & 0x3Fu) % kLcdRowAddresses;
}

// Follows only the commands that move the address counter; display on, entry mode and function set
// leave it alone. A display address keeps its low 7 bits, a user-character address its low 6.
void follow_command(std::uint8_t cmd) {
    if ((cmd & 0x80u) != 0) { // display data address
        m_addressInCgram = false;
        m_ddramAddress = static_cast<std::uint8_t>(cmd & 0x7Fu);
    } else if ((cmd & 0xC0u) == kCmdCgramAddress) {
        m_addressInCgram = true;
        m_cgramAddress = static_cast<std::uint8_t>(cmd & 0x3Fu);
    } else if (cmd == kCmdClear || (cmd & 0xFEu) == kCmdHome) {
        m_addressInCgram = false;
        m_ddramAddress = 0;
        if (cmd == kCmdClear)
            m_ddram.fill(' ');
    }
}

// Stores the byte where the followed counter points, then steps the counter as the controller
// does.
void follow_data(std::uint8_t data) {
    if (!m_addressInCgram) {
        m_ddram[ddram_index(m_ddramAddress)] = data;
        // Row 0's last address is followed by row 1's first, and back.
        const std::uint8_t a = m_ddramAddress;
        // So a text written from address 0x26 of row 0 fills 0x26 and 0x27, then goes on at the
        // start of row 1.
        m_ddramAddress = a == 0x27u   ? 0x40u
                         : a == 0x67u ? 0x00u
                                      : static_cast<std::uint8_t>(a + 1u);
        return;
    }
    m_cgram[m_cgramAddress] = data;
    m_cgramKnown[m_cgramAddress] = true;
    // User-character addresses run 0-63 and wrap: after 63 the next write goes to 0.
    m_cgramAddress = static_cast<std::uint8_t>((m_cgramAddress + 1u) & 0x3Fu);
}

std::uint8_t address_cmd(std::uint8_t row, std::uint8_t col) {
    return static_cast<std::uint8_t>((row != 0 ? kCmdRow1Address : kCmdRow0Address) + col);
}

// One write cycle, then the wait for the controller to execute it (it is never
// polled for busy).
void write_cycle(std::uint8_t rs, std::uint8_t value, std::uint32_t exec_us) {
    // Register select, write direction and the byte on the bus are all set before enable rises, so
    // they are settled when the controller takes the write.
    gpio_set(kBank, kRsPin, rs);
    gpio_set(kBank, kRwPin, 0);
    LcdDriver_setDataBus(value);
    gpio_set(kBank, kEPin, 1);
    platform::sleep_us(kEnablePulseUs);
    gpio_set(kBank, kEPin, 0);
    // The controller is never polled for busy, so this wait is what keeps the next cycle from
    // arriving while it is still executing.
    platform::sleep_us(exec_us);
}

// Codes outside 0x20-0x7F are shown as a highlighted space, which is a fully lit block.
const LcdGlyph& highlight_glyph(std::uint8_t code) {
    if (code < 0x20 || code > 0x7F)
        code = 0x20;
    return charDotHighLight[code - 0x20u];
}

} // namespace

// Default user characters 0-7: the up, down and right arrows, then the five signal-strength bars.
const LcdGlyph m_icoUp = {0x04, 0x0E, 0x15, 0x04, 0x04, 0x04, 0x04, 0x00};
const LcdGlyph m_icoDown = {0x00, 0x04, 0x04, 0x04, 0x04, 0x15, 0x0E, 0x04};
const LcdGlyph m_icoRight = {0x00, 0x04, 0x02, 0x1F, 0x02, 0x04, 0x00, 0x00};
const LcdGlyph m_icoSignal1 = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x1F};
const LcdGlyph m_icoSignal2 = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x1F, 0x1F};
const LcdGlyph m_icoSignal4 = {0x00, 0x00, 0x00, 0x00, 0x1F, 0x1F, 0x1F, 0x1F};
const LcdGlyph m_icoSignal6 = {0x00, 0x00, 0x1F, 0x1F, 0x1F, 0x1F, 0x1F, 0x1F};
const LcdGlyph m_icoSignal8 = {0x1F, 0x1F, 0x1F, 0x1F, 0x1F, 0x1F, 0x1F, 0x1F};
// modifyAsciiIco loads these into slots 3-5, which putString then sends for '@', '\\' and '~'.
const LcdGlyph m_icoH40 = {0x0E, 0x11, 0x17, 0x15, 0x17, 0x10, 0x0F, 0x00};
const LcdGlyph m_icoH5C = {0x00, 0x10, 0x08, 0x04, 0x02, 0x01, 0x00, 0x00};
const LcdGlyph m_icoH7E = {0x00, 0x00, 0x08, 0x15, 0x02, 0x00, 0x00, 0x00};

// Built at compile time. The checks below pin its content for space, '0', 'A', 'a' and 0x7F.
constexpr std::array<LcdGlyph, 96> kHighlightFont = make_highlight_font();
const std::array<LcdGlyph, 96> charDotHighLight = kHighlightFont;

static_assert(same_glyph(kHighlightFont[0],
                         LcdGlyph{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),
              "space is a lit block");
static_assert(same_glyph(kHighlightFont['0' - 0x20],
                         LcdGlyph{0xF1, 0xEE, 0xEC, 0xEA, 0xE6, 0xEE, 0xF1, 0xFF}),
              "inverted '0'");
static_assert(same_glyph(kHighlightFont['A' - 0x20],
                         LcdGlyph{0xFB, 0xF5, 0xEE, 0xEE, 0xE0, 0xEE, 0xEE, 0xFF}),
              "inverted 'A'");
static_assert(same_glyph(kHighlightFont['a' - 0x20],
                         LcdGlyph{0xFF, 0xFF, 0xE3, 0xFD, 0xF1, 0xED, 0xF2, 0xFF}),
              "inverted 'a'");
static_assert(same_glyph(kHighlightFont[0x7F - 0x20],
                         LcdGlyph{0xEA, 0xF5, 0xEA, 0xF5, 0xEA, 0xF5, 0xEA, 0xFF}),
              "inverted 0x7F");

// The outermost hold is a change of the display: when it ends, the display
// holds a whole screen again.
void LcdDriver_lock() {
    // Only the outermost hold, the step from depth 0 to 1, starts a screen change, so a putString
    // made of many writes counts as one change.
    m_lcdLock.lock();
    if (m_lockDepth++ == 0)
        platform::screen_change_begin();
}

void LcdDriver_unlock() {
    // The change is ended while the mutex is still held, so no other thread's writes can land
    // inside it.
    if (--m_lockDepth == 0)
        platform::screen_change_end();
    m_lcdLock.unlock();
}

// Bit i of value goes to kDataPins[i], with each pin set by its own bank update, all under one
// hold.
void LcdDriver_setDataBus(std::uint8_t value) {
    LcdDriverLock hold;
    for (std::size_t i = 0; i < kDataPins.size(); ++i)
        gpio_set(kBank, kDataPins[i], static_cast<std::uint8_t>((value >> i) & 1u));
}

void LcdDriver_writeCmd(std::uint8_t cmd) {
    LcdDriverLock hold;
    // Clear display (0x01) and return home (0x02, 0x03) take far longer.
    bool slow = cmd == kCmdClear || (cmd & 0xFEu) == kCmdHome;
    // The copy is updated right after the cycle under the same hold, so readScreen never sees a
    // state the controller was not given.
    write_cycle(0, cmd, slow ? kLcdClearHomeUs : kLcdExecUs);
    follow_command(cmd);
}

void LcdDriver_writeData(std::uint8_t data) {
    LcdDriverLock hold;
    write_cycle(1, data, kLcdExecUs);
    follow_data(data);
}

// Skips each row that the copy says already holds its byte; each row written costs an address
// command and a data write. pattern must give 8 bytes. The calls leave the counter in
// user-character memory, so callers send a display address before any text.
void LcdDriver_initCGRAM(std::uint8_t slot, const std::uint8_t* pattern) {
    LcdDriverLock hold;
    // Slots above 7 wrap: slot 9 writes slot 1.
    slot &= 7u;
    for (std::uint8_t r = 0; r < 8; ++r) {
        const std::size_t at = slot * 8u + r;
        if (m_cgramKnown[at] && m_cgram[at] == pattern[r])
            continue;
        LcdDriver_writeCmd(static_cast<std::uint8_t>(kCmdCgramAddress + at));
        LcdDriver_writeData(pattern[r]);
    }
}

// Reloads all eight default icons, replacing highlight glyphs and the ASCII icons in slots 3-5.
// Rows that still match cost nothing.
void LcdDriver_setDefaultIcon() {
    LcdDriverLock hold;
    m_asciiModify = 0;
    const LcdGlyph* icons[8] = {&m_icoUp,      &m_icoDown,    &m_icoRight,   &m_icoSignal1,
                                &m_icoSignal2, &m_icoSignal4, &m_icoSignal6, &m_icoSignal8};
    for (std::uint8_t slot = 0; slot < 8; ++slot)
        LcdDriver_initCGRAM(slot, icons[slot]->data());
}

void LcdDriver_modifyAsciiIco() {
    LcdDriverLock hold;
    m_asciiModify = 1;
    LcdDriver_initCGRAM(3, m_icoH40.data());
    LcdDriver_initCGRAM(4, m_icoH5C.data());
    LcdDriver_initCGRAM(5, m_icoH7E.data());
}

// Every controller pin is made an output driven low before the first cycle.
void LcdDriver_initialize() {
    LcdDriverLock hold;
    for (std::uint8_t pin : kDataPins)
        gpio_init(kBank, pin, 1, 0);
    gpio_init(kBank, kRwPin, 1, 0);
    gpio_init(kBank, kRsPin, 1, 0);
    gpio_init(kBank, kEPin, 1, 0);
    m_cgramKnown.fill(false); // a controller just powered holds anything
    // The order is function set, display on, entry increment, home, then clear. Since no
    // user-character row is known after this, setDefaultIcon writes all 64.
    LcdDriver_writeCmd(kCmdFunction8Bit2Lines);
    LcdDriver_writeCmd(kCmdDisplayOn);
    LcdDriver_writeCmd(kCmdEntryIncrement);
    LcdDriver_writeCmd(kCmdHome);
    // Clear leaves the display copy all spaces and the counter at address 0.
    LcdDriver_writeCmd(kCmdClear);
    LcdDriver_setDefaultIcon();
    platform::console_printf("Lcd Init Done\n");
}

// Copies the first kLcdColumns of each row's 40 addresses and the user-character copy. It runs
// under the driver's lock, so it never falls inside another thread's change.
void LcdDriver_readScreen(std::uint8_t (&rows)[2][kLcdColumns], std::uint8_t (&cgram)[64],
                          bool (&cgram_known)[64]) {
    LcdDriverLock hold;
    for (std::size_t c = 0; c < kLcdColumns; ++c) {
        rows[0][c] = m_ddram[c];
        rows[1][c] = m_ddram[kLcdRowAddresses + c];
    }
    for (std::size_t i = 0; i < kCgramBytes; ++i) {
        cgram[i] = m_cgram[i];
        cgram_known[i] = m_cgramKnown[i];
    }
}

// Sets the address, then makes one data write; the counter then stands one past col.
void LcdDriver_putChar(std::uint8_t row, std::uint8_t col, std::uint8_t code) {
    LcdDriverLock hold;
    LcdDriver_writeCmd(address_cmd(row, col));
    LcdDriver_writeData(code);
}

// A null text writes nothing and takes no lock.
void LcdDriver_putString(std::uint8_t row, std::uint8_t col, const char* text) {
    if (text == nullptr)
        return;
    LcdDriverLock hold;
    // Only the low 8 bits of the length count: a 300-character text writes its first 44.
    std::size_t len = std::strlen(text) & 0xFFu;
    LcdDriver_writeCmd(address_cmd(row, col));
    for (std::size_t i = 0; i < len; ++i) {
        auto c = static_cast<std::uint8_t>(text[i]);
        // A newline is written as a space, so the text still covers the same cells.
        if (c == '\n')
            c = ' ';
        else if (m_asciiModify && c == '@')
            c = 3;
        else if (m_asciiModify && c == '\\')
            c = 4;
        else if (m_asciiModify && c == '~')
            c = 5;
        LcdDriver_writeData(c);
    }
}

// Puts the cursor at row, col and turns it on, blinking; the next write moves it on.
void LcdDriver_cursorBlink(std::uint8_t row, std::uint8_t col) {
    LcdDriverLock hold;
    LcdDriver_writeCmd(address_cmd(row, col));
    LcdDriver_writeCmd(kCmdDisplayCursorBlink);
}

// Display on with cursor and blink off; the address counter stays where it was.
void LcdDriver_cursorOff() {
    LcdDriverLock hold;
    LcdDriver_writeCmd(kCmdDisplayOn);
}

// Loads the inverted glyph into user character 0, replacing the up arrow, and shows it. Any other
// cell showing code 0 changes with it.
void LcdDriver_putCharHighLight(std::uint8_t row, std::uint8_t col, std::uint8_t code) {
    LcdDriverLock hold;
    LcdDriver_initCGRAM(0, highlight_glyph(code).data());
    LcdDriver_writeCmd(address_cmd(row, col));
    LcdDriver_writeData(0);
}

// Loads character k of text, inverted, into user character k, then writes codes 0 to n-1 from row,
// col. For example, "OK" loads slots 0 and 1 and writes 0 then 1; characters beyond the eighth are
// left out.
void LcdDriver_putStringHighLight(std::uint8_t row, std::uint8_t col, const char* text) {
    if (text == nullptr)
        return;
    LcdDriverLock hold;
    std::size_t n = std::strlen(text);
    if (n > kHighlightMax)
        n = kHighlightMax;
    for (std::size_t k = 0; k < n; ++k)
        LcdDriver_initCGRAM(static_cast<std::uint8_t>(k),
                            highlight_glyph(static_cast<std::uint8_t>(text[k])).data());
    // The address command must come after the loads, which leave the counter in user-character
    // memory.
    LcdDriver_writeCmd(address_cmd(row, col));
    for (std::size_t k = 0; k < n; ++k)
        LcdDriver_writeData(static_cast<std::uint8_t>(k));
}
