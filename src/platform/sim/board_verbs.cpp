// The board control socket's verbs: one line per verb, each handled by the
// model of the device it drives.
#include "platform/sim/board_model.h"
#include "platform/sim/board_sock.h"
#include "platform/sim/sdi_model.h"
#include "platform/sim/sim_faults.h"

namespace sim {
namespace {

void verb_ping(int, const char* const*, char* out, std::size_t size) {
    board_ok(out, size);
}

} // namespace

const BoardVerb kBoardVerbs[] = {
    {"ping", verb_ping},       {"sdi", sdi_verb},     {"spi", spi_verb},     {"lcd", lcd_verb},
    {"cgram", cgram_verb},     {"leds", leds_verb},   {"press", press_verb}, {"hold", hold_verb},
    {"release", release_verb}, {"wait", wait_verb},   {"home", home_verb},   {"times", times_verb},
    {"flash", flash_verb},     {"clock", clock_verb},
};
const std::size_t kBoardVerbCount = sizeof kBoardVerbs / sizeof kBoardVerbs[0];

} // namespace sim
