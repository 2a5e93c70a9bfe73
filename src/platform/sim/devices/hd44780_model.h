#pragma once
// A model of the HD44780 character-LCD controller as the front panel wires it:
// fed with the bus lines, it latches RS and D0-D7 at each falling edge of E and
// executes the instruction or data write, keeping DDRAM (two lines of 40
// characters), CGRAM, the address counter, the cursor and blink state. It keeps
// the controller's execution times: a write that arrives while the previous one
// is still executing is lost, as on the real part, and counted.
//
// Not thread-safe on its own: the board model owns one and calls it under its lock.
#include <array>
#include <cstdint>

namespace sim {

// An execution time of the nominal part (270 kHz oscillator) as the slowest
// part (190 kHz) takes it, rounded up.
constexpr std::uint64_t hd44780_slowest_us(std::uint64_t nominal_us) {
    return (nominal_us * 270 + 189) / 190;
}

class Hd44780Model {
public:
    static constexpr int kLineLength = 40; // DDRAM characters per line
    static constexpr int kVisible = 16;    // columns of the 2 x 16 glass
    static constexpr int kCgramSize = 64;  // eight characters of eight rows
    // Execution times of the slowest part the datasheet allows: 37 us and
    // 1.52 ms at the nominal 270 kHz oscillator, scaled to 190 kHz (rounded up),
    // so that a driver which keeps up with the model keeps up with any part.
    static constexpr std::uint64_t kExecUs = hd44780_slowest_us(37);
    static constexpr std::uint64_t kClearHomeUs = hd44780_slowest_us(1520);
    static_assert(kExecUs == 53 && kClearHomeUs == 2160, "190 kHz execution times");

    Hd44780Model() { reset(); }

    // Power-on state: 8-bit interface, one line, display off, address
    // increment, DDRAM blank, CGRAM cleared, nothing lost.
    void reset();

    // The bus lines' levels at time now_us (the platform's monotonic clock).
    // Acts only on a falling edge of E.
    void bus(bool rs, bool rw, bool e, std::uint8_t data, std::uint64_t now_us);

    // The character code at a DDRAM line (0 or 1) and address column (0..39).
    std::uint8_t ddram(int line, int column) const;
    // The code shown at a visible row and column (0..15), display shift applied.
    std::uint8_t shown(int row, int column) const;
    std::uint8_t cgram(int address) const { return cgram_[address & 0x3F]; }

    // The cursor's DDRAM line and column (the address counter's last DDRAM value).
    int cursor_line() const { return cursor_ & 0x40 ? 1 : 0; }
    int cursor_column() const { return cursor_ & 0x3F; }
    bool cursor_on() const { return cursor_on_; }
    bool blink_on() const { return blink_on_; }
    bool display_on() const { return display_on_; }
    bool two_lines() const { return two_lines_; }
    bool big_font() const { return big_font_; }
    bool eight_bit() const { return eight_bit_; }
    bool increment() const { return increment_; }
    bool shift_on_write() const { return shift_on_write_; }
    int display_shift() const { return shift_; }
    // The address counter and whether it points into CGRAM.
    std::uint8_t address_counter() const { return ac_; }
    bool addressing_cgram() const { return in_cgram_; }

    // Writes dropped because the controller was busy, and writes executed.
    std::uint32_t lost() const { return lost_; }
    std::uint32_t executed() const { return executed_; }
    // Falling edges with R/W high (reads; the unit never reads the controller).
    std::uint32_t reads() const { return reads_; }

private:
    void execute(bool rs, std::uint8_t value, std::uint64_t now_us);
    void instruction(std::uint8_t cmd, std::uint64_t now_us);
    void write_data(std::uint8_t value);
    int ddram_index(std::uint8_t address) const;
    void shift_display(bool right);
    void step_address(bool up);
    void set_ddram_address(std::uint8_t address);

    std::array<std::uint8_t, 2 * kLineLength> ddram_{};
    std::array<std::uint8_t, kCgramSize> cgram_{};
    std::uint8_t ac_ = 0;
    std::uint8_t cursor_ = 0;
    bool in_cgram_ = false;
    bool increment_ = true;
    bool shift_on_write_ = false;
    bool display_on_ = false;
    bool cursor_on_ = false;
    bool blink_on_ = false;
    bool eight_bit_ = true;
    bool two_lines_ = false;
    bool big_font_ = false;
    int shift_ = 0;
    bool e_ = false;
    bool nibble_pending_ = false;
    std::uint8_t high_nibble_ = 0;
    std::uint64_t busy_until_us_ = 0;
    std::uint32_t lost_ = 0;
    std::uint32_t executed_ = 0;
    std::uint32_t reads_ = 0;
};

} // namespace sim
