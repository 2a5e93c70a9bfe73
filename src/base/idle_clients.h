#pragma once
// The client rule shared by the control sockets of the virtual unit (the
// board socket, the emulators' sockets, the launcher's socket): a client that
// stays silent must not lock others out.
//  - A client silent for kIdleDropMs is dropped.
//  - When every slot is taken, a newcomer waits in the listen backlog; the
//    client silent longest makes room for it once it has been silent for
//    kMakeRoomMs. The listening socket is polled only while a newcomer can be
//    taken, so a full table never spins.
// The control-socket server (ctl_server.h) keeps, per client, the monotonic
// time of its last request bytes (or of its accept) and asks these helpers.
#include <cstddef>
#include <cstdint>
#include <ctime>

namespace base {

constexpr std::uint64_t kIdleDropMs = 5000;
constexpr std::uint64_t kMakeRoomMs = 1000;

inline std::uint64_t idle_now_ms() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
           static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
}

inline bool idle_too_long(std::uint64_t active_ms, std::uint64_t now_ms) {
    return now_ms >= active_ms && now_ms - active_ms >= kIdleDropMs;
}

// Shortens a poll timeout (-1: none) so that poll returns by deadline_ms.
inline void idle_wake_by(int* timeout_ms, std::uint64_t deadline_ms, std::uint64_t now_ms) {
    std::uint64_t left = deadline_ms > now_ms ? deadline_ms - now_ms : 0;
    if (*timeout_ms < 0 || left < static_cast<std::uint64_t>(*timeout_ms))
        *timeout_ms = static_cast<int>(left);
}

// Of count slots (open(i): slot i holds a client; active(i): its last activity)
// the open one silent longest, or -1 when none is open.
template <class Open, class Active> int idle_longest(std::size_t count, Open open, Active active) {
    int oldest = -1;
    for (std::size_t i = 0; i < count; ++i) {
        if (open(i) && (oldest < 0 || active(i) < active(static_cast<std::size_t>(oldest))))
            oldest = static_cast<int>(i);
    }
    return oldest;
}

// For one pass of a server loop with max slots, after the idle ones were
// dropped: whether to poll the listening socket, and *timeout_ms shortened to
// the next moment the rule changes something.
template <class Open, class Active>
bool idle_plan(std::size_t count, std::size_t max, Open open, Active active, std::uint64_t now_ms,
               int* timeout_ms) {
    std::size_t used = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (open(i)) {
            ++used;
            idle_wake_by(timeout_ms, active(i) + kIdleDropMs, now_ms);
        }
    }
    if (used < max)
        return true;
    int oldest = idle_longest(count, open, active);
    if (oldest < 0)
        return true;
    std::uint64_t room_at = active(static_cast<std::size_t>(oldest)) + kMakeRoomMs;
    if (now_ms >= room_at)
        return true;
    idle_wake_by(timeout_ms, room_at, now_ms);
    return false;
}

// When a newcomer is waiting and every slot is taken: the slot whose client
// goes to make room, or -1 when none has been silent long enough (the
// newcomer then stays in the backlog).
template <class Open, class Active>
int idle_make_room(std::size_t count, Open open, Active active, std::uint64_t now_ms) {
    int oldest = idle_longest(count, open, active);
    if (oldest < 0 || now_ms < active(static_cast<std::size_t>(oldest)) + kMakeRoomMs)
        return -1;
    return oldest;
}

} // namespace base
