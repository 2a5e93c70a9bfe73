// nsrun CMD ARGS...: runs CMD in fresh private user, network and IPC namespaces
// with only loopback up. Tests run through it, so they can open sockets and
// message queues in parallel without ever reaching the host's network.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sched.h>
#include <unistd.h>

#include "namespaces.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: nsrun CMD [ARGS...]\n");
        return 2;
    }
    if (simns::enter_private(CLONE_NEWNET | CLONE_NEWIPC) != 0) {
        std::fprintf(stderr, "nsrun: cannot create private namespaces: %s\n", std::strerror(errno));
        return 125;
    }
    if (simns::link_up("lo") != 0) {
        std::fprintf(stderr, "nsrun: cannot bring loopback up: %s\n", std::strerror(errno));
        return 125;
    }
    ::execvp(argv[1], argv + 1);
    std::fprintf(stderr, "nsrun: cannot run %s: %s\n", argv[1], std::strerror(errno));
    return 127;
}
