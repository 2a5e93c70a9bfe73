#pragma once
// The virtual unit's board: the power-and-clock controller (PRCM) and GPIO
// banks 0-3 as register files behind the registers seam, and the devices wired
// to the pins: the character LCD's HD44780 controller on bank 3, the six
// active-low buttons, LED0, LED1, the tally lamp and the fan.
//
// Thread-safe: daemon threads store through the seam while the board control
// socket's thread reads the devices and presses the buttons.
#include <array>
#include <cstddef>
#include <cstdint>

#include "platform/sim/devices/hd44780_model.h"

namespace sim {

// Physical bases of the regions the board answers for.
constexpr std::uint32_t kPrcmBase = 0x48180000u;
constexpr std::uint32_t kPrcmSize = 0x3000u;
constexpr std::array<std::uint32_t, 4> kGpioBankBase = {0x48032000u, 0x4804C000u, 0x481AC000u,
                                                        0x481AE000u};
constexpr std::uint32_t kGpioBankSize = 0x200u;

// Register offsets the model gives meaning to.
constexpr std::uint32_t kPrcmGpio0ClkCtrl = 0x155C;
constexpr std::uint32_t kPrcmGpio1ClkCtrl = 0x1560;
constexpr std::uint32_t kGpioOe = 0x134;
constexpr std::uint32_t kGpioDataIn = 0x138;
constexpr std::uint32_t kGpioDataOut = 0x13C;
constexpr std::uint32_t kGpioClearDataOut = 0x190;
constexpr std::uint32_t kGpioSetDataOut = 0x194;

// Power-on values of the two GPIO clock controls: bank 0 already enabled by the
// boot loader, bank 1 disabled.
constexpr std::uint32_t kGpio0ClkCtrlReset = 0x00000002u;
constexpr std::uint32_t kGpio1ClkCtrlReset = 0x00030000u;

// The front-panel buttons, by the index the button driver uses.
constexpr int kBoardButtonCount = 6;
// "up", "down", "left", "right", "select", "exit" -> 0..5; -1 for anything else.
int board_button_index(const char* name);
void board_button_set(int index, bool pressed);
bool board_button_pressed(int index);
// Tests: the button reads pressed while the monotonic clock is in
// [from_us, to_us), a press placed exactly on the virtual clock; the next
// board_button_set ends the script.
void board_button_script(int index, std::uint64_t from_us, std::uint64_t to_us);

// The outputs as lit or running.
struct BoardLeds {
    bool led0;
    bool led1;
    bool tally;
    bool fan;
};
BoardLeds board_leds();

// When things last happened on the board, monotonic microseconds (0: never):
// a button's state changed, a write was latched into the LCD controller (the
// falling edge of E, whether the busy controller took it or not), and how many
// such writes there were since power-on. For latency figures.
struct BoardTimes {
    std::uint64_t now_us;
    std::uint64_t button_us;
    std::uint64_t lcd_us;
    std::uint32_t lcd_writes;
};
BoardTimes board_times();

// A copy of the LCD controller's whole state.
Hd44780Model board_lcd();
// The same as the glass shows a whole screen: while the unit is changing its
// display, the state before the change (what the board socket answers).
Hd44780Model board_lcd_screen();

// Registers seam, as sim_regs.cpp uses it. A region is one of the five above;
// find returns its index (0 PRCM, 1-4 banks 0-3) when phys is its base and len
// fits, else -1.
int board_region_find(std::uint32_t phys, std::size_t len);
std::uint32_t board_load(int region, std::uint32_t offset);
void board_store(int region, std::uint32_t offset, std::uint32_t value);

// Tests: power-on state of every register and device, buttons released.
void board_reset();
// Load and store by physical address (a store acts as one from the bus).
std::uint32_t board_peek(std::uint32_t phys);
void board_poke(std::uint32_t phys, std::uint32_t value);
// Make opening the physical-memory device fail, or mapping the region at phys
// fail (0: none).
void board_fail_open(bool fail);
void board_fail_map(std::uint32_t phys);
bool board_open_fails();
std::uint32_t board_map_failure();

} // namespace sim

// Board control socket verbs of the front panel (board_verbs.cpp lists them):
//   lcd                 {"rows":[..],"codes":[[..],[..]],"cursor":{..},"lost":N}
//   cgram               {"cgram":[[8 ints] x 8]}
//   leds                {"led0":0|1,"led1":0|1,"tally":0|1,"fan":0|1}
//   press BUTTON [MS] [nowait]
//                       held MS ms (default 100) and until the unit counts it,
//                       answered once the unit is done with it (its screen
//                       drawn), or at the release with nowait
//   hold BUTTON, release BUTTON
//   wait [MS]           answered once the unit is done with every press
//   home                exit pressed until the home screen is on
//   times               {"now_us":T,"button_us":T,"lcd_us":T,"lcd_writes":N}
namespace sim {
void lcd_verb(int argc, const char* const* argv, char* out, std::size_t size);
void cgram_verb(int argc, const char* const* argv, char* out, std::size_t size);
void leds_verb(int argc, const char* const* argv, char* out, std::size_t size);
void press_verb(int argc, const char* const* argv, char* out, std::size_t size);
void hold_verb(int argc, const char* const* argv, char* out, std::size_t size);
void release_verb(int argc, const char* const* argv, char* out, std::size_t size);
void wait_verb(int argc, const char* const* argv, char* out, std::size_t size);
void home_verb(int argc, const char* const* argv, char* out, std::size_t size);
void times_verb(int argc, const char* const* argv, char* out, std::size_t size);
} // namespace sim
