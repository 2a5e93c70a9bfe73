#pragma once
// State of the link with the peer unit, as the rest of the process sees it.
//
// The peer link itself (server, heartbeat) is not built yet: until it is, this
// file holds the shared link word and a stand-in for the one call the
// supervision loop makes into it. The peer link takes both over.
#include <atomic>

// Peer link state: -1 no peer (initial), 1 heartbeat heard but no TCP connection,
// 2 TCP connection with the peer established. Written by the peer server and
// the heartbeat, read by the supervision loop, the serial bridge and the home
// screen.
extern std::atomic<int> ClientSocket_connected;

constexpr int kPeerNone = -1;
constexpr int kPeerHeard = 1;
constexpr int kPeerConnected = 2;

// Tells the peer unit to start decoding the given format code. 0 or -1.
// PEER LINK HOOK: until the peer server exists this is a weak stand-in that
// does nothing and returns -1; the peer link's definition replaces it.
int iNetServerMsgStartDecodeProcess(unsigned char ucResolution);
