#pragma once
// Process-wide state owned by the start-up and supervision code and shared with
// the worker threads. Every word is atomic: threads read it without locks.
#include <atomic>

// The supervision loop runs while this is 0; SIGTERM and SIGINT set it.
extern std::atomic<int> iMainProcessExit;

// Bit-rate code the encoder runs with (0 "3 Mbps" .. 5 "AUTO"); 6 before
// start-up sets it.
extern std::atomic<int> m_videoBit;
