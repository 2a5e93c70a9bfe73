#pragma once
// What the unit does with each command the peer unit sends on the control link.
#include <atomic>
#include <cstdint>

#include "link/net_msg.h"

// Format code this module last started the decoder with (0: never).
extern std::atomic<std::uint8_t> cVideoDecResolution;

// Last tally value the peer sent (-1: none yet), whatever the tally mode.
extern std::atomic<int> iPeerTallyValue;

// Puts the tally lamp where the stored tally mode wants it now, for a mode that
// has just changed: in "Remote" the last value the peer sent (off when none), in
// "Link status" LED1's level, which the link LED monitor keeps driving from
// then on. Serialised with the peer's tally command, so the later of the two
// wins.
void vTallyFollowMode();

// Milliseconds the codec process is given between stopping the decoder and
// starting it again at a new format.
constexpr int kDecodeRestartWaitMs = 5000;

// Carries out one received frame whose header word has been checked:
//   0     reboot (shell "reboot")
//   2     return-video flag stored, then the settings saved with their backup
//   5     connection closed, link state -1; the peer connects again
//   6     decoder started, or restarted at a new format
//   7     tally lamp, when the tally mode is "Remote"
//   8, 9  camera serial data and configuration
//   0xAA  greeting printed and answered with 0xBB
// Any other code is ignored. Runs on the message thread; 6 blocks it for the
// restart wait.
void vNetServerMsgExecute(const NetFrameBytes& frame);
