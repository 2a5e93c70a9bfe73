#pragma once
// Display effects: texts that scroll inside a window, blink, or grow one to
// three progress dots, animated by the display thread while the menu code goes
// on. A screen registers the effects it needs and forgets them; every redraw
// stops them all first.
//
// Locking: the display thread steps each slot while holding the LCD lock (the
// UI lock, LcdDriverLock) and then the table's own lock. A screen drawn under
// the UI lock (stop all, clear, write, register) is therefore never overtaken
// by a step of an effect it has just stopped, and no slot is stepped while it
// is being registered or stopped. Lock order: UI lock, then table lock.
#include <cstdint>
#include <pthread.h>

enum DisplayMode : std::uint32_t {
    DISPLAY_DYNAMIC = 0, // scroll
    DISPLAY_BLINK = 1,
    DISPLAY_DOTS = 2,
    DISPLAY_IDLE = 3, // slot free
};

// One effect slot.
struct DynamicStr {
    const char* text;     // not copied: must stay valid and unchanged while it runs
    std::uint8_t column;  // first LCD column
    std::uint8_t shift;   // scroll: index of the first character shown
    std::uint8_t width;   // scroll: columns of the window (1-16); 0 otherwise
    std::uint32_t row;    // 0 top, 1 bottom
    std::uint8_t pause;   // scroll: steps spent at position 0 (0-3)
    std::uint32_t mode;   // DisplayMode
    std::uint8_t blinkOn; // blink: non-zero when the next step shows the text
    std::uint32_t tick;   // pass counter 0-34; the slot steps when it is 0
    std::uint8_t dots;    // dots shown (0-3)
};

constexpr int kDisplaySlotCount = 5;
constexpr std::uint8_t kDisplayNoSlot = 255;
// The thread's pause between passes; a slot steps once every kDisplayTicks passes.
constexpr std::uint32_t kDisplayPassUs = 20000;
constexpr std::uint32_t kDisplayTicks = 35;

// Handle of the display thread, created by start-up.
extern pthread_t threadDisplay;

// Every slot idle and cleared. Called once at start-up, before the thread runs.
void DisplayManager_init();
// Whether an effect registered by the last screen has yet to take its first
// step (its text is not on the LCD yet).
bool DisplayManager_screenPending();

// Body of the display thread, forever: a pass every 20 ms while an effect runs;
// with every slot idle it sleeps until the next registration.
void* DisplayManager_poll(void* arg);

// The thread's wait between passes. While a slot runs it returns
// kDisplayRunning at once (the thread then sleeps its 20 ms); otherwise it waits
// for a registration, at most max_ms: kDisplayWoken when one came (the next pass
// is due at once), kDisplayWaitEnded when none did.
constexpr int kDisplayRunning = 0;
constexpr int kDisplayWoken = 1;
constexpr int kDisplayWaitEnded = 2;
int DisplayManager_waitForEffect(long max_ms);

// One pass over slots 0 to 4 in order, without the pause.
void DisplayManager_pass();

// Registrations take the first idle slot. When none is free they print the
// table-full line of their kind and show nothing; setDynamic then returns 255,
// else the slot index.
std::uint8_t DisplayManager_setDynamic(std::uint32_t row, std::uint8_t column, const char* text,
                                       std::uint8_t width);
void DisplayManager_setBlink(std::uint32_t row, std::uint8_t column, const char* text,
                             std::uint8_t startVisible);
void DisplayManager_setDots(std::uint32_t row, std::uint8_t column, const char* text);

// Marks the slot idle; a slot number of 5 or more is ignored.
void DisplayManager_strStop(std::uint8_t slot);
// Every slot idle. What the effects already wrote stays on the LCD.
void DisplayManager_stopAllMotion();

// A copy of one slot (slot 0-4), for tests and traces.
DynamicStr DisplayManager_slot(int slot);
