// The virtual unit's board: register files and the devices on the pins.
#include "platform/sim/devices/board_model.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "platform/clock.h"
#include "platform/screen.h"
#include "platform/sim/sim_panel.h"

namespace sim {
namespace {

// A GPIO line, given as a bank number and a bit index within that bank's 32-bit registers.
struct Pin {
    int bank;
    int pin;
};

// How the board is wired.
constexpr std::array<Pin, 8> kLcdData = {
    {{3, 0}, {3, 19}, {3, 2}, {3, 13}, {3, 14}, {3, 9}, {3, 3}, {3, 18}}};
// The HD44780 control lines are in bank 3, like the data lines. Entry i of kLcdData carries data
// bit i.
constexpr Pin kLcdRs{3, 11};
constexpr Pin kLcdRw{3, 6};
constexpr Pin kLcdE{3, 20};
// Stores to this bank's output registers are passed on to the LCD model.
constexpr int kLcdBank = 3;
constexpr Pin kLed0{3, 4};
constexpr Pin kLed1{3, 10};
constexpr Pin kTally{0, 3};
constexpr Pin kFan{0, 22};
// Button i is wired to kButtons[i] and named kButtonNames[i], so both arrays must stay in the same
// order.
constexpr std::array<Pin, kBoardButtonCount> kButtons = {
    {{3, 12}, {3, 8}, {3, 7}, {0, 28}, {3, 21}, {3, 22}}};
constexpr std::array<const char*, kBoardButtonCount> kButtonNames = {"up",    "down",   "left",
                                                                     "right", "select", "exit"};

// Region 0 is the PRCM register file, and regions 1 to 4 are GPIO banks 0 to 3.
constexpr int kRegionCount = 5; // PRCM, banks 0-3
constexpr std::size_t kPrcmWords = kPrcmSize / 4;
constexpr std::size_t kBankWords = kGpioBankSize / 4;

// All board state. It is read and changed only under g_lock, which board_lock takes.
struct Board {
    std::array<std::uint32_t, kPrcmWords> prcm{};
    std::array<std::array<std::uint32_t, kBankWords>, 4> bank{};
    std::array<bool, kBoardButtonCount> pressed{};
    // Scripted presses: down while the clock is in [from, to) (both 0: none).
    std::array<std::uint64_t, kBoardButtonCount> script_from{};
    std::array<std::uint64_t, kBoardButtonCount> script_to{};
    Hd44780Model lcd;
    // While the unit changes its display (screen seam), the screen as it was
    // before the change began.
    Hd44780Model screen;
    bool changing = false;
    BoardTimes times{};
    // Remembering E lets drive_lcd count only the high-to-low transitions.
    bool lcd_e = false; // the E line at the last store
};

std::mutex g_lock;
Board g_board;
// The fault flags are atomic and used without the board lock; board_reset clears them.
std::atomic<bool> g_fail_open{false};
std::atomic<std::uint32_t> g_fail_map{0};

// Registers are kept as words, so the byte offset is divided by 4. Callers have checked alignment
// and range with offset_ok.
std::uint32_t& reg(int bank, std::uint32_t offset) {
    return g_board.bank[static_cast<std::size_t>(bank)][offset / 4];
}

// The level a pin is driven to: its output latch while it is an output, else
// low (the LCD lines are pulled down).
bool driven(Pin p) {
    // An OE bit of 0 makes the pin an output, and 1 makes it an input.
    std::uint32_t bit = 1u << p.pin;
    return (reg(p.bank, kGpioOe) & bit) == 0 && (reg(p.bank, kGpioDataOut) & bit) != 0;
}

// Sets the power-on state: all registers zero except the two GPIO clock-control reset values, and
// every pin an input. Presses, scripts, both LCD models and the times are cleared too. The caller
// holds g_lock.
void power_on() {
    g_board.prcm.fill(0);
    g_board.prcm[kPrcmGpio0ClkCtrl / 4] = kGpio0ClkCtrlReset;
    g_board.prcm[kPrcmGpio1ClkCtrl / 4] = kGpio1ClkCtrlReset;
    for (auto& b : g_board.bank) {
        b.fill(0);
        b[kGpioOe / 4] = 0xFFFFFFFFu; // every pin an input
    }
    g_board.pressed.fill(false);
    g_board.script_from.fill(0);
    g_board.script_to.fill(0);
    g_board.lcd.reset();
    g_board.screen.reset();
    g_board.changing = false;
    g_board.times = BoardTimes{};
    g_board.lcd_e = false;
}

// Locks the board, powering it on at first use.
std::unique_lock<std::mutex> board_lock() {
    // call_once powers the board on exactly once, even when first callers race. The setup lambda
    // takes and releases g_lock before the returned lock takes it again.
    static std::once_flag once;
    std::call_once(once, [] {
        std::lock_guard<std::mutex> lock(g_lock);
        power_on();
    });
    return std::unique_lock<std::mutex>(g_lock);
}

bool button_down(std::size_t k) {
    // A script, marked by a nonzero end, overrides the manual state. For example, with from
    // 1000000 and to 1500000 the button is down for clock values 1000000 to 1499999 and up before
    // and after.
    if (g_board.script_to[k] != 0) {
        const std::uint64_t now = platform::clock_us();
        return now >= g_board.script_from[k] && now < g_board.script_to[k];
    }
    return g_board.pressed[k];
}

std::uint32_t data_in(int bank) {
    std::uint32_t oe = reg(bank, kGpioOe);
    // Input bits start at 0, so an input with no button on it reads low.
    std::uint32_t in = reg(bank, kGpioDataOut) & ~oe; // outputs read back their level
    for (int i = 0; i < kBoardButtonCount; ++i) {
        Pin p = kButtons[static_cast<std::size_t>(i)];
        std::uint32_t bit = 1u << p.pin;
        // A button's bit reads 1 only while its pin is an input and the button is not down.
        if (p.bank == bank && (oe & bit) != 0 && !button_down(static_cast<std::size_t>(i)))
            in |= bit; // pulled up; a pressed button pulls it low
    }
    return in;
}

// Rebuilds the data byte from the pins, with pin kLcdData[i] giving bit i.
void drive_lcd() {
    std::uint8_t data = 0;
    for (std::size_t i = 0; i < kLcdData.size(); ++i)
        if (driven(kLcdData[i]))
            data = static_cast<std::uint8_t>(data | 1u << i);
    const bool e = driven(kLcdE);
    const std::uint64_t now = platform::clock_us();
    if (g_board.lcd_e && !e) { // the falling edge latches a write
        g_board.times.lcd_us = now;
        ++g_board.times.lcd_writes;
    }
    g_board.lcd_e = e;
    // Every relevant store on bank 3 is passed to the model with the current line levels and time,
    // and the model sees the edges itself.
    g_board.lcd.bus(driven(kLcdRs), driven(kLcdRw), e, data, now);
}

// DATAIN is computed from the pins at each read. Every other offset returns the stored word.
std::uint32_t load_locked(int region, std::uint32_t offset) {
    if (region == 0)
        return g_board.prcm[offset / 4];
    int bank = region - 1;
    if (offset == kGpioDataIn)
        return data_in(bank);
    return reg(bank, offset);
}

// SETDATAOUT and CLEARDATAOUT change DATAOUT bit by bit instead of being stored. For example,
// DATAOUT 0x5 then set 0x2 gives 0x7, and then clear 0x1 gives 0x6.
void store_locked(int region, std::uint32_t offset, std::uint32_t value) {
    if (region == 0) {
        g_board.prcm[offset / 4] = value;
        return;
    }
    int bank = region - 1;
    switch (offset) {
    case kGpioDataIn:
        return; // read-only
    case kGpioSetDataOut:
        reg(bank, kGpioDataOut) |= value;
        break;
    case kGpioClearDataOut:
        reg(bank, kGpioDataOut) &= ~value;
        break;
    default:
        reg(bank, offset) = value;
        break;
    }
    // Only stores that can change a driven level on the LCD bank reach the LCD model.
    if (bank == kLcdBank && (offset == kGpioOe || offset == kGpioDataOut ||
                             offset == kGpioSetDataOut || offset == kGpioClearDataOut))
        drive_lcd();
}

// Rejects regions outside 0 to 4, offsets not a multiple of 4, and offsets past the region's size.
bool offset_ok(int region, std::uint32_t offset) {
    std::uint32_t size = region == 0 ? kPrcmSize : kGpioBankSize;
    return region >= 0 && region < kRegionCount && (offset & 3u) == 0 && offset < size;
}

// Region and offset of a physical address; false when the board has none there.
bool locate(std::uint32_t phys, int* region, std::uint32_t* offset) {
    // Any address inside a region is found here, while board_region_find accepts only a region's
    // exact base.
    if (phys >= kPrcmBase && phys < kPrcmBase + kPrcmSize) {
        *region = 0;
        *offset = phys - kPrcmBase;
        return true;
    }
    for (std::size_t i = 0; i < kGpioBankBase.size(); ++i) {
        if (phys >= kGpioBankBase[i] && phys < kGpioBankBase[i] + kGpioBankSize) {
            *region = static_cast<int>(i) + 1;
            *offset = phys - kGpioBankBase[i];
            return true;
        }
    }
    return false;
}

} // namespace

// Returns -1 for a null or unknown name.
int board_button_index(const char* name) {
    for (std::size_t i = 0; i < kButtonNames.size(); ++i)
        if (name != nullptr && std::strcmp(name, kButtonNames[i]) == 0)
            return static_cast<int>(i);
    return -1;
}

// A manual press or release cancels any script for that button. The button time is updated only
// when the manual state changes.
void board_button_set(int index, bool pressed) {
    if (index < 0 || index >= kBoardButtonCount)
        return;
    auto lock = board_lock();
    const auto k = static_cast<std::size_t>(index);
    if (g_board.pressed[k] != pressed)
        g_board.times.button_us = platform::clock_us();
    g_board.pressed[k] = pressed;
    g_board.script_from[k] = 0;
    g_board.script_to[k] = 0;
}

// A script replaces the manual state, so the button counts as released outside [from, to).
void board_button_script(int index, std::uint64_t from_us, std::uint64_t to_us) {
    if (index < 0 || index >= kBoardButtonCount)
        return;
    auto lock = board_lock();
    const auto k = static_cast<std::size_t>(index);
    g_board.pressed[k] = false;
    g_board.script_from[k] = from_us;
    g_board.script_to[k] = to_us;
}

// Reports only the manual state, not a scripted press.
bool board_button_pressed(int index) {
    if (index < 0 || index >= kBoardButtonCount)
        return false;
    auto lock = board_lock();
    return g_board.pressed[static_cast<std::size_t>(index)];
}

// An LED pin set as an input reads as off, whatever its latch holds.
BoardLeds board_leds() {
    auto lock = board_lock();
    return BoardLeds{driven(kLed0), driven(kLed1), driven(kTally), driven(kFan)};
}

// now_us is taken at each call, so callers can measure how long ago each recorded event was.
BoardTimes board_times() {
    auto lock = board_lock();
    BoardTimes t = g_board.times;
    t.now_us = platform::clock_us();
    return t;
}

// The model is copied under the lock, so the caller gets a consistent snapshot.
Hd44780Model board_lcd() {
    auto lock = board_lock();
    return g_board.lcd;
}

// During a screen change this returns the snapshot taken at screen_change_begin instead of the
// live model.
Hd44780Model board_lcd_screen() {
    auto lock = board_lock();
    return g_board.changing ? g_board.screen : g_board.lcd;
}

// A mapping must start exactly at a region base and fit inside it. The result is the region index,
// or -1.
int board_region_find(std::uint32_t phys, std::size_t len) {
    if (phys == kPrcmBase)
        return len <= kPrcmSize ? 0 : -1;
    for (std::size_t i = 0; i < kGpioBankBase.size(); ++i)
        if (phys == kGpioBankBase[i])
            return len <= kGpioBankSize ? static_cast<int>(i) + 1 : -1;
    return -1;
}

// An invalid region or offset reads 0 without taking the lock.
std::uint32_t board_load(int region, std::uint32_t offset) {
    if (!offset_ok(region, offset))
        return 0;
    auto lock = board_lock();
    return load_locked(region, offset);
}

void board_store(int region, std::uint32_t offset, std::uint32_t value) {
    if (!offset_ok(region, offset))
        return;
    auto lock = board_lock();
    store_locked(region, offset, value);
}

// Besides the power-on reset, this clears both fault flags.
void board_reset() {
    auto lock = board_lock();
    power_on();
    g_fail_open.store(false);
    g_fail_map.store(0);
}

// Addresses with no register read 0, and board_poke ignores stores to them.
std::uint32_t board_peek(std::uint32_t phys) {
    int region = 0;
    std::uint32_t offset = 0;
    if (!locate(phys, &region, &offset))
        return 0;
    return board_load(region, offset);
}

void board_poke(std::uint32_t phys, std::uint32_t value) {
    int region = 0;
    std::uint32_t offset = 0;
    if (locate(phys, &region, &offset))
        board_store(region, offset, value);
}

// These setters only record the fault. The getters below report it to their callers.
void board_fail_open(bool fail) {
    g_fail_open.store(fail);
}
void board_fail_map(std::uint32_t phys) {
    g_fail_map.store(phys);
}
bool board_open_fails() {
    return g_fail_open.load();
}
std::uint32_t board_map_failure() {
    return g_fail_map.load();
}

} // namespace sim

namespace platform {

// The snapshot is copied and the flag set under the board lock. The panel is told only after the
// lock is released.
void screen_change_begin() {
    {
        auto lock = sim::board_lock();
        sim::g_board.screen = sim::g_board.lcd;
        sim::g_board.changing = true;
    }
    sim::panel_screen_changing(true);
}

// The flag is cleared under the lock, so board_lcd_screen returns the live model again before the
// panel is told.
void screen_change_end() {
    {
        auto lock = sim::board_lock();
        sim::g_board.changing = false;
    }
    sim::panel_screen_changing(false);
}

} // namespace platform
