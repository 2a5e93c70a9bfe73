/*
 * Creates the unit's namespaces and the veth link to the lab. unit_net_create unshares the unit's
 * namespaces and keeps a descriptor to the new network namespace. It then unshares again for the
 * lab's namespace, returns to the unit's, creates the veth pair there and configures each end.
 * Every setns is followed by a check of the namespace identity. Each netlink socket is opened with
 * the namespace it should be in and the host's.
 */
#include "unit_net.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sched.h>

#include "lab_net.h"
#include "namespaces.h"
#include "netlink.h"

namespace txsim {
namespace {

// Both lab addresses sit on the lab's end of the pair.
constexpr const char* kLabAddresses[] = {simnet::kWifiAddr, simnet::kPeerAddr};

// Formats "step: strerror(errno)", so it must be called before anything else can change errno. It
// always returns -1, so callers can return its result directly.
int fail(char* why, std::size_t size, const char* step) {
    std::snprintf(why, size, "%s: %s", step, std::strerror(errno));
    return -1;
}

// Enters a network namespace and checks that it is the one expected.
int enter_net(const platform::Fd& fd, const simns::NsId& expected) {
    if (::setns(fd.get(), CLONE_NEWNET) != 0)
        return -1;
    simns::NsId now;
    if (simns::ns_self("net", &now) != 0)
        return -1;
    if (now != expected) {
        errno = EPERM;
        return -1;
    }
    return 0;
}

// Runs while the process is in the lab's namespace and opens its own netlink socket there, because
// a netlink socket keeps the namespace it was created in.
int configure_lab(const simns::NsId& lab, const simns::NsId& host, char* why, std::size_t size) {
    simnl::Route nl;
    if (nl.open(lab, host) != 0)
        return fail(why, size, "lab: netlink");
    int lo = nl.link_index("lo");
    if (lo < 0 || nl.link_up(lo) != 0)
        return fail(why, size, "lab: loopback up");
    int end = nl.link_index(simnet::kLabIf);
    if (end < 0)
        return fail(why, size, "lab: veth end missing");
    // Both addresses go on the one lab interface with the same prefix length. The first failure
    // stops the loop and names its address.
    for (const char* addr : kLabAddresses) {
        if (nl.addr_add(end, addr, simnet::kPrefixLen) != 0) {
            std::snprintf(why, size, "lab: address %s/%d: %s", addr, simnet::kPrefixLen,
                          std::strerror(errno));
            return -1;
        }
    }
    if (nl.link_up(end) != 0)
        return fail(why, size, "lab: link up");
    return 0;
}

// Gets the socket opened before the lab was entered, which still belongs to the unit's namespace.
// The address and link go up before the default route, so the gateway is reachable on eth0 when
// the route is added.
int configure_unit(simnl::Route& nl, char* why, std::size_t size) {
    int lo = nl.link_index("lo");
    if (lo < 0 || nl.link_up(lo) != 0)
        return fail(why, size, "unit: loopback up");
    int eth = nl.link_index(simnet::kUnitIf);
    if (eth < 0)
        return fail(why, size, "unit: eth0 missing");
    if (nl.addr_add(eth, simnet::kUnitAddr, simnet::kPrefixLen) != 0)
        return fail(why, size, "unit: eth0 address");
    if (nl.link_up(eth) != 0)
        return fail(why, size, "unit: eth0 up");
    if (nl.route_add_default(simnet::kGatewayAddr) != 0)
        return fail(why, size, "unit: default route");
    return 0;
}

} // namespace

int unit_net_create(UnitNamespaces& ns, char* why, std::size_t why_size) {
    simns::NsId host;
    if (simns::ns_self("net", &host) != 0)
        return fail(why, why_size, "cannot read own network namespace");

    if (simns::enter_private(CLONE_NEWNET | CLONE_NEWIPC) != 0) {
        std::snprintf(why, why_size,
                      "cannot create private user, network and IPC namespaces: %s (user "
                      "namespaces may be disabled on this host; try as root)",
                      std::strerror(errno));
        return -1;
    }
    simns::NsId unit;
    if (simns::ns_self("net", &unit) != 0)
        return fail(why, why_size, "cannot read the unit's network namespace");
    // An identity equal to the host's means the unshare did not give a new network namespace.
    if (unit == host) {
        std::snprintf(why, why_size, "still in the host's network namespace after unshare");
        return -1;
    }
    // This descriptor is the only way back to the unit's namespace once the unshare below moves
    // the process into the lab's.
    ns.unit_net.reset(::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC));
    if (!ns.unit_net.valid())
        return fail(why, why_size, "cannot open the unit's network namespace");

    // The lab: a second network namespace owned by the same user namespace.
    if (::unshare(CLONE_NEWNET) != 0)
        return fail(why, why_size, "cannot create the lab's network namespace");
    simns::NsId lab;
    if (simns::ns_self("net", &lab) != 0)
        return fail(why, why_size, "cannot read the lab's network namespace");
    if (lab == host || lab == unit) {
        std::snprintf(why, why_size, "the lab's network namespace is not a new one");
        return -1;
    }
    ns.lab_net.reset(::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC));
    if (!ns.lab_net.valid())
        return fail(why, why_size, "cannot open the lab's network namespace");
    // The lab's descriptor is kept, and the process goes back to the unit, where the pair is
    // created.
    if (enter_net(ns.unit_net, unit) != 0)
        return fail(why, why_size, "cannot return to the unit's network namespace");

    simnl::Route nl;
    if (nl.open(unit, host) != 0)
        return fail(why, why_size, "unit: netlink");
    // configure_lab later looks up kLabIf inside the lab, so this call must leave that end of the
    // pair in the namespace of ns.lab_net.
    if (nl.veth_create(simnet::kUnitIf, simnet::kLabIf, ns.lab_net.get()) != 0)
        return fail(why, why_size, "cannot create the veth pair");

    // The lab end first, so that eth0 has its carrier when its route goes in.
    if (enter_net(ns.lab_net, lab) != 0)
        return fail(why, why_size, "cannot enter the lab's network namespace");
    // The result is kept so the process returns to the unit's namespace even when the lab setup
    // fails.
    int rc = configure_lab(lab, host, why, why_size);
    if (enter_net(ns.unit_net, unit) != 0)
        return fail(why, why_size, "cannot return to the unit's network namespace");
    if (rc != 0)
        return -1;
    return configure_unit(nl, why, why_size);
}

} // namespace txsim
