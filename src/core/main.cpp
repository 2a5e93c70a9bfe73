// Entry of the control process.
#include <csignal>

#include "core/main_state.h"
#include "core/startup.h"
#include "platform/platform.h"

namespace {

void request_exit(int) {
    iMainProcessExit.store(1);
}

void install_exit_signals() {
    struct sigaction sa {};
    sa.sa_handler = request_exit;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
}

} // namespace

int main() {
    if (platform::init() != 0)
        return -1;
    install_exit_signals();
    return iCtrlMain();
}
