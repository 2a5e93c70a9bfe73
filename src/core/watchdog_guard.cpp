#include "core/watchdog_guard.h"

#include <atomic>
#include <cerrno>

#include "base/liveness.h"
#include "base/osa_thr.h"
#include "base/stoppable.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/watchdog.h"

namespace {

std::atomic<bool> g_tripped{false};
// The last kick, by the loop or the guard thread for it (a kick both take at
// once is only one more kick).
std::atomic<bool> g_kicked{false};
std::atomic<std::uint32_t> g_lastKickMs{0};
// What the start found, for the journal once it is ready.
int g_startRc = -ENOENT;
unsigned g_timeoutS = 0;
platform::WatchdogCause g_cause = platform::WatchdogCause::Unknown;
pthread_t g_guardThread;
bool g_guardRunning = false; // start-up and the orderly stop only, on the main thread
Stoppable g_guard;

void* guard_thread(void*) {
    const LivenessScope live(LiveThread::Guard);
    do {
        vLivenessPass(LiveThread::Guard);
        vWatchdogGuardThreadPass(platform::clock_ms());
    } while (!g_guard.pause_ms(static_cast<int>(kWatchdogGuardPassMs)));
    return nullptr;
}

void kick_if_due(std::uint32_t now_ms) {
    if (g_kicked.load() && now_ms - g_lastKickMs.load() < kWatchdogKickEveryMs)
        return;
    (void)platform::watchdog_kick();
    g_lastKickMs.store(now_ms);
    g_kicked.store(true);
}

} // namespace

JournalResetCause eWatchdogGuardOpen() {
    g_startRc = platform::watchdog_start(kWatchdogTimeoutS, &g_timeoutS);
    g_cause = platform::watchdog_reset_cause();
    if (g_startRc == 0)
        platform::console_printf("\n\r [host] watchdog started, timeout %u s\n", g_timeoutS);
    else
        platform::console_printf("\n\r [host] watchdog unavailable (error %d): running without\n",
                                 -g_startRc);
    if (g_cause == platform::WatchdogCause::Watchdog)
        platform::console_printf(
            "\n\r [host] watchdog: the unit restarted after a watchdog reset\n");
    switch (g_cause) {
    case platform::WatchdogCause::PowerOn:
        return JournalResetCause::PowerOn;
    case platform::WatchdogCause::Watchdog:
        return JournalResetCause::Watchdog;
    case platform::WatchdogCause::Unknown:
        break;
    }
    return JournalResetCause::Unknown;
}

void vWatchdogGuardJournal() {
    if (g_cause == platform::WatchdogCause::Watchdog)
        vJournalAdd(JournalCode::WatchdogReset);
    if (g_startRc == 0)
        vJournalAdd(JournalCode::WatchdogStarted, static_cast<std::int32_t>(g_timeoutS));
    else
        vJournalAdd(JournalCode::WatchdogUnavailable, -g_startRc);
}

int iWatchdogGuardStartThread() {
    if (OSA_thrCreateDefault(&g_guardThread, guard_thread, nullptr) != 0) {
        platform::console_printf("\n\r [host] watchdog guard thread create failed.\n");
        return -1;
    }
    g_guardRunning = true;
    return 0;
}

bool bWatchdogGuardCheck(std::uint32_t now_ms) {
    if (g_tripped.load())
        return false;
    LivenessStuck stuck{};
    if (!bLivenessFindStuck(now_ms, &stuck))
        return true;
    if (g_tripped.exchange(true))
        return false; // told already, by the other checker
    const char* name = rLiveThreadInfo(stuck.thread).name;
    platform::console_printf("\n\r [host] watchdog: thread %s stuck for %u ms: no more kicks\n",
                             name, static_cast<unsigned>(stuck.silent_ms));
    vJournalAdd(JournalCode::WatchdogThreadStuck, static_cast<std::int32_t>(stuck.silent_ms), 0, 0,
                name);
    // Kept for the next start, which then tells why the watchdog reset the unit.
    if (iJournalSaveTailAs(JournalResetCause::Watchdog) != 0)
        platform::console_printf("\n\r [host] watchdog: the journal's tail was not saved\n");
    return false;
}

void vWatchdogGuardPass(std::uint32_t now_ms) {
    if (bWatchdogGuardCheck(now_ms))
        kick_if_due(now_ms);
}

void vWatchdogGuardThreadPass(std::uint32_t now_ms) {
    if (bWatchdogGuardCheck(now_ms) && bLivenessWaiting(LiveThread::Main))
        kick_if_due(now_ms);
}

void vWatchdogGuardStop() {
    // The guard may kick for the loop: it ends before the device is closed.
    if (g_guardRunning) {
        (void)g_guard.stop_and_join(&g_guardThread);
        g_guardRunning = false;
    }
    platform::watchdog_stop();
}

void vWatchdogGuardReset() {
    g_tripped.store(false);
    g_kicked.store(false);
    g_lastKickMs.store(0);
}
