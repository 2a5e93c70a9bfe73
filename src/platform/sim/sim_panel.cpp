// Virtual unit's backend of the panel seam: the last look at the buttons and
// the menu state, with a condition variable for the board socket's verbs.
#include "platform/sim/sim_panel.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/panel.h"

namespace {

std::mutex g_lock;
std::condition_variable g_looked;
sim::PanelLook g_last;
int g_waiters = 0; // panel_wait calls under way
std::atomic<long> g_wait_cap_ms{-1};

bool wanted(const sim::PanelLook& l, const sim::PanelWant& w) {
    return l.looks > w.after && (l.measured & w.measured) == w.measured && (l.down & w.up) == 0 &&
           (!w.whole || (!l.effects_pending && !l.screen_changing));
}

} // namespace

namespace platform {

void panel_buttons_seen(std::uint8_t down, std::uint8_t measured) {
    {
        std::lock_guard<std::mutex> lock(g_lock);
        ++g_last.looks;
        g_last.down = down;
        g_last.measured = measured;
    }
    g_looked.notify_all();
}

void panel_menu_open(bool open) {
    std::lock_guard<std::mutex> lock(g_lock);
    g_last.menu_open = open;
}

void panel_effects_pending(bool pending) {
    {
        std::lock_guard<std::mutex> lock(g_lock);
        g_last.effects_pending = pending;
    }
    g_looked.notify_all();
}

} // namespace platform

namespace sim {

PanelLook panel_last_look() {
    std::lock_guard<std::mutex> lock(g_lock);
    return g_last;
}

bool panel_wait(const PanelWant& want, long timeout_ms, PanelLook* last) {
    const long cap = g_wait_cap_ms.load();
    if (cap >= 0 && timeout_ms > cap)
        timeout_ms = cap;
    std::unique_lock<std::mutex> lock(g_lock);
    ++g_waiters;
    const bool came = g_looked.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                        [&want] { return wanted(g_last, want); });
    --g_waiters;
    if (last != nullptr)
        *last = g_last;
    return came;
}

// Every write to the LCD begins and ends a change: only a waiter wants the news.
void panel_screen_changing(bool changing) {
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(g_lock);
        g_last.screen_changing = changing;
        wake = !changing && g_waiters > 0;
    }
    if (wake)
        g_looked.notify_all();
}

void panel_set_wait_cap_ms(long ms) {
    g_wait_cap_ms.store(ms);
}

} // namespace sim
