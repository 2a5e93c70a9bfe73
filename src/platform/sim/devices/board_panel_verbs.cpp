// Board control socket verbs of the front panel: LCD, user characters, LEDs and
// buttons. Answers are formatted by hand into the caller's buffer.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/clock.h"
#include "platform/sim/devices/board_model.h"
#include "platform/sim/devices/board_sock.h"
#include "platform/sim/sim_panel.h"

namespace sim {
namespace {

constexpr long kPressDefaultMs = 100;
constexpr long kPressMaxMs = 60000;
// How long a press waits, after its time, for the unit to count it, and after
// the release for the unit to be done with it (the command carried out, its
// screen drawn): a unit busy for longer gets a timeout answer, and `wait`
// waits on. Both well within a client's patience.
constexpr long kTakeMs = 2000;
constexpr long kDoneMs = 2000;
constexpr long kWaitDefaultMs = 2000;
constexpr long kWaitMaxMs = 4000;
// `home`: exits pressed at most (deeper than any menu), each held this long and
// until the unit counts it.
constexpr int kHomeMaxExits = 8;
constexpr long kHomePressMs = 1;
constexpr int kExitButton = 5;
constexpr std::uint8_t kAllButtons = (1u << kBoardButtonCount) - 1;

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

// As a finger on a busy unit: the button stays down for the time asked and
// until the unit counts the hold as a press (seen down in two looks), then up;
// with done, until the unit has looked at it again, carried out what the
// release sends and written the new screen whole. Null when done, else what
// went wrong; *last is the unit's last look.
const char* press_button(int index, long ms, bool done, PanelLook* last) {
    const auto bit = static_cast<std::uint8_t>(1u << index);
    const PanelLook before = panel_last_look();
    board_button_set(index, true);
    platform::sleep_us(static_cast<std::uint32_t>(ms) * 1000u);
    const bool taken = panel_wait(PanelWant{before.looks, bit, 0}, kTakeMs, last);
    const PanelLook held = panel_last_look();
    board_button_set(index, false);
    if (!taken)
        return "timeout: the unit did not read the button";
    if (!done)
        return nullptr;
    // The first look that reads it up carries out the release, then reports.
    if (!panel_wait(PanelWant{held.looks, 0, bit, true}, kDoneMs, last))
        return "timeout: the unit is still busy with the press";
    return nullptr;
}

// A time argument at argv[at]: def when absent, -1 (and the error answered)
// when out of 1..max.
long ms_arg(int argc, const char* const* argv, int at, long def, long max, const char* error,
            char* out, std::size_t size) {
    if (argc <= at)
        return def;
    char* end = nullptr;
    const long ms = std::strtol(argv[at], &end, 10);
    if (end == argv[at] || *end != '\0' || ms < 1 || ms > max) {
        board_error(out, size, error);
        return -1;
    }
    return ms;
}

void done_answer(char* out, std::size_t size, const PanelLook& look) {
    std::snprintf(out, size, "{\"ok\":true,\"home\":%s}", look.menu_open ? "false" : "true");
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
    const int index = button_arg(argc, argv, out, size);
    if (index < 0)
        return;
    // "nowait" last: answered at the release, for a press whose action outlasts
    // the answer's patience or restarts the unit.
    const bool nowait = argc >= 3 && std::strcmp(argv[argc - 1], "nowait") == 0;
    const long ms = ms_arg(nowait ? argc - 1 : argc, argv, 2, kPressDefaultMs, kPressMaxMs,
                           "hold time must be 1 to 60000 ms", out, size);
    if (ms < 0)
        return;
    PanelLook last;
    if (const char* error = press_button(index, ms, !nowait, &last))
        board_error(out, size, error);
    else if (nowait)
        board_ok(out, size);
    else
        done_answer(out, size, last);
}

void wait_verb(int argc, const char* const* argv, char* out, std::size_t size) {
    const long ms = ms_arg(argc, argv, 1, kWaitDefaultMs, kWaitMaxMs,
                           "wait time must be 1 to 4000 ms", out, size);
    if (ms < 0)
        return;
    // A look that starts after this request and finds no button held: whatever
    // the unit was doing with a press is done.
    PanelLook last;
    if (!panel_wait(PanelWant{panel_last_look().looks, 0, kAllButtons, true}, ms, &last))
        board_error(out, size, "timeout: the unit is busy or a button is held");
    else
        done_answer(out, size, last);
}

void home_verb(int, const char* const*, char* out, std::size_t size) {
    PanelLook last;
    if (!panel_wait(PanelWant{panel_last_look().looks, 0, 0, false}, kWaitDefaultMs, &last)) {
        board_error(out, size, "timeout: the unit did not read its buttons");
        return;
    }
    int exits = 0;
    for (; last.menu_open && exits < kHomeMaxExits; ++exits) {
        if (const char* error = press_button(kExitButton, kHomePressMs, true, &last)) {
            board_error(out, size, error);
            return;
        }
    }
    if (last.menu_open) {
        board_error(out, size, "still in a menu after 8 exits");
        return;
    }
    std::snprintf(out, size, "{\"ok\":true,\"home\":true,\"exits\":%d}", exits);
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
