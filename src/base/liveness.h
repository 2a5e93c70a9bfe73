#pragma once
// Liveness of the long-lived threads, for the watchdog. Each thread owns one
// slot of a fixed table and marks it on every pass of its own loop: "back
// within my bound" (vLivenessPass), or, before a bounded wait longer than
// that, "back within this wait and my bound" (vLivenessWait). A thread blocked
// in a bounded wait is therefore alive; one that has not come back by its due
// time is stuck. Marks are relaxed atomic stores: no lock, no heap, callable
// from any pass however hot.
//
// A slot is watched only between vLivenessStart and vLivenessEnd, so a thread
// that never started (or ended by design) is not taken for a stuck one.
#include <cstdint>

enum class LiveThread : std::uint8_t {
    Main = 0,       // the supervision loop
    PeerAccept = 1, // the peer server's accept thread
    Peer = 2,       // the peer server's message thread
    Wifi = 3,       // the Wi-Fi module's status thread
    Camera = 4,     // the camera serial bridge
    Display = 5,    // the display-effects thread
    Heartbeat = 6,  // the peer heartbeat
    Guard = 7,      // the watchdog's own check (core/watchdog_guard)
    Count
};
constexpr unsigned kLiveThreadCount = static_cast<unsigned>(LiveThread::Count);

struct LiveThreadInfo {
    const char* name;       // as the console, the journal and board.sock's `hang` name it
    std::uint32_t bound_ms; // longest pass between two marks, waits announced apart
};
const LiveThreadInfo& rLiveThreadInfo(LiveThread t);
// The thread of that name; false when there is none.
bool bLiveThreadByName(const char* name, LiveThread* out);

// The calling thread t starts being watched (from now, within its bound).
void vLivenessStart(LiveThread t);
// The calling thread t ends (or leaves its loop for good): no longer watched.
void vLivenessEnd(LiveThread t);
// A pass of t's loop begins: alive, back within its bound. Also the thread's
// hang point for the virtual unit's fault verbs (platform/hang.h).
void vLivenessPass(LiveThread t);
// t is about to wait at most ms: alive until ms and its bound have passed.
void vLivenessWait(LiveThread t, std::uint32_t ms);
// The same for whichever watched thread calls it (nothing on another thread):
// for bounded waits in code that several threads run (a send on the peer link).
void vLivenessWaitSelf(std::uint32_t ms);

// True while t's last mark announced a wait (vLivenessWait, vLivenessWaitSelf)
// rather than a pass.
bool bLivenessWaiting(LiveThread t);

// Marks so far of t (each pass and each wait counts one).
std::uint32_t uiLivenessCount(LiveThread t);

// The first watched thread past its due time at now_ms (monotonic ms,
// platform::clock_ms), with the ms since its last mark; false when every
// watched thread is within its time.
struct LivenessStuck {
    LiveThread thread;
    std::uint32_t silent_ms;
};
bool bLivenessFindStuck(std::uint32_t now_ms, LivenessStuck* out);

// Tests: every slot unwatched and cleared.
void vLivenessReset();

// Watches the calling thread t for the life of the object (a worker's entry).
class LivenessScope {
public:
    explicit LivenessScope(LiveThread t) : m_thread(t) { vLivenessStart(t); }
    ~LivenessScope() { vLivenessEnd(m_thread); }
    LivenessScope(const LivenessScope&) = delete;
    LivenessScope& operator=(const LivenessScope&) = delete;

private:
    LiveThread m_thread;
};
