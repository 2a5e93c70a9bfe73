#pragma once
// The web console's port on the PC (txsim --web-port N): a listening socket on
// the host's loopback, opened before the launcher leaves the host's network
// namespace, and a worker thread that carries each connection to the unit's
// HTTPS port (127.0.0.1:443 in the unit's network namespace) and back.
//
// Bounded: at most kWebForwardMax connections at once (more wait in the
// listener's backlog), two fixed buffers each, connects to the unit that give
// up after kWebConnectMs. A half-close is passed on. While the unit is off the
// connections are closed and new ones closed at once; the listener stays.
#include <cstddef>

namespace txsim {

constexpr std::size_t kWebForwardMax = 32;
constexpr int kWebConnectMs = 2000;
constexpr unsigned short kWebUnitPort = 443;

// Listens on 127.0.0.1:port (never another address). Call while still in the
// host's network namespace. 0, or -1 with the reason in why.
int web_forward_open(unsigned port, char* why, std::size_t why_size);

// Starts the worker, in the unit's network namespace (the launcher's once it
// has made its namespaces). Does nothing when no port was opened.
// 0, or -1 with the reason in why.
int web_forward_start(char* why, std::size_t why_size);

// The unit's power: off closes every connection and refuses new ones until on.
void web_forward_power(bool on);

// Stops and joins the worker, closes every connection and the listener.
void web_forward_stop();

} // namespace txsim
