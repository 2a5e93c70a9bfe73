// Display effects: the slot table, the three step procedures and the thread.
#include "menu/display_manager.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "base/liveness.h"
#include "hw/lcd_driver.h"
#include "platform/panel.h"
#include "platform/platform.h"

pthread_t threadDisplay;

namespace {

constexpr std::size_t kRowWidth = 16;
constexpr std::uint8_t kScrollHoldSteps = 3; // pause counts 1..3 before moving on
constexpr std::size_t kWideGap = 4;          // spaces between the repeats of a wide window
constexpr std::uint8_t kNarrowMax = 4;       // windows this narrow do not wrap the text
constexpr std::uint8_t kMaxDots = 3;
constexpr std::size_t kDotsTextMax = 13; // text + three dot places fit a row

constexpr DynamicStr kIdleSlot = {nullptr, 0, 0, 0, 0, 0, DISPLAY_IDLE, 0, 0, 0};

// The display thread waits on this while no slot runs; a registration wakes it.
// The wait is bounded all the same (one wake-up a minute costs nothing).
constexpr std::chrono::seconds kIdleWaitMax{60};

std::mutex m_tableLock;
std::condition_variable m_tableWake;
std::array<DynamicStr, kDisplaySlotCount> m_dynamicStr = {kIdleSlot, kIdleSlot, kIdleSlot,
                                                          kIdleSlot, kIdleSlot};
// Bit i: slot i was registered and has not taken its first step yet, so the
// screen that registered it is not whole on the LCD. The platform hears when
// the first of them comes and when the last is gone. Table lock held.
std::uint8_t m_fresh = 0;

void set_fresh(std::uint8_t fresh) {
    if ((m_fresh == 0) != (fresh == 0))
        platform::panel_effects_pending(fresh != 0);
    m_fresh = fresh;
}

// Table lock held.
bool any_running() {
    for (const DynamicStr& s : m_dynamicStr)
        if (s.mode != DISPLAY_IDLE && s.text != nullptr)
            return true;
    return false;
}

void advance_tick(DynamicStr& s) {
    if (++s.tick >= kDisplayTicks)
        s.tick = 0;
}

// Called with the table lock held (and the UI lock).
void dynamic_step(DynamicStr& s) {
    const std::size_t len = std::strlen(s.text);
    if (len <= s.width) {
        // A text that fits is written once and frees its slot.
        LcdDriver_putString(static_cast<std::uint8_t>(s.row), s.column, s.text);
        s.mode = DISPLAY_IDLE;
        return;
    }
    if (s.shift == 0 && ++s.pause > kScrollHoldSteps)
        s.pause = 0;
    if (s.pause == 0)
        ++s.shift;

    const std::size_t width = s.width > kRowWidth ? kRowWidth : s.width;
    char line[kRowWidth + 1] = {};
    if (s.width <= kNarrowMax) {
        if (s.shift >= len)
            s.shift = 0;
        for (std::size_t p = 0; p < width; ++p) {
            const std::size_t i = s.shift + p;
            line[p] = i < len ? s.text[i] : ' ';
        }
    } else {
        // The endless sequence text, four spaces, text, four spaces, ...
        if (s.shift >= len + kWideGap)
            s.shift = 0;
        for (std::size_t p = 0; p < width; ++p) {
            const std::size_t i = (s.shift + p) % (len + kWideGap);
            line[p] = i < len ? s.text[i] : ' ';
        }
    }
    LcdDriver_putString(static_cast<std::uint8_t>(s.row), s.column, line);
}

void blink_step(DynamicStr& s) {
    std::size_t len = std::strlen(s.text);
    if (len > kRowWidth)
        len = kRowWidth;
    char line[kRowWidth + 1] = {};
    if (s.blinkOn != 0)
        std::memcpy(line, s.text, len);
    else
        std::memset(line, ' ', len);
    LcdDriver_putString(static_cast<std::uint8_t>(s.row), s.column, line);
    s.blinkOn = s.blinkOn != 0 ? 0 : 1;
}

// False when the step could not be made (text too long): the tick then stays.
bool dots_step(DynamicStr& s) {
    if (++s.dots > kMaxDots)
        s.dots = 0;
    const std::size_t len = std::strlen(s.text);
    if (len > kDotsTextMax) {
        platform::console_printf("Dots error: buff is too long\n");
        return false;
    }
    char line[kRowWidth + 1] = {};
    std::memcpy(line, s.text, len);
    for (std::size_t i = 0; i < kMaxDots; ++i)
        line[len + i] = i < s.dots ? '.' : ' ';
    LcdDriver_putString(static_cast<std::uint8_t>(s.row), s.column, line);
    return true;
}

// Both locks held.
void step_locked(DynamicStr& s) {
    if (s.mode == DISPLAY_IDLE || s.text == nullptr)
        return;
    if (s.tick == 0) {
        switch (s.mode) {
        case DISPLAY_DYNAMIC:
            dynamic_step(s);
            break;
        case DISPLAY_BLINK:
            blink_step(s);
            break;
        case DISPLAY_DOTS:
            if (!dots_step(s))
                return;
            break;
        default:
            return;
        }
    }
    advance_tick(s);
}

void step_slot(int index) {
    // The UI lock first: a redraw in progress finishes before this step looks
    // at the slot, and then finds it stopped or replaced.
    LcdDriverLock ui;
    std::lock_guard<std::mutex> lock(m_tableLock);
    step_locked(m_dynamicStr[static_cast<std::size_t>(index)]);
    set_fresh(static_cast<std::uint8_t>(m_fresh & ~(1u << index)));
}

// First idle slot, or -1. Table lock held.
int find_idle() {
    for (int i = 0; i < kDisplaySlotCount; ++i)
        if (m_dynamicStr[static_cast<std::size_t>(i)].mode == DISPLAY_IDLE)
            return i;
    return -1;
}

int register_effect(std::uint32_t mode, std::uint32_t row, std::uint8_t column, const char* text,
                    std::uint8_t width, std::uint8_t blinkOn) {
    std::unique_lock<std::mutex> lock(m_tableLock);
    const int i = find_idle();
    if (i < 0)
        return -1;
    DynamicStr& s = m_dynamicStr[static_cast<std::size_t>(i)];
    s.text = text;
    s.column = column;
    s.shift = 0;
    s.width = width;
    s.row = row;
    s.pause = 0;
    s.tick = 0;
    s.blinkOn = blinkOn;
    s.dots = 0;
    s.mode = mode;
    set_fresh(static_cast<std::uint8_t>(m_fresh | 1u << i));
    lock.unlock();
    m_tableWake.notify_one();
    return i;
}

} // namespace

bool DisplayManager_screenPending() {
    std::lock_guard<std::mutex> g(m_tableLock);
    return m_fresh != 0;
}

void DisplayManager_init() {
    std::lock_guard<std::mutex> lock(m_tableLock);
    m_dynamicStr.fill(kIdleSlot);
    set_fresh(0);
}

void* DisplayManager_poll(void*) {
    const LivenessScope live(LiveThread::Display);
    for (;;) {
        vLivenessPass(LiveThread::Display);
        DisplayManager_pass();
        constexpr long kIdleMs = kIdleWaitMax.count() * 1000;
        vLivenessWait(LiveThread::Display, static_cast<std::uint32_t>(kIdleMs));
        if (DisplayManager_waitForEffect(kIdleMs) == kDisplayRunning)
            platform::sleep_us(kDisplayPassUs);
    }
    return nullptr;
}

int DisplayManager_waitForEffect(long max_ms) {
    std::unique_lock<std::mutex> lock(m_tableLock);
    if (any_running())
        return kDisplayRunning;
    // A registration between the pass and this test leaves a running slot,
    // which the test above sees: no wake-up is lost.
    return m_tableWake.wait_for(lock, std::chrono::milliseconds(max_ms), any_running)
               ? kDisplayWoken
               : kDisplayWaitEnded;
}

void DisplayManager_pass() {
    for (int i = 0; i < kDisplaySlotCount; ++i)
        step_slot(i);
}

std::uint8_t DisplayManager_setDynamic(std::uint32_t row, std::uint8_t column, const char* text,
                                       std::uint8_t width) {
    if (text == nullptr)
        return kDisplayNoSlot;
    const int i = register_effect(DISPLAY_DYNAMIC, row, column, text, width, 0);
    if (i < 0) {
        platform::console_printf("Dynamic string table is full\n");
        return kDisplayNoSlot;
    }
    return static_cast<std::uint8_t>(i);
}

void DisplayManager_setBlink(std::uint32_t row, std::uint8_t column, const char* text,
                             std::uint8_t startVisible) {
    if (text == nullptr)
        return;
    if (register_effect(DISPLAY_BLINK, row, column, text, 0, startVisible) < 0)
        platform::console_printf("Blink string table is full\n");
}

void DisplayManager_setDots(std::uint32_t row, std::uint8_t column, const char* text) {
    if (text == nullptr)
        return;
    if (register_effect(DISPLAY_DOTS, row, column, text, 0, 0) < 0)
        platform::console_printf("Dots string table is full\n");
}

void DisplayManager_strStop(std::uint8_t slot) {
    if (slot >= kDisplaySlotCount)
        return;
    std::lock_guard<std::mutex> lock(m_tableLock);
    m_dynamicStr[slot].mode = DISPLAY_IDLE;
    set_fresh(static_cast<std::uint8_t>(m_fresh & ~(1u << slot)));
}

void DisplayManager_stopAllMotion() {
    for (std::uint8_t i = 0; i < kDisplaySlotCount; ++i)
        DisplayManager_strStop(i);
}

DynamicStr DisplayManager_slot(int slot) {
    std::lock_guard<std::mutex> lock(m_tableLock);
    if (slot < 0 || slot >= kDisplaySlotCount)
        return kIdleSlot;
    return m_dynamicStr[static_cast<std::size_t>(slot)];
}
