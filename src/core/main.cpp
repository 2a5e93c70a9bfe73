// Entry of the control process.
#include <csignal>
#include <cstdio>
#include <unistd.h>

#include "base/main_state.h"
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

#if defined(__SANITIZE_ADDRESS__)
#define TX_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TX_LEAK_CHECK 1
#endif
#endif
#ifdef TX_LEAK_CHECK
extern "C" void __lsan_do_leak_check();
#endif

} // namespace

// The workers are never stopped or joined: the end of the process takes them
// down. So the process ends here without running the destructors of static
// objects (wake descriptors, condition variables) that running workers still
// use; the console's buffered lines go out first.
int main() {
    if (platform::init() != 0)
        return -1;
    install_exit_signals();
    const int rc = iCtrlMain();
#ifdef TX_LEAK_CHECK
    __lsan_do_leak_check();
#endif
    std::fflush(nullptr);
    ::_exit(rc);
}
