// The HD44780 model on its own: bus decoding, instruction set and execution times.
#include <gtest/gtest.h>

#include <string>

#include "platform/sim/devices/hd44780_model.h"

using sim::Hd44780Model;

namespace {

// Drives the model's bus as a writer would: data and RS set up, E raised, then
// lowered at time t. Each write keeps a clock that callers move on.
class Bus {
public:
    explicit Bus(Hd44780Model& m) : m_(m) {}

    void cycle(bool rs, std::uint8_t value) {
        m_.bus(rs, false, false, value, t_);
        m_.bus(rs, false, true, value, t_);
        m_.bus(rs, false, false, value, t_);
    }
    // A write, then the given pause before the next one.
    void cmd(std::uint8_t c, std::uint64_t pause_us = 3000) {
        cycle(false, c);
        t_ += pause_us;
    }
    void data(std::uint8_t d, std::uint64_t pause_us = 60) {
        cycle(true, d);
        t_ += pause_us;
    }
    void text(const char* s, std::uint64_t pause_us = 60) {
        for (; *s != '\0'; ++s)
            data(static_cast<std::uint8_t>(*s), pause_us);
    }
    void wait(std::uint64_t us) { t_ += us; }
    std::uint64_t now() const { return t_; }

private:
    Hd44780Model& m_;
    std::uint64_t t_ = 1000000;
};

std::string line_text(const Hd44780Model& m, int line, int from, int count) {
    std::string s;
    for (int c = from; c < from + count; ++c)
        s += static_cast<char>(m.ddram(line, c));
    return s;
}

std::string shown_row(const Hd44780Model& m, int row) {
    std::string s;
    for (int c = 0; c < Hd44780Model::kVisible; ++c)
        s += static_cast<char>(m.shown(row, c));
    return s;
}

// The usual start: 8-bit, two lines, display on, increment, clear.
void start(Bus& bus) {
    bus.cmd(0x38);
    bus.cmd(0x0C);
    bus.cmd(0x06);
    bus.cmd(0x01);
}

} // namespace

TEST(Hd44780Model, PowersUpBlankInOneLineEightBitModeWithTheDisplayOff) {
    Hd44780Model m;
    EXPECT_TRUE(m.eight_bit());
    EXPECT_FALSE(m.two_lines());
    EXPECT_FALSE(m.display_on());
    EXPECT_TRUE(m.increment());
    EXPECT_EQ(line_text(m, 0, 0, 40), std::string(40, ' '));
    EXPECT_EQ(m.lost(), 0u);
}

TEST(Hd44780Model, ControlInstructionsSetTheirFlags) {
    struct Case {
        std::uint8_t cmd;
        bool display, cursor, blink, increment, shift, two_lines, eight_bit, big_font;
    };
    // Each case starts from the usual start (display on, cursor off, increment).
    const Case cases[] = {
        {0x0F, true, true, true, true, false, true, true, false},
        {0x0E, true, true, false, true, false, true, true, false},
        {0x08, false, false, false, true, false, true, true, false},
        {0x04, true, false, false, false, false, true, true, false},
        {0x07, true, false, false, true, true, true, true, false},
        {0x30, true, false, false, true, false, false, true, false},
        {0x3C, true, false, false, true, false, true, true, true},
    };
    for (const Case& c : cases) {
        Hd44780Model m;
        Bus bus(m);
        start(bus);
        bus.cmd(c.cmd);
        SCOPED_TRACE(testing::Message() << "cmd 0x" << std::hex << int(c.cmd));
        EXPECT_EQ(m.display_on(), c.display);
        EXPECT_EQ(m.cursor_on(), c.cursor);
        EXPECT_EQ(m.blink_on(), c.blink);
        EXPECT_EQ(m.increment(), c.increment);
        EXPECT_EQ(m.shift_on_write(), c.shift);
        EXPECT_EQ(m.two_lines(), c.two_lines);
        EXPECT_EQ(m.eight_bit(), c.eight_bit);
        EXPECT_EQ(m.big_font(), c.big_font);
    }
}

TEST(Hd44780Model, DataGoesToTheAddressedLineAndTheCursorFollows) {
    Hd44780Model m;
    Bus bus(m);
    start(bus);
    bus.cmd(0x80 + 3);
    bus.text("top");
    bus.cmd(0xC0 + 0);
    bus.text("bottom");
    EXPECT_EQ(shown_row(m, 0), "   top          ");
    EXPECT_EQ(shown_row(m, 1), "bottom          ");
    EXPECT_EQ(m.cursor_line(), 1);
    EXPECT_EQ(m.cursor_column(), 6);
    EXPECT_EQ(m.lost(), 0u);
    EXPECT_EQ(m.executed(), 4u + 2u + 9u);
}

TEST(Hd44780Model, AddressCounterRunsFromLineOneIntoLineTwoAndBack) {
    Hd44780Model m;
    Bus bus(m);
    start(bus);
    bus.cmd(0x80 + 38);
    bus.text("abc"); // 0x26, 0x27, then 0x40
    EXPECT_EQ(line_text(m, 0, 38, 2), "ab");
    EXPECT_EQ(m.ddram(1, 0), 'c');
    bus.cmd(0xC0 + 39);
    bus.text("xy"); // 0x67, then 0x00
    EXPECT_EQ(m.ddram(1, 39), 'x');
    EXPECT_EQ(m.ddram(0, 0), 'y');
    // Decrementing goes the other way round.
    bus.cmd(0x04);
    bus.cmd(0xC0);
    bus.text("pq"); // 0x40, then 0x27
    EXPECT_EQ(m.ddram(1, 0), 'p');
    EXPECT_EQ(m.ddram(0, 39), 'q');
}

TEST(Hd44780Model, ClearAndHomeResetTheAddressAndShiftClearOnlyBlanks) {
    Hd44780Model m;
    Bus bus(m);
    start(bus);
    bus.cmd(0x80);
    bus.text("hello");
    bus.cmd(0x18); // display shift left
    EXPECT_EQ(m.display_shift(), 1);
    EXPECT_EQ(shown_row(m, 0), "ello            ");
    bus.cmd(0x02);
    EXPECT_EQ(m.display_shift(), 0);
    EXPECT_EQ(m.address_counter(), 0);
    EXPECT_EQ(shown_row(m, 0), "hello           ");
    bus.cmd(0x04); // decrement; clear sets increment again
    bus.cmd(0x01);
    EXPECT_EQ(shown_row(m, 0), std::string(16, ' '));
    EXPECT_TRUE(m.increment());
    EXPECT_EQ(m.address_counter(), 0);
}

TEST(Hd44780Model, UserCharactersAreWrittenThroughTheCgramAddress) {
    Hd44780Model m;
    Bus bus(m);
    start(bus);
    bus.cmd(0x40 + 7 * 8 + 6);
    for (std::uint8_t v : {0x11, 0x12, 0x13}) // rows 6 and 7 of slot 7, then wraps to slot 0
        bus.data(v);
    EXPECT_EQ(m.cgram(62), 0x11);
    EXPECT_EQ(m.cgram(63), 0x12);
    EXPECT_EQ(m.cgram(0), 0x13);
    EXPECT_TRUE(m.addressing_cgram());
    // The full byte is kept (bits 7..5 are plain RAM).
    bus.cmd(0x48);
    bus.data(0xEA);
    EXPECT_EQ(m.cgram(8), 0xEA);
    // A DDRAM address leaves CGRAM.
    bus.cmd(0x80);
    bus.data(1);
    EXPECT_EQ(m.ddram(0, 0), 1);
    EXPECT_EQ(m.cgram(9), 0);
}

TEST(Hd44780Model, LatchesOnlyAtTheFallingEdgeOfEnable) {
    Hd44780Model m;
    Bus bus(m);
    start(bus);
    bus.cmd(0x80);
    std::uint64_t t = bus.now();
    m.bus(true, false, true, 'X', t);        // rising edge with X on the bus
    m.bus(true, false, true, 'Y', t);        // data changes while E is high
    m.bus(true, false, false, 'Y', t);       // falling edge latches Y
    m.bus(true, false, false, 'Z', t + 100); // no edge
    EXPECT_EQ(m.ddram(0, 0), 'Y');
    EXPECT_EQ(m.ddram(0, 1), ' ');
    // A cycle with R/W high is a read: nothing is written.
    m.bus(true, true, true, 'R', t + 200);
    m.bus(true, true, false, 'R', t + 200);
    EXPECT_EQ(m.ddram(0, 1), ' ');
    EXPECT_EQ(m.reads(), 1u);
}

TEST(Hd44780Model, AWriteWhileBusyIsLostAndCounted) {
    struct Case {
        std::uint8_t first;
        std::uint64_t pause_us;
        bool lost;
    };
    const Case cases[] = {
        // The slowest part (190 kHz oscillator): a typical part's 37 us and
        // 1.52 ms are not enough.
        {'A', 37, true},    {'A', 52, true},    {'A', 53, false},    // a data write takes 53 us
        {0x0C, 52, true},   {0x0C, 53, false},                       // so does an instruction
        {0x01, 1520, true}, {0x01, 2159, true}, {0x01, 2160, false}, // clear display 2.16 ms
        {0x02, 1520, true}, {0x02, 2159, true}, {0x02, 2160, false}, // return home too
    };
    for (const Case& c : cases) {
        Hd44780Model m;
        Bus bus(m);
        start(bus);
        bus.cmd(0xC0);
        if (c.first < 0x20)
            bus.cmd(c.first, c.pause_us);
        else
            bus.data(c.first, c.pause_us);
        bus.cmd(0x80 + 5); // the write that may arrive too early
        bus.data('Z');
        SCOPED_TRACE(testing::Message() << "0x" << std::hex << int(c.first) << std::dec << " +"
                                        << c.pause_us << " us");
        EXPECT_EQ(m.lost(), c.lost ? 1u : 0u);
        // When the address was lost, 'Z' lands where the counter already was.
        EXPECT_EQ(m.ddram(0, 5) == 'Z', !c.lost);
    }
}

TEST(Hd44780Model, AWriterWithoutExecutionWaitsLosesCharacters) {
    // Microsecond write cycles and no wait, as a driver that never lets the
    // controller execute would do it.
    Hd44780Model m;
    Bus bus(m);
    start(bus);
    bus.cmd(0x01, 2);
    bus.cmd(0x80, 2);
    bus.text("HELLO WORLD", 2);
    EXPECT_GT(m.lost(), 10u);
    EXPECT_NE(shown_row(m, 0), "HELLO WORLD     ");
}

TEST(Hd44780Model, DisplayShiftOnWriteAndCursorMoves) {
    Hd44780Model m;
    Bus bus(m);
    start(bus);
    bus.cmd(0x80);
    bus.text("0123456789ABCDEFGH");
    bus.cmd(0x07); // shift the display with each write
    bus.text("IJ");
    EXPECT_EQ(m.display_shift(), 2);
    EXPECT_EQ(shown_row(m, 0), "23456789ABCDEFGH");
    bus.cmd(0x1C); // shift right
    EXPECT_EQ(m.display_shift(), 1);
    bus.cmd(0x06);
    bus.cmd(0x14); // cursor right
    bus.cmd(0x10); // cursor left
    bus.cmd(0x10);
    EXPECT_EQ(m.cursor_column(), 19);
}

TEST(Hd44780Model, OneLineModeShiftsTheDisplayAroundAllEightyCharacters) {
    // One-line mode: the shown window moves around the whole 80-character line
    // (0x00-0x4F); two-line mode shifts each 40-character line.
    struct Case {
        std::uint8_t function_set;
        std::uint8_t shift_cmd; // 0x18 left, 0x1C right
        int times;
        int expect_shift;
        const char* row0;
    };
    const Case cases[] = {
        {0x30, 0x18, 40, 40, "EFGHIJKLMNOPQRST"}, // into the second half of the line
        {0x30, 0x18, 75, 75, ":;<=>0123456789a"}, // past the end back to the start
        {0x30, 0x18, 80, 0, "0123456789abcdef"},  // a full turn
        {0x30, 0x1C, 1, 79, ">0123456789abcde"},  // right from 0: the last character first
        {0x38, 0x18, 40, 0, "0123456789abcdef"},  // two lines: a 40-character turn
        {0x38, 0x1C, 1, 39, "D0123456789abcde"},  // right from 0 on a 40-character line
    };
    // 80 distinct characters: addresses 0x00-0x4F.
    const std::string line =
        "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ!#$%&()*+,-./:;<=>";
    ASSERT_EQ(line.size(), 80u);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "function set 0x" << std::hex << int(c.function_set) << " shift 0x"
                     << int(c.shift_cmd) << std::dec << " x" << c.times);
        Hd44780Model m;
        Bus bus(m);
        bus.cmd(0x30);
        bus.cmd(0x0C);
        bus.cmd(0x06);
        bus.cmd(0x01);
        bus.cmd(0x80);
        bus.text(line.c_str()); // one line: 0x00-0x4F in a row
        bus.cmd(c.function_set);
        for (int i = 0; i < c.times; ++i)
            bus.cmd(c.shift_cmd, 60);
        EXPECT_EQ(m.display_shift(), c.expect_shift);
        EXPECT_EQ(shown_row(m, 0), c.row0);
        EXPECT_EQ(m.lost(), 0u);
    }
}

TEST(Hd44780Model, FourBitInterfaceTakesTwoTransfersPerByte) {
    Hd44780Model m;
    Bus bus(m);
    bus.cmd(0x28); // one 8-bit transfer switches to 4 bits, two lines
    EXPECT_FALSE(m.eight_bit());
    for (std::uint8_t b : {0x0C, 0x80}) {
        bus.cmd(static_cast<std::uint8_t>(b & 0xF0));
        bus.cmd(static_cast<std::uint8_t>(b << 4));
    }
    bus.data('K' & 0xF0);
    bus.data(static_cast<std::uint8_t>('K' << 4));
    EXPECT_TRUE(m.display_on());
    EXPECT_EQ(m.ddram(0, 0), 'K');
}
