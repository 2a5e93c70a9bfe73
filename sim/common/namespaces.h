#pragma once
// Private namespaces for the virtual unit and for tests.
#include <sys/types.h>

namespace simns {

// Moves the calling (single-threaded) process into a new user namespace in
// which it is root, together with new namespaces of the given CLONE_NEW* flags
// (network, IPC, ...). Works as root and, where the host allows user
// namespaces, unprivileged. Returns 0, or -1 with errno set.
int enter_private(int flags);

// Brings an interface of the current network namespace up ("lo"). 0 or -1.
int link_up(const char* ifname);

} // namespace simns
