#include <sys/prctl.h>

#include "platform/platform.h"
#include "platform/sim/devices/board_sock.h"
#include "platform/sim/devices/sdi_model.h"
#include "platform/sim/sandbox.h"
#include "platform/sim/sim_faults.h"

namespace platform {

int init() {
    char why[160];
    if (sim::sandbox_check_namespaces(why, sizeof why) != 0) {
        console_printf("\n\r [host] virtual unit: refusing to start outside the unit's sandbox "
                       "namespaces (%s); start it with txsim\n",
                       why);
        return -1;
    }
    // Sleeps end on time, as on the board (threads inherit it).
    (void)::prctl(PR_SET_TIMERSLACK, kTimerSlackNs, 0, 0, 0);
    sim::flash_faults_install(); // `flash fail` on board.sock
    sim::sandbox_dir();          // pin the sandbox to the working directory at start
    // The lab's SDI source kept its signal while the unit was off.
    if (sim::sdi_model_restore() != 0)
        console_printf("\n\r [sim] %s unreadable: the SDI input starts with no signal\n",
                       sim::kSdiInputFile);
    // The simulated board's control socket; the unit runs without it if it fails.
    (void)sim::board_sock_start();
    return 0;
}

} // namespace platform
