#pragma once
// The virtual unit's namespaces and network: private user, network and IPC
// namespaces for the unit, a second network namespace for the lab (the far
// end: Wi-Fi module and peer unit), and a veth pair between them.
#include <cstddef>

#include "platform/fd.h"

namespace txsim {

struct UnitNamespaces {
    platform::Fd unit_net; // the unit's network namespace (the launcher stays in it)
    platform::Fd lab_net;  // the lab's; programs enter it with setns before exec
};

// Moves the calling process, which must be single-threaded, into new user,
// network and IPC namespaces and wires the network:
//   unit: lo up; eth0 192.168.98.112/24 up; default route via 192.168.98.1
//   lab:  lo up; lab0 192.168.98.100/24 and 192.168.98.111/24 up
// Every change is made through a netlink socket opened only after checking that
// the current network namespace is the private one just made, never the host's.
// 0, or -1 with the reason in why.
int unit_net_create(UnitNamespaces& ns, char* why, std::size_t why_size);

} // namespace txsim
