// HD44780 controller model: bus decoding, instruction set, DDRAM/CGRAM and the
// execution times.
#include "platform/sim/devices/hd44780_model.h"

namespace sim {

void Hd44780Model::reset() {
    ddram_.fill(0x20);
    cgram_.fill(0);
    ac_ = 0;
    cursor_ = 0;
    in_cgram_ = false;
    increment_ = true;
    shift_on_write_ = false;
    display_on_ = false;
    cursor_on_ = false;
    blink_on_ = false;
    eight_bit_ = true;
    two_lines_ = false;
    big_font_ = false;
    shift_ = 0;
    e_ = false;
    nibble_pending_ = false;
    high_nibble_ = 0;
    busy_until_us_ = 0;
    lost_ = 0;
    executed_ = 0;
    reads_ = 0;
}

void Hd44780Model::bus(bool rs, bool rw, bool e, std::uint8_t data, std::uint64_t now_us) {
    bool falling = e_ && !e;
    e_ = e;
    if (!falling)
        return;
    if (rw) {
        ++reads_;
        return;
    }
    if (eight_bit_) {
        execute(rs, data, now_us);
        return;
    }
    // 4-bit interface: D7-D4 carry the high nibble, then the low one. The busy
    // check applies to the first transfer; a lost one leaves the pairing as it was.
    std::uint8_t nibble = static_cast<std::uint8_t>(data >> 4);
    if (!nibble_pending_) {
        if (now_us < busy_until_us_) {
            ++lost_;
            return;
        }
        high_nibble_ = nibble;
        nibble_pending_ = true;
        return;
    }
    nibble_pending_ = false;
    execute(rs, static_cast<std::uint8_t>(high_nibble_ << 4 | nibble), now_us);
}

void Hd44780Model::execute(bool rs, std::uint8_t value, std::uint64_t now_us) {
    if (now_us < busy_until_us_) {
        ++lost_;
        return;
    }
    if (rs) {
        write_data(value);
        busy_until_us_ = now_us + kExecUs;
        ++executed_;
    } else if (value != 0) {
        instruction(value, now_us);
        ++executed_;
    }
}

int Hd44780Model::ddram_index(std::uint8_t address) const {
    if (two_lines_)
        return (address & 0x40 ? kLineLength : 0) + (address & 0x3F) % kLineLength;
    return address % (2 * kLineLength);
}

void Hd44780Model::set_ddram_address(std::uint8_t address) {
    ac_ = address & 0x7F;
    in_cgram_ = false;
    cursor_ = ac_;
}

void Hd44780Model::step_address(bool up) {
    if (in_cgram_) {
        ac_ = static_cast<std::uint8_t>((ac_ + (up ? 1 : -1)) & 0x3F);
        return;
    }
    std::uint8_t next = 0;
    if (two_lines_) {
        // Line one ends at 0x27 and continues at 0x40; line two ends at 0x67.
        if (up)
            next = ac_ == 0x27 ? 0x40 : ac_ == 0x67 ? 0x00 : static_cast<std::uint8_t>(ac_ + 1);
        else
            next = ac_ == 0x40 ? 0x27 : ac_ == 0x00 ? 0x67 : static_cast<std::uint8_t>(ac_ - 1);
    } else {
        if (up)
            next = ac_ >= 0x4F ? 0x00 : static_cast<std::uint8_t>(ac_ + 1);
        else
            next = ac_ == 0x00 ? 0x4F : static_cast<std::uint8_t>(ac_ - 1);
    }
    set_ddram_address(next);
}

void Hd44780Model::write_data(std::uint8_t value) {
    if (in_cgram_) {
        cgram_[ac_ & 0x3F] = value;
        step_address(increment_);
        return;
    }
    ddram_[static_cast<std::size_t>(ddram_index(ac_))] = value;
    step_address(increment_);
    if (shift_on_write_)
        shift_display(!increment_);
}

// The display shifts around a 40-character line in two-line mode and around
// the whole 80-character line in one-line mode. A left shift moves the shown
// window to higher addresses.
void Hd44780Model::shift_display(bool right) {
    int ring = two_lines_ ? kLineLength : 2 * kLineLength;
    shift_ = (shift_ % ring + (right ? ring - 1 : 1)) % ring;
}

void Hd44780Model::instruction(std::uint8_t cmd, std::uint64_t now_us) {
    std::uint64_t exec = kExecUs;
    if (cmd & 0x80) { // set DDRAM address
        set_ddram_address(cmd & 0x7F);
    } else if (cmd & 0x40) { // set CGRAM address
        ac_ = cmd & 0x3F;
        in_cgram_ = true;
    } else if (cmd & 0x20) { // function set
        eight_bit_ = (cmd & 0x10) != 0;
        two_lines_ = (cmd & 0x08) != 0;
        big_font_ = (cmd & 0x04) != 0;
        nibble_pending_ = false;
    } else if (cmd & 0x10) { // cursor or display shift
        bool right = (cmd & 0x04) != 0;
        if (cmd & 0x08)
            shift_display(right);
        else
            step_address(right);
    } else if (cmd & 0x08) { // display on/off control
        display_on_ = (cmd & 0x04) != 0;
        cursor_on_ = (cmd & 0x02) != 0;
        blink_on_ = (cmd & 0x01) != 0;
    } else if (cmd & 0x04) { // entry mode set
        increment_ = (cmd & 0x02) != 0;
        shift_on_write_ = (cmd & 0x01) != 0;
    } else if (cmd & 0x02) { // return home
        set_ddram_address(0);
        shift_ = 0;
        exec = kClearHomeUs;
    } else { // 0x01: clear display
        ddram_.fill(0x20);
        set_ddram_address(0);
        shift_ = 0;
        increment_ = true;
        exec = kClearHomeUs;
    }
    busy_until_us_ = now_us + exec;
}

std::uint8_t Hd44780Model::ddram(int line, int column) const {
    return ddram_[static_cast<std::size_t>((line ? kLineLength : 0) + column % kLineLength)];
}

std::uint8_t Hd44780Model::shown(int row, int column) const {
    if (two_lines_)
        return ddram(row, (column + shift_) % kLineLength);
    // One-line mode drives only the top row, from the 80-character line.
    if (row != 0)
        return 0x20;
    return ddram_[static_cast<std::size_t>((column + shift_) % (2 * kLineLength))];
}

} // namespace sim
