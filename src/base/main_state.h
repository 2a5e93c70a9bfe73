#pragma once
// Process-wide state owned by the start-up and supervision code and shared with
// the worker threads. Every word is atomic: threads read it without locks.
#include <atomic>

#include "base/unit_state.h"

// The supervision loop runs while this is 0; SIGTERM and SIGINT set it.
extern std::atomic<int> iMainProcessExit;
