// Board control socket verbs of the front panel: LCD, user characters, LEDs and
// buttons. Answers are formatted by hand into the caller's buffer.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "platform/clock.h"
#include "platform/sim/board_model.h"
#include "platform/sim/board_sock.h"

namespace sim {
namespace {

constexpr long kPressDefaultMs = 100;
constexpr long kPressMaxMs = 60000;
// Two polls of a pressed button at least this far apart make a press.
constexpr long kPressSpanMs = 20;
// How much longer a press waits for a slow unit to read its buttons down, and
// then up: the answer still comes well within a client's patience.
constexpr long kPressGraceMs = 2000;
constexpr long kReleaseGraceMs = 1000;

// Appends to a fixed buffer; text that does not fit is cut, never overrun.
struct Out {
    char* buf;
    std::size_t size;
    std::size_t len;

    void add(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
        if (len + 1 >= size)
            return;
        va_list ap;
        va_start(ap, fmt);
        int n = std::vsnprintf(buf + len, size - len, fmt, ap);
        va_end(ap);
        if (n > 0)
            len = len + static_cast<std::size_t>(n) < size ? len + static_cast<std::size_t>(n)
                                                           : size - 1;
    }
};

// A cell as the "rows" text shows it: printable ASCII as itself (JSON-escaped),
// anything else as '.'.
void add_cell(Out& o, std::uint8_t code) {
    if (code < 0x20 || code > 0x7D)
        o.add(".");
    else if (code == '"' || code == '\\')
        o.add("\\%c", code);
    else
        o.add("%c", code);
}

int button_arg(int argc, const char* const* argv, char* out, std::size_t size) {
    int index = argc >= 2 ? board_button_index(argv[1]) : -1;
    if (index < 0)
        board_error(out, size, "unknown button (up, down, left, right, select, exit)");
    return index;
}

} // namespace

void lcd_verb(int, const char* const*, char* out, std::size_t size) {
    Hd44780Model lcd = board_lcd_screen();
    Out o{out, size, 0};
    o.add("{\"rows\":[");
    for (int row = 0; row < 2; ++row) {
        o.add(row ? ",\"" : "\"");
        for (int col = 0; col < Hd44780Model::kVisible; ++col)
            add_cell(o, lcd.shown(row, col));
        o.add("\"");
    }
    o.add("],\"codes\":[");
    for (int row = 0; row < 2; ++row) {
        o.add(row ? ",[" : "[");
        for (int col = 0; col < Hd44780Model::kVisible; ++col)
            o.add(col ? ",%u" : "%u", static_cast<unsigned>(lcd.shown(row, col)));
        o.add("]");
    }
    o.add("],\"cursor\":{\"row\":%d,\"col\":%d,\"on\":%s,\"blink\":%s},\"lost\":%u}",
          lcd.cursor_line(), lcd.cursor_column(), lcd.cursor_on() ? "true" : "false",
          lcd.blink_on() ? "true" : "false", static_cast<unsigned>(lcd.lost()));
}

void cgram_verb(int, const char* const*, char* out, std::size_t size) {
    Hd44780Model lcd = board_lcd_screen();
    Out o{out, size, 0};
    o.add("{\"cgram\":[");
    for (int ch = 0; ch < 8; ++ch) {
        o.add(ch ? ",[" : "[");
        for (int r = 0; r < 8; ++r)
            o.add(r ? ",%u" : "%u", static_cast<unsigned>(lcd.cgram(ch * 8 + r)));
        o.add("]");
    }
    o.add("]}");
}

void leds_verb(int, const char* const*, char* out, std::size_t size) {
    BoardLeds l = board_leds();
    std::snprintf(out, size, "{\"led0\":%d,\"led1\":%d,\"tally\":%d,\"fan\":%d}", l.led0 ? 1 : 0,
                  l.led1 ? 1 : 0, l.tally ? 1 : 0, l.fan ? 1 : 0);
}

void press_verb(int argc, const char* const* argv, char* out, std::size_t size) {
    int index = button_arg(argc, argv, out, size);
    if (index < 0)
        return;
    long ms = kPressDefaultMs;
    if (argc >= 3) {
        char* end = nullptr;
        ms = std::strtol(argv[2], &end, 10);
        if (end == argv[2] || *end != '\0' || ms < 1 || ms > kPressMaxMs) {
            board_error(out, size, "hold time must be 1 to 60000 ms");
            return;
        }
    }
    // As a finger on a busy unit: the button stays down for the time asked and
    // until the unit's button poll has read it down on two passes that far
    // apart (at most kPressSpanMs), then up until a poll has read it up. A unit
    // that does not read its buttons gets the time asked plus kPressGraceMs, then kReleaseGraceMs.
    board_button_set(index, true);
    const std::uint64_t span_us = static_cast<std::uint64_t>(std::min(ms, kPressSpanMs)) * 1000u;
    const long limit_ms = ms + kPressGraceMs;
    for (long waited = 0; waited < limit_ms; ++waited) {
        platform::sleep_us(1000);
        const BoardButtonSeen seen = board_button_seen(index);
        if (waited + 1 >= ms && seen.first_down_us != 0 &&
            seen.last_down_us - seen.first_down_us >= span_us)
            break;
    }
    board_button_set(index, false);
    for (long waited = 0; waited < kReleaseGraceMs && board_button_seen(index).up_us == 0; ++waited)
        platform::sleep_us(1000);
    board_ok(out, size);
}

void hold_verb(int argc, const char* const* argv, char* out, std::size_t size) {
    int index = button_arg(argc, argv, out, size);
    if (index < 0)
        return;
    board_button_set(index, true);
    board_ok(out, size);
}

void release_verb(int argc, const char* const* argv, char* out, std::size_t size) {
    int index = button_arg(argc, argv, out, size);
    if (index < 0)
        return;
    board_button_set(index, false);
    board_ok(out, size);
}

void times_verb(int, const char* const*, char* out, std::size_t size) {
    const BoardTimes t = board_times();
    std::snprintf(
        out, size, "{\"now_us\":%llu,\"button_us\":%llu,\"lcd_us\":%llu,\"lcd_writes\":%u}",
        static_cast<unsigned long long>(t.now_us), static_cast<unsigned long long>(t.button_us),
        static_cast<unsigned long long>(t.lcd_us), static_cast<unsigned>(t.lcd_writes));
}

} // namespace sim
