#include "link/peer_state.h"

std::atomic<int> ClientSocket_connected{kPeerNone};

// PEER LINK HOOK: replaced by the peer server's definition (a strong symbol wins).
__attribute__((weak)) int iNetServerMsgStartDecodeProcess(unsigned char) {
    return -1;
}
