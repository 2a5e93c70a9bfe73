#pragma once
// State of the link with the peer unit, as the rest of the process sees it.
// The calls other modules make toward the peer are in link/peer_msg.h.
#include <atomic>
#include <cstdint>
#include <mutex>

// Peer link state: -1 no peer (initial), 1 heartbeat heard but no TCP connection,
// 2 TCP connection with the peer established. Written by the peer server and
// the heartbeat, read by the supervision loop, the serial bridge and the home
// screen.
extern std::atomic<int> ClientSocket_connected;

constexpr int kPeerNone = -1;
constexpr int kPeerHeard = 1;
constexpr int kPeerConnected = 2;

// Heartbeat waits in a row that passed without a datagram. Counted by the
// heartbeat, reset by it on every datagram and by the peer server on every
// accepted connection.
extern std::atomic<int> disconnect_counter;

// IPv4 address (network byte order) of the last datagram the heartbeat took
// for the peer's, 0 before the first one and again once the peer is lost. The
// peer server lets a connection from it replace any other one.
extern std::atomic<std::uint32_t> gHeartbeatPeerAddr;

// Losses of the peer the heartbeat has declared so far. A wait that lets the
// link lock go tells by it whether the peer was lost meanwhile, even when it
// has connected again since.
extern std::atomic<std::uint32_t> gPeerLossCount;

// Serialises decisions on the peer link's state. The heartbeat's loss sequence
// holds it from the encoder stop to the state -1; the supervision loop holds it
// while it decides on, and starts or restarts, the encoder. So the loop never
// takes a peer that is being dropped for a connected one.
std::mutex& peer_link_lock();
