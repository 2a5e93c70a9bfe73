/*
 * Holds the shared peer-link state; the link lock is built on its first use.
 */
#include "link/peer_state.h"

std::atomic<int> ClientSocket_connected{kPeerNone};
std::atomic<int> disconnect_counter{0};
std::atomic<std::uint32_t> gHeartbeatPeerAddr{0};
std::atomic<std::uint32_t> gPeerLossCount{0};

std::mutex& peer_link_lock() {
    static std::mutex lock;
    return lock;
}
