// Sending to the Wi-Fi module.
#include "link/qtn_msg.h"

#include "platform/platform.h"

int iQtnNetMsgSend(const NetMsg* msg) {
    if (msg == nullptr) {
        platform::console_printf("Invalid param.\n");
        return -1;
    }
    // No module link yet: nothing to send on.
    platform::console_printf("Please Connect first.\n");
    return -1;
}
