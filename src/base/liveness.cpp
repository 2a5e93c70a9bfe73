#include "base/liveness.h"

#include <array>
#include <atomic>
#include <cstring>

#include "platform/clock.h"
#include "platform/hang.h"

namespace {

// Bounds: the longest a pass may take between two marks, its announced waits
// apart. The supervision loop's passes include a menu's address search (3 s)
// and the start of an encoder restart; the workers' passes only a send or a
// redraw between their waits. A hang is named within its thread's bound, so
// each bound stays well below the watchdog's timeout (15 s on the board).
constexpr std::array<LiveThreadInfo, kLiveThreadCount> kInfo{{
    {"main", 6000},
    {"peer-accept", 3000},
    {"peer", 3000},
    {"wifi", 3000},
    {"camera", 3000},
    {"display", 3000},
    {"heartbeat", 3000},
    {"guard", 3000},
}};

struct Slot {
    std::atomic<bool> watched{false};
    std::atomic<std::uint32_t> count{0};
    std::atomic<std::uint32_t> last_ms{0}; // the last mark
    std::atomic<std::uint32_t> due_ms{0};  // stuck when not marked again by then
    std::atomic<bool> waiting{false};      // the last mark announced a wait
};
std::array<Slot, kLiveThreadCount> g_slots;
// The slot of the calling thread while it is watched, else -1.
thread_local int t_slot = -1;

unsigned index_of(LiveThread t) {
    const auto i = static_cast<unsigned>(t);
    return i < kLiveThreadCount ? i : 0;
}

void mark(LiveThread t, std::uint32_t extra_ms) {
    Slot& s = g_slots[index_of(t)];
    const std::uint32_t now = platform::clock_ms();
    s.last_ms.store(now, std::memory_order_relaxed);
    s.due_ms.store(now + kInfo[index_of(t)].bound_ms + extra_ms, std::memory_order_relaxed);
    s.waiting.store(extra_ms != 0, std::memory_order_relaxed);
    s.count.fetch_add(1, std::memory_order_relaxed);
}

} // namespace

const LiveThreadInfo& rLiveThreadInfo(LiveThread t) {
    return kInfo[index_of(t)];
}

bool bLiveThreadByName(const char* name, LiveThread* out) {
    if (name == nullptr)
        return false;
    for (unsigned i = 0; i < kLiveThreadCount; ++i) {
        if (std::strcmp(kInfo[i].name, name) == 0) {
            if (out != nullptr)
                *out = static_cast<LiveThread>(i);
            return true;
        }
    }
    return false;
}

void vLivenessStart(LiveThread t) {
    mark(t, 0);
    // The due time is in place before the slot is looked at.
    g_slots[index_of(t)].watched.store(true, std::memory_order_release);
    t_slot = static_cast<int>(index_of(t));
}

void vLivenessEnd(LiveThread t) {
    g_slots[index_of(t)].watched.store(false, std::memory_order_release);
    t_slot = -1;
}

void vLivenessPass(LiveThread t) {
    mark(t, 0);
    platform::hang_point(index_of(t));
}

void vLivenessWait(LiveThread t, std::uint32_t ms) {
    mark(t, ms);
}

void vLivenessWaitSelf(std::uint32_t ms) {
    if (t_slot >= 0)
        mark(static_cast<LiveThread>(t_slot), ms);
}

bool bLivenessWaiting(LiveThread t) {
    return g_slots[index_of(t)].waiting.load(std::memory_order_relaxed);
}

std::uint32_t uiLivenessCount(LiveThread t) {
    return g_slots[index_of(t)].count.load(std::memory_order_relaxed);
}

bool bLivenessFindStuck(std::uint32_t now_ms, LivenessStuck* out) {
    for (unsigned i = 0; i < kLiveThreadCount; ++i) {
        const Slot& s = g_slots[i];
        if (!s.watched.load(std::memory_order_acquire))
            continue;
        // Wrapping milliseconds: compared as a signed difference.
        const std::uint32_t due = s.due_ms.load(std::memory_order_relaxed);
        if (static_cast<std::int32_t>(now_ms - due) <= 0)
            continue;
        if (out != nullptr) {
            out->thread = static_cast<LiveThread>(i);
            out->silent_ms = now_ms - s.last_ms.load(std::memory_order_relaxed);
        }
        return true;
    }
    return false;
}

void vLivenessReset() {
    for (Slot& s : g_slots) {
        s.watched.store(false);
        s.count.store(0);
        s.last_ms.store(0);
        s.due_ms.store(0);
        s.waiting.store(false);
    }
}
