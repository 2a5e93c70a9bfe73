// The board control socket's verbs: one line per verb, each handled by the
// model of the device it drives.
#include <cerrno>
#include <cstdlib>

#include "base/ctl_server.h"
#include "base/journal.h"
#include "platform/sim/devices/board_model.h"
#include "platform/sim/devices/board_sock.h"
#include "platform/sim/devices/sdi_model.h"
#include "platform/sim/sim_faults.h"
#include "platform/sim/sim_watchdog.h"

namespace sim {
namespace {

void verb_ping(int, const char* const*, char* out, std::size_t size) {
    board_ok(out, size);
}

// Declared ahead so the table below can name it; its body comes after the table, because it needs
// the table's size.
void verb_help(int, const char* const*, char* out, std::size_t size);

// events [SINCE]: one page of the journal after SINCE (default 0: from the
// oldest held).
void verb_events(int argc, const char* const* argv, char* out, std::size_t size) {
    unsigned long long since = 0;
    // Two or more arguments after the verb is a usage error.
    if (argc > 2) {
        board_error(out, size, "usage: events [SINCE]");
        return;
    }
    if (argc == 2) {
        char* end = nullptr;
        errno = 0;
        since = std::strtoull(argv[1], &end, 10);
        // strtoull accepts a sign or leading blanks, so the first character must be a digit;
        // otherwise "-1" would wrap to 18446744073709551615. errno catches values past unsigned
        // long long, and the bound catches those past 32 bits, such as 4294967296.
        if (argv[1][0] < '0' || argv[1][0] > '9' || *end != '\0' || errno != 0 ||
            since > 0xffffffffull) {
            board_error(out, size, "SINCE must be a sequence number, 0 to 4294967295");
            return;
        }
    }
    // A zero result means not even one event fit into out; the error answer then replaces whatever
    // was written there.
    if (uJournalFormatEvents(static_cast<std::uint32_t>(since), kJournalPageMax, out, size) == 0)
        board_error(out, size, "answer room too small");
}

void verb_alarms(int argc, const char* const*, char* out, std::size_t size) {
    if (argc != 1)
        board_error(out, size, "usage: alarms");
    else if (uJournalFormatAlarms(out, size) == 0)
        board_error(out, size, "answer room too small");
}

} // namespace

// Entries appear in help in this order, and board_handle_line searches them in this order, so of
// two entries with the same name only the first would ever run.
const BoardVerb kBoardVerbs[] = {
    {"help", verb_help, nullptr},
    {"ping", verb_ping, nullptr},
    {"sdi", sdi_verb, "sdi [CODE|none|regs R06 R07 R19 R22]"},
    {"spi", spi_verb, "spi fail open|config|transfer|off"},
    {"lcd", lcd_verb, nullptr},
    {"cgram", cgram_verb, nullptr},
    {"leds", leds_verb, nullptr},
    {"press", press_verb, "press BUTTON [MS] [nowait]"},
    {"hold", hold_verb, "hold BUTTON"},
    {"release", release_verb, "release BUTTON"},
    {"wait", wait_verb, "wait [MS]"},
    {"home", home_verb, nullptr},
    {"times", times_verb, nullptr},
    {"flash", flash_verb, "flash fail write|fsync|off"},
    {"clock", clock_verb, "clock step SECONDS"},
    {"hang", hang_verb, "hang main|peer|wifi|camera|display|heartbeat|peer-accept|guard"},
    {"events", verb_events, "events [SINCE]"},
    {"alarms", verb_alarms, nullptr},
};
// Derived from the array, so adding an entry needs no other change.
const std::size_t kBoardVerbCount = sizeof kBoardVerbs / sizeof kBoardVerbs[0];

namespace {

void verb_help(int, const char* const*, char* out, std::size_t size) {
    // kBoardVerbCount is a constant known in this file, so this is a plain fixed-size array with
    // one line per verb.
    const char* lines[kBoardVerbCount];
    for (std::size_t i = 0; i < kBoardVerbCount; ++i)
        lines[i] = kBoardVerbs[i].usage != nullptr ? kBoardVerbs[i].usage : kBoardVerbs[i].name;
    (void)base::ctl_help(out, size, lines, kBoardVerbCount);
}

} // namespace

} // namespace sim
