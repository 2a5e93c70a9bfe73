#pragma once
// The supervision loop on the main thread: shows the peer-link state on the
// LEDs, reads the SDI input format, keeps the displayed format up to date,
// refuses inputs the encoder settings cannot carry, and starts or restarts
// encoding (and decoding in the peer unit) when the input changes while a peer
// connection is up.
#include <atomic>
#include <cstdint>

// The loop writes the input format (m_videoFomat) and its notice flag
// (m_menu_display_info) of the shared unit state.
#include "base/unit_state.h"

// LED states handed to the link LED monitor: not known yet, connected (LED1
// steady), no peer (LED1 blinking).
constexpr int kLedStateUnknown = -1;
constexpr int kLedStateConnected = 4;
constexpr int kLedStateNoPeer = 5;

// What the loop carries from one pass to the next.
struct SupervisionState {
    int iLedState = kLedStateUnknown;
    // Peer address report: 1 armed (report on the next connection), -1 reported.
    int iReportFlag = 1;
    // Format the encoder was last started with by this loop.
    std::uint8_t ucLastStartedRes = 0;
    // The codec queue did not take that start: the encoder is not started, and
    // the start is sent again on the next passes until it goes in.
    bool bEncoderNotStarted = false;
    std::uint32_t uiStartTriedMs = 0; // monotonic ms of the last attempt
    // Interlaced format for which the Baseline warning was last shown, 0 none.
    int last_InputRes = 0;
    // What the journal was last told: the input (-1 nothing yet), the input
    // refused and why (0 none), and a restart whose start has not gone in yet.
    int iJournalInput = -1;
    int iJournalRefused = 0;
    const char* pcJournalRefusal = nullptr;
    bool bJournalRestart = false;
};

// Runs one pass of the loop, its closing sleep included. Returns 0.
int iSupervisionPass(SupervisionState& state);

// Passes until iMainProcessExit is set.
void vSupervisionLoop();
