#pragma once
// Route netlink requests the launcher needs to wire the virtual unit's network
// namespaces: a veth pair, IPv4 addresses, link up and a default route. Done in
// process; no host tool is ever run.
#include <cstdint>
#include <netinet/in.h>

#include "namespaces.h"
#include "platform/fd.h"

namespace simnl {

// A route netlink socket of one private network namespace: the namespace the
// calling process was in when open() succeeded. open() first checks that this
// is the namespace the caller expects and not the host's, so a failed unshare
// can never lead to a change on the host.
class Route {
public:
    // Opens the socket in the current network namespace, which must be
    // `expected` and differ from `host` (recorded before any unshare).
    // 0, or -1 with errno (EPERM when the namespace is the wrong one).
    int open(const simns::NsId& expected, const simns::NsId& host);

    // Opens the socket in the current network namespace when it is a private
    // one (simns::net_is_private): for programs started inside the virtual
    // unit's lab or a test's namespace, which never know the host's. 0 or -1.
    int open_private();

    // Creates a veth pair: `name` in this namespace, `peer` in the network
    // namespace of the nsfs descriptor peer_netns_fd. 0 or -1 with errno.
    int veth_create(const char* name, const char* peer, int peer_netns_fd);

    // Index of the interface `name` in this namespace, or -1 with errno.
    int link_index(const char* name);

    // Sets the interface administratively up. 0 or -1 with errno.
    int link_up(int ifindex);

    // Adds an IPv4 address (dotted text) with its prefix length. 0 or -1.
    int addr_add(int ifindex, const char* addr, int prefix_len);

    // Removes an IPv4 address (dotted text, prefix length) from the interface.
    int addr_del(int ifindex, const char* addr, int prefix_len);

    // Lets a secondary address of the interface take the place of a removed
    // primary one, instead of going with it (promote_secondaries). 0 or -1.
    int promote_secondaries(int ifindex);

    // Adds the IPv4 default route via gateway (dotted text). 0 or -1.
    int route_add_default(const char* gateway);

private:
    // Sends one request and reads the kernel's answer. With `reply` set, the
    // first answer of type reply_type is copied there (ifindex lookups).
    int transact(void* msg, std::uint32_t len, void* reply, std::uint32_t reply_size);

    platform::Fd fd_;
    std::uint32_t seq_ = 0;
};

} // namespace simnl
