#pragma once
// The platform seams: everything that would touch the board, or the host outside
// sockets, threads and the message queue, goes through these few calls. The build
// links exactly one backend (src/platform/target or src/platform/sim); module code
// above this line is the same in both.

#include "platform/clock.h"
#include "platform/console.h"
#include "platform/flash.h"
#include "platform/paths.h"
#include "platform/shell.h"

namespace platform {

// Brings the backend up before anything else runs: both set the process's
// timer slack to kTimerSlackNs, so that short sleeps (the LCD's waits) end on
// time; the virtual unit also checks that it runs inside its sandbox
// namespaces and refuses to start otherwise. Returns 0, or -1 when the process
// must not go on.
constexpr unsigned long kTimerSlackNs = 1000;
int init();

} // namespace platform
