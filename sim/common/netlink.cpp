/*
 * Builds route netlink requests by hand in a fixed buffer (Msg) and sends each through
 * Route::transact. transact stamps a sequence number and waits for the kernel's acknowledgement or
 * error. open checks both the current network namespace and the socket's own before binding. Each
 * public method fills one request and returns 0 or -1 with errno.
 */
#include "netlink.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <linux/if_link.h>
#include <linux/ip.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sockios.h>
#include <linux/veth.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>

namespace simnl {
namespace {

// The kernel's message layouts this file builds by hand.
static_assert(sizeof(nlmsghdr) == 16, "netlink header");
static_assert(sizeof(nlmsgerr) == 20, "netlink error message");
static_assert(sizeof(rtattr) == 4, "route attribute header");
static_assert(sizeof(ifinfomsg) == 16, "link message");
static_assert(sizeof(ifaddrmsg) == 8, "address message");
static_assert(sizeof(rtmsg) == 12, "route message");
static_assert(NLMSG_ALIGNTO == 4 && RTA_ALIGNTO == 4, "attribute alignment");

// No request grows past this. Once it would, put marks the message failed instead of writing;
// veth_create, link_index and promote_secondaries report that as EMSGSIZE.
constexpr std::uint32_t kMsgMax = 512;
constexpr std::uint32_t kRecvMax = 8192;
constexpr int kReplyTimeoutS = 2;

// One request under construction: header, fixed part, attributes (nestable).
class Msg {
public:
    // NLM_F_ACK is always set, which lets transact wait for an acknowledgement even for requests
    // that get no other answer.
    Msg(std::uint16_t type, std::uint16_t flags) {
        len_ = NLMSG_HDRLEN;
        hdr()->nlmsg_len = len_;
        hdr()->nlmsg_type = type;
        hdr()->nlmsg_flags = static_cast<std::uint16_t>(NLM_F_REQUEST | NLM_F_ACK | flags);
    }

    nlmsghdr* hdr() { return static_cast<nlmsghdr*>(static_cast<void*>(buf_)); } // aligned buffer
    std::uint32_t len() const { return len_; }
    bool ok() const { return ok_; }

    // Appends size bytes (zeros when data is nullptr), padded to 4.
    void put(const void* data, std::uint32_t size) {
        // e.g. "eth0" with its zero is 5 bytes and takes 8. The padding bytes stay zero because
        // buf_ starts zeroed and is only written below len_ as it grows.
        std::uint32_t padded = NLMSG_ALIGN(size);
        // Once failed, ok_ stays false and every later put is ignored, so one ok() check after
        // building covers all steps.
        if (!ok_ || len_ + padded > kMsgMax) {
            ok_ = false;
            return;
        }
        if (data != nullptr)
            std::memcpy(buf_ + len_, data, size);
        len_ += padded;
        hdr()->nlmsg_len = len_;
    }

    void attr(std::uint16_t type, const void* data, std::uint32_t size) {
        rtattr a{};
        // rta_len counts header and data without padding, e.g. 8 for a 4-byte address; put pads
        // afterwards.
        a.rta_len = static_cast<unsigned short>(RTA_LENGTH(size));
        a.rta_type = type;
        put(&a, sizeof a);
        put(data, size);
    }

    void attr_str(std::uint16_t type, const char* text) {
        attr(type, text, static_cast<std::uint32_t>(std::strlen(text) + 1));
    }

    std::uint32_t nest_begin(std::uint16_t type) {
        std::uint32_t at = len_;
        attr(type, nullptr, 0);
        return at;
    }

    void nest_end(std::uint32_t at) {
        // The nest's length then covers its header and everything appended since, e.g. a nest at
        // 32 with len_ 60 gets 28.
        if (ok_)
            static_cast<rtattr*>(static_cast<void*>(buf_ + at))->rta_len =
                static_cast<unsigned short>(len_ - at);
    }

private:
    alignas(nlmsghdr) unsigned char buf_[kMsgMax] = {};
    std::uint32_t len_ = 0;
    bool ok_ = true;
};

int parse_ipv4(const char* text, in_addr* out) {
    // inet_pton reports bad text by returning 0 without setting errno, hence EINVAL here.
    if (::inet_pton(AF_INET, text, out) != 1) {
        errno = EINVAL;
        return -1;
    }
    return 0;
}

} // namespace

int Route::open(const simns::NsId& expected, const simns::NsId& host) {
    simns::NsId now;
    if (simns::ns_self("net", &now) != 0)
        return -1;
    // This refuses both the host namespace recorded before unshare and any namespace other than
    // the expected one.
    if (now == host || now != expected) {
        errno = EPERM;
        return -1;
    }
    platform::Fd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (!fd.valid())
        return -1;
    // The socket itself must belong to the expected namespace too.
    platform::Fd own(::ioctl(fd.get(), SIOCGSKNS));
    simns::NsId sock_ns;
    if (!own.valid() || simns::ns_of_fd(own.get(), &sock_ns) != 0)
        return -1;
    if (sock_ns != expected) {
        errno = EPERM;
        return -1;
    }
    // With a receive timeout a silent kernel makes recv fail with EAGAIN, which transact turns
    // into ETIMEDOUT.
    timeval tv{};
    tv.tv_sec = kReplyTimeoutS;
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0)
        return -1;
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
        return -1;
    fd_ = std::move(fd);
    return 0;
}

int Route::open_private() {
    if (simns::net_is_private() != 0)
        return -1;
    simns::NsId now;
    if (simns::ns_self("net", &now) != 0)
        return -1;
    // No host identity is known here; the ownership check above stands for it.
    simns::NsId none;
    // open gets now as expected, so its namespace comparison passes, while its SIOCGSKNS check
    // still requires the socket to be in now.
    none.dev = static_cast<dev_t>(-1);
    none.ino = static_cast<ino_t>(-1);
    return open(now, none);
}

int Route::transact(void* msg, std::uint32_t len, void* reply, std::uint32_t reply_size) {
    if (!fd_.valid()) {
        errno = EBADF;
        return -1;
    }
    auto* req = static_cast<nlmsghdr*>(msg);
    // Each request gets a fresh sequence number. Answers carrying another one, such as a late
    // answer to a request that timed out, are skipped below.
    req->nlmsg_seq = ++seq_;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd_.get(), msg, len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
        static_cast<ssize_t>(len))
        return -1;

    bool replied = reply == nullptr;
    alignas(nlmsghdr) unsigned char buf[kRecvMax];
    // The kernel answers every request with an acknowledgement or an error;
    // a lookup's answer comes before it. Each recv waits at most kReplyTimeoutS.
    for (int rounds = 0; rounds < 16; ++rounds) {
        ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                errno = ETIMEDOUT;
            return -1;
        }
        int left = static_cast<int>(n);
        // The C library's NLMSG_OK compares the u32 length with the int count.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
        for (auto* h = static_cast<nlmsghdr*>(static_cast<void*>(buf)); NLMSG_OK(h, left);
             h = NLMSG_NEXT(h, left)) {
#pragma GCC diagnostic pop
            if (h->nlmsg_seq != seq_)
                continue;
            if (h->nlmsg_type == NLMSG_ERROR) {
                if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) {
                    errno = EPROTO;
                    return -1;
                }
                const auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
                // The kernel sends a negated errno, e.g. -EEXIST for a create with NLM_F_EXCL
                // whose object exists.
                if (err->error != 0) {
                    errno = -err->error;
                    return -1;
                }
                // A successful acknowledgement with no answer before it gives ENODATA.
                if (!replied) {
                    errno = ENODATA;
                    return -1;
                }
                return 0;
            }
            if (!replied) {
                // Only the first matching answer is copied, cut to reply_size. For example,
                // link_index's 32 bytes take the header and ifinfomsg of a longer RTM_NEWLINK.
                std::uint32_t size = h->nlmsg_len < reply_size ? h->nlmsg_len : reply_size;
                std::memcpy(reply, h, size);
                replied = true;
            }
        }
    }
    errno = EPROTO;
    return -1;
}

int Route::veth_create(const char* name, const char* peer, int peer_netns_fd) {
    Msg m(RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL);
    ifinfomsg ifi{};
    ifi.ifi_family = AF_UNSPEC;
    m.put(&ifi, sizeof ifi);
    m.attr_str(IFLA_IFNAME, name);
    std::uint32_t linkinfo = m.nest_begin(IFLA_LINKINFO);
    m.attr_str(IFLA_INFO_KIND, "veth");
    // The peer's description sits inside IFLA_LINKINFO, IFLA_INFO_DATA and VETH_INFO_PEER, as its
    // own ifinfomsg followed by its attributes. Nests are closed innermost first so each length
    // includes the inner ones.
    std::uint32_t data = m.nest_begin(IFLA_INFO_DATA);
    std::uint32_t peer_info = m.nest_begin(VETH_INFO_PEER);
    m.put(&ifi, sizeof ifi);
    m.attr_str(IFLA_IFNAME, peer);
    // The kernel takes the namespace descriptor as a 32-bit attribute value.
    auto ns_fd = static_cast<std::uint32_t>(peer_netns_fd);
    m.attr(IFLA_NET_NS_FD, &ns_fd, sizeof ns_fd);
    m.nest_end(peer_info);
    m.nest_end(data);
    m.nest_end(linkinfo);
    if (!m.ok()) {
        errno = EMSGSIZE;
        return -1;
    }
    return transact(m.hdr(), m.len(), nullptr, 0);
}

int Route::link_index(const char* name) {
    // The lookup names the link by IFLA_IFNAME with index 0; the answer's ifinfomsg carries the
    // index.
    Msg m(RTM_GETLINK, 0);
    ifinfomsg ifi{};
    ifi.ifi_family = AF_UNSPEC;
    m.put(&ifi, sizeof ifi);
    m.attr_str(IFLA_IFNAME, name);
    if (!m.ok()) {
        errno = EMSGSIZE;
        return -1;
    }
    struct {
        nlmsghdr hdr;
        ifinfomsg ifi;
    } reply{};
    if (transact(m.hdr(), m.len(), &reply, sizeof reply) != 0)
        return -1;
    // The copied bytes must be an RTM_NEWLINK long enough to hold the ifinfomsg before the index
    // is read.
    if (reply.hdr.nlmsg_type != RTM_NEWLINK ||
        reply.hdr.nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) {
        errno = EPROTO;
        return -1;
    }
    return reply.ifi.ifi_index;
}

int Route::link_up(int ifindex) {
    Msg m(RTM_NEWLINK, 0);
    ifinfomsg ifi{};
    ifi.ifi_family = AF_UNSPEC;
    ifi.ifi_index = ifindex;
    ifi.ifi_flags = IFF_UP;
    // ifi_change selects which flags the kernel alters, so only IFF_UP changes.
    ifi.ifi_change = IFF_UP;
    m.put(&ifi, sizeof ifi);
    return transact(m.hdr(), m.len(), nullptr, 0);
}

int Route::addr_add(int ifindex, const char* addr, int prefix_len) {
    in_addr local{};
    if (parse_ipv4(addr, &local) != 0 || prefix_len < 0 || prefix_len > 32) {
        errno = EINVAL;
        return -1;
    }
    std::uint32_t host_mask = prefix_len == 32 ? 0u : (0xffffffffu >> prefix_len);
    in_addr broadcast{};
    broadcast.s_addr = local.s_addr | htonl(host_mask);

    Msg m(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL);
    ifaddrmsg ifa{};
    ifa.ifa_family = AF_INET;
    ifa.ifa_prefixlen = static_cast<unsigned char>(prefix_len);
    ifa.ifa_scope = RT_SCOPE_UNIVERSE;
    ifa.ifa_index = static_cast<unsigned>(ifindex);
    m.put(&ifa, sizeof ifa);
    m.attr(IFA_LOCAL, &local, sizeof local);
    // IFA_ADDRESS equals IFA_LOCAL, as for a link without a point-to-point peer.
    m.attr(IFA_ADDRESS, &local, sizeof local);
    m.attr(IFA_BROADCAST, &broadcast, sizeof broadcast);
    return transact(m.hdr(), m.len(), nullptr, 0);
}

int Route::addr_del(int ifindex, const char* addr, int prefix_len) {
    in_addr local{};
    if (parse_ipv4(addr, &local) != 0 || prefix_len < 0 || prefix_len > 32) {
        errno = EINVAL;
        return -1;
    }
    Msg m(RTM_DELADDR, 0);
    ifaddrmsg ifa{};
    ifa.ifa_family = AF_INET;
    ifa.ifa_prefixlen = static_cast<unsigned char>(prefix_len);
    ifa.ifa_index = static_cast<unsigned>(ifindex);
    m.put(&ifa, sizeof ifa);
    m.attr(IFA_LOCAL, &local, sizeof local);
    return transact(m.hdr(), m.len(), nullptr, 0);
}

int Route::promote_secondaries(int ifindex) {
    Msg m(RTM_NEWLINK, 0);
    ifinfomsg ifi{};
    ifi.ifi_family = AF_UNSPEC;
    ifi.ifi_index = ifindex;
    m.put(&ifi, sizeof ifi);
    std::uint32_t spec = m.nest_begin(IFLA_AF_SPEC);
    // The nest path IFLA_AF_SPEC, AF_INET, IFLA_INET_CONF leads to IPv4 device settings, where
    // each attribute type names one setting and 1 turns it on.
    std::uint32_t inet = m.nest_begin(AF_INET);
    std::uint32_t conf = m.nest_begin(IFLA_INET_CONF);
    const std::uint32_t on = 1;
    m.attr(IPV4_DEVCONF_PROMOTE_SECONDARIES, &on, sizeof on);
    m.nest_end(conf);
    m.nest_end(inet);
    m.nest_end(spec);
    if (!m.ok()) {
        errno = EMSGSIZE;
        return -1;
    }
    return transact(m.hdr(), m.len(), nullptr, 0);
}

int Route::route_add_default(const char* gateway) {
    in_addr gw{};
    if (parse_ipv4(gateway, &gw) != 0)
        return -1;
    // A destination length of 0 without RTA_DST makes this the default route; NLM_F_EXCL makes a
    // second add fail instead of replacing it.
    Msg m(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL);
    rtmsg rt{};
    rt.rtm_family = AF_INET;
    rt.rtm_dst_len = 0;
    rt.rtm_table = RT_TABLE_MAIN;
    rt.rtm_protocol = RTPROT_BOOT;
    rt.rtm_scope = RT_SCOPE_UNIVERSE;
    rt.rtm_type = RTN_UNICAST;
    m.put(&rt, sizeof rt);
    m.attr(RTA_GATEWAY, &gw, sizeof gw);
    return transact(m.hdr(), m.len(), nullptr, 0);
}

} // namespace simnl
