#pragma once
// The watchdog's rule: the supervision loop kicks the watchdog (platform/
// watchdog.h) only while every long-lived thread has shown progress within its
// bound (base/liveness.h). The first stuck thread found is named on the console
// ("watchdog: thread NAME stuck for N ms") and in the journal
// (WatchdogThreadStuck, text the name), the journal's tail is saved once, and
// the kicks stop for good: the watchdog then resets the unit. A stuck
// supervision loop stops the kicks by itself; the guard thread, which checks
// the same rule twice a second, names it. While the loop is inside a wait it
// announced (an encoder restart's 5 s, a firmware update), the guard thread
// kicks for it, under the same rule.
#include <cstdint>

#include "base/journal.h"

// The timeout asked of the watchdog (the virtual unit's launcher sets its own).
constexpr unsigned kWatchdogTimeoutS = 15;
// Least time between two kicks.
constexpr std::uint32_t kWatchdogKickEveryMs = 1000;
// The guard thread's pace.
constexpr std::uint32_t kWatchdogGuardPassMs = 500;

// Start-up, first thing: starts the watchdog (a missing one is told on the
// console, and the unit goes on without) and returns why this run started, for
// vJournalInit.
JournalResetCause eWatchdogGuardOpen();
// Once the journal is initialised: WatchdogReset when the watchdog reset the
// unit, then WatchdogStarted (timeout) or WatchdogUnavailable (errno).
void vWatchdogGuardJournal();
// Starts the guard thread. 0 or -1 (the unit then runs without it: the loop
// still checks every other thread).
int iWatchdogGuardStartThread();

// The rule at now_ms: true while every watched thread is within its time and
// no stuck thread was ever found. The first stuck thread is told as above,
// once, by whichever thread finds it.
bool bWatchdogGuardCheck(std::uint32_t now_ms);

// One step of the supervision loop: the rule, and a kick at most every
// kWatchdogKickEveryMs while it holds.
void vWatchdogGuardPass(std::uint32_t now_ms);

// One step of the guard thread: the rule, and a kick at most every
// kWatchdogKickEveryMs while it holds and the loop is in an announced wait.
void vWatchdogGuardThreadPass(std::uint32_t now_ms);

// Orderly stop: the guard thread ended and joined, then the magic close, so
// that the stop is no reset.
void vWatchdogGuardStop();

// Tests: forgets a stuck thread found and the last kick (not the watchdog).
void vWatchdogGuardReset();
