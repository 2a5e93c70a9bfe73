#pragma once
// The address search pointed at a module on loopback, and back to its defaults
// after the test.
#include <cstdint>

#include "link/search_ip.h"
#include "support/peer_wire.h" // kLoopback

namespace txtest {

// Requests go to the module's port on loopback, from a port of the system's
// choice on "lo"; wait_ms > 0 shortens the wait for answers.
inline void search_on_loopback(std::uint16_t module_port, int wait_ms = 0) {
    vSearchIpSetTarget(kLoopback, module_port);
    vSearchIpSetLocalPort(0);
    vSearchIpSetInterface("lo");
    if (wait_ms > 0)
        vSearchIpSetWaitMs(wait_ms);
}

// Closes the search and puts its target, ports, interface and wait back.
inline void search_defaults() {
    SearchIpDeInit();
    vSearchIpSetTarget(nullptr, SEARCH_IP_MODULE_PORT);
    vSearchIpSetLocalPort(SEARCH_IP_LOCAL_PORT);
    vSearchIpSetInterface(nullptr);
    vSearchIpSetWaitMs(0);
}

} // namespace txtest
