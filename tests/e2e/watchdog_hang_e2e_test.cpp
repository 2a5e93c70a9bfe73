// Each thread hung for good through board.sock's `hang` verb: the watchdog
// resets the unit within its timeout and 5 s, the unit names the thread before
// and knows the reset after, `watchdog_resets` counts it, and the unit comes
// back with its panel, its peer and its module. A short timeout (8 s) here;
// one row with the default in watchdog_e2e_test.
#include "watchdog_e2e.h"

namespace {

class WatchdogHang : public wdtest::WatchdogUnit {};

TEST_F(WatchdogHang, TheLoopAndThePeerServerAndTheModuleThread) {
    start(8);
    for (const char* name : {"main", "peer", "wifi"})
        hang_row(name);
}

TEST_F(WatchdogHang, TheCameraBridgeTheDisplayAndTheHeartbeat) {
    start(8);
    for (const char* name : {"camera", "display", "heartbeat"})
        hang_row(name);
}

} // namespace
