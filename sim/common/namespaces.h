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

// Identity of a namespace: device and inode of its nsfs file.
struct NsId {
    dev_t dev = 0;
    ino_t ino = 0;
};

inline bool operator==(const NsId& a, const NsId& b) {
    return a.dev == b.dev && a.ino == b.ino;
}
inline bool operator!=(const NsId& a, const NsId& b) {
    return !(a == b);
}

// Identity of the calling process's namespace of one kind ("net", "ipc",
// "user"), read from /proc/self/ns/<kind>. 0, or -1 with errno set.
int ns_self(const char* kind, NsId* out);

// Identity of the namespace an open nsfs descriptor refers to. 0 or -1.
int ns_of_fd(int fd, NsId* out);

// 0 when the calling process runs in a user namespace other than the host's
// and that user namespace owns its network namespace: a private network made
// by the launcher or by nsrun, never the host's. -1 with errno (EPERM) else.
int net_is_private();

} // namespace simns
