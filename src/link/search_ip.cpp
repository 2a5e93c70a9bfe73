// Address search and remote IP setting of the Wi-Fi module over UDP.
#include "link/search_ip.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "params/ctrl_sys_param.h"
#include "platform/platform.h"

namespace {

constexpr char kDefaultInterface[] = "eth0";
constexpr char kFactoryIpAddr[] = "192.168.98.100";
constexpr char kFactoryNetmask[] = "255.255.255.0";
constexpr char kFactoryGateway[] = "192.168.98.1";

// The socket and its addresses; one exchange at a time.
std::mutex m_lock;
int sock = -1;
sockaddr_in send_addr{};
sockaddr_in recv_addr{};

// Datagrams not taken as an answer: sent before the search, of the wrong
// length, from the wrong port, or carrying an address no module can have.
std::atomic<std::uint32_t> m_invalid{0};
// When the last line about one was printed (monotonic us); needs m_lock.
std::uint64_t m_invalidLineUs = 0;
bool m_invalidLineShown = false;
// Unasked datagrams read and dropped before a search, at most; the rest are
// judged like any other datagram after the search went out.
constexpr int kMaxDrain = 1024;
constexpr std::uint64_t kInvalidLineGapUs = 1000000;

// Test settings.
in_addr_t m_targetAddr = htonl(INADDR_BROADCAST);
std::uint16_t m_targetPort = SEARCH_IP_MODULE_PORT;
std::uint16_t m_localPort = SEARCH_IP_LOCAL_PORT;
int m_waitMs = SEARCH_IP_WAIT_MS;
char m_interface[IFNAMSIZ] = "eth0";

// A request with cmd, the unit's address and the checksum; the caller has
// filled the other fields. Needs m_lock.
void finish(SearchIpPacket* p, std::uint32_t cmd) {
    p->cmd = cmd;
    (void)get_ip_address(sock, &p->localIp);
    p->checksum = 0;
    p->checksum = csum(reinterpret_cast<const std::uint8_t*>(p), sizeof *p);
}

// Sends one packet to the module's port. sendto's result. Needs m_lock.
ssize_t send_packet(const SearchIpPacket& p) {
    return ::sendto(sock, &p, sizeof p, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&send_addr),
                    sizeof send_addr);
}

std::uint32_t addr_of(const char* dotted) {
    return ::inet_addr(dotted);
}

void dotted(std::uint32_t addr, char (&out)[INET_ADDRSTRLEN]) {
    in_addr a{};
    a.s_addr = addr;
    if (::inet_ntop(AF_INET, &a, out, sizeof out) == nullptr)
        out[0] = '\0';
}

// The text of a 16-byte field: up to its first zero, at most 16 bytes.
std::size_t text_len(const unsigned char* text) {
    std::size_t n = 0;
    while (n < SEARCH_IP_TEXT_LEN && text[n] != 0)
        ++n;
    return n;
}

// A datagram that is not the answer: counted, and told on the console at
// most once a second. Needs m_lock.
void invalid(const char* why, const sockaddr_in& from) {
    const std::uint32_t n = m_invalid.fetch_add(1) + 1;
    const std::uint64_t now = platform::clock_us();
    if (m_invalidLineShown && now - m_invalidLineUs < kInvalidLineGapUs)
        return;
    m_invalidLineShown = true;
    m_invalidLineUs = now;
    char addr[INET_ADDRSTRLEN];
    dotted(from.sin_addr.s_addr, addr);
    platform::console_printf("SearchIp_sendbuff: %s from %s:%u ignored (%u so far).\n", why, addr,
                             static_cast<unsigned>(ntohs(from.sin_port)), static_cast<unsigned>(n));
}

// The netmask of the interface (network order), or 0 when unknown. Needs m_lock.
std::uint32_t interface_netmask(int fd) {
    ifreq ifr{};
    std::memcpy(ifr.ifr_name, m_interface, sizeof ifr.ifr_name);
    ifr.ifr_name[sizeof ifr.ifr_name - 1] = '\0';
    ifr.ifr_addr.sa_family = AF_INET;
    if (::ioctl(fd, SIOCGIFNETMASK, &ifr) < 0)
        return 0;
    sockaddr_in a;
    std::memcpy(&a, &ifr.ifr_netmask, sizeof a);
    return a.sin_addr.s_addr;
}

// True when host (address) is the network's own number or its broadcast
// under mask, both in host order. Only a contiguous mask of a subnet with
// room for hosts (/30 or wider) says so; any other says nothing.
bool subnet_edge(std::uint32_t host, std::uint32_t mask) {
    const std::uint32_t hostPart = ~mask;
    const bool contiguous = (hostPart & (hostPart + 1u)) == 0;
    if (mask == 0 || !contiguous || hostPart < 3u)
        return false;
    return (host & hostPart) == 0 || (host & hostPart) == hostPart;
}

} // namespace

bool bSearchIpUsableHost(std::uint32_t addr, std::uint32_t netmask, std::uint32_t own,
                         std::uint32_t ownNetmask) {
    const std::uint32_t h = ntohl(addr);
    if ((h >> 24) == 0 || (h >> 24) == 127 || h >= 0xE0000000u)
        return false; // this network, loopback, multicast and above (broadcast too)
    if (own != 0 && addr == own)
        return false;
    if (subnet_edge(h, ntohl(netmask)))
        return false; // its own subnet's number or broadcast
    const std::uint32_t o = ntohl(own);
    const std::uint32_t om = ntohl(ownNetmask);
    return !(own != 0 && (h & om) == (o & om) && subnet_edge(h, om));
}

std::uint16_t csum(const std::uint8_t* buf, int len) {
    std::uint32_t sum = 0;
    while (len > 1) {
        std::uint16_t word;
        std::memcpy(&word, buf, sizeof word);
        sum += word;
        buf += 2;
        len -= 2;
    }
    if (len == 1)
        sum += *buf;
    while ((sum >> 16) != 0)
        sum = (sum & 0xFFFFu) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum & 0xFFFFu);
}

int get_ip_address(int fd, void* out) {
    // Callers hold m_lock, which guards the interface name too.
    ifreq ifr{};
    std::memcpy(ifr.ifr_name, m_interface, sizeof ifr.ifr_name);
    ifr.ifr_name[sizeof ifr.ifr_name - 1] = '\0';
    ifr.ifr_addr.sa_family = AF_INET;
    if (::ioctl(fd, SIOCGIFADDR, &ifr) < 0) {
        platform::console_printf("failed to ioctl: %s\n", std::strerror(errno));
        return 0;
    }
    sockaddr_in a;
    std::memcpy(&a, &ifr.ifr_addr, sizeof a);
    std::memcpy(out, &a.sin_addr.s_addr, sizeof a.sin_addr.s_addr);
    return 1;
}

int SearchIpInit(void*) {
    std::lock_guard<std::mutex> hold(m_lock);
    if (sock >= 0)
        ::close(sock);
    m_invalidLineShown = false;
    sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    (void)::setsockopt(sock, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);

    send_addr = sockaddr_in{};
    send_addr.sin_family = AF_INET;
    send_addr.sin_addr.s_addr = m_targetAddr;
    send_addr.sin_port = htons(m_targetPort);
    recv_addr = sockaddr_in{};
    recv_addr.sin_family = AF_INET;
    recv_addr.sin_addr.s_addr = htonl(INADDR_ANY);
    recv_addr.sin_port = htons(m_localPort);

    char any[INET_ADDRSTRLEN];
    dotted(recv_addr.sin_addr.s_addr, any);
    platform::console_printf("############ip %s##############\n", any);
    if (sock < 0 ||
        ::bind(sock, reinterpret_cast<const sockaddr*>(&recv_addr), sizeof recv_addr) != 0) {
        platform::console_eprintf("bind: %s\n", std::strerror(errno));
        if (sock >= 0)
            ::close(sock);
        sock = -1;
        return -1;
    }
    return 0;
}

int SearchIpDeInit() {
    std::lock_guard<std::mutex> hold(m_lock);
    if (sock >= 0)
        ::close(sock);
    sock = -1;
    return 0;
}

int SearchIp_sendbuff(SearchIpPacket* buf) {
    std::lock_guard<std::mutex> hold(m_lock);
    if (sock < 0 || buf == nullptr)
        return -1;
    // Whatever waits on the socket came before the search: no answer to it.
    std::uint8_t in[SEARCH_IP_RECV_MAX];
    for (int i = 0; i < kMaxDrain; ++i) {
        sockaddr_in from{};
        socklen_t alen = sizeof from;
        const ssize_t got = ::recvfrom(sock, in, sizeof in, MSG_DONTWAIT | MSG_TRUNC,
                                       reinterpret_cast<sockaddr*>(&from), &alen);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            break;
        invalid("datagram sent before the search", from);
    }

    SearchIpPacket req{};
    finish(&req, SEARCH_IP_CMD_SEARCH);
    const ssize_t sent = send_packet(req);
    platform::console_printf(
        "***************SearchIp_sendbuff sendto iRet=%d ***********************.\n",
        static_cast<int>(sent));
    const std::uint32_t own = req.localIp;
    const std::uint32_t ownNetmask = interface_netmask(sock);

    // One wait of at most m_waitMs for the answer, whatever else comes in it.
    const std::uint64_t deadline =
        platform::clock_us() + static_cast<std::uint64_t>(m_waitMs) * 1000u;
    for (;;) {
        const std::uint64_t now = platform::clock_us();
        const int left = now >= deadline ? 0 : static_cast<int>((deadline - now + 999u) / 1000u);
        pollfd p{sock, POLLIN, 0};
        const int n = ::poll(&p, 1, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            platform::console_printf(
                "***************SearchIp_sendbuff select erro***********************.\n");
            return -1;
        }
        if (n == 0) {
            platform::console_printf(
                "***************SearchIp_sendbuff select timeout ***********************.\n");
            return 1;
        }

        // MSG_TRUNC: the true length, also of a datagram longer than the buffer.
        socklen_t alen = sizeof recv_addr;
        const ssize_t got = ::recvfrom(sock, in, sizeof in, MSG_DONTWAIT | MSG_TRUNC,
                                       reinterpret_cast<sockaddr*>(&recv_addr), &alen);
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
                continue;
            platform::console_printf(
                "***************SearchIp_sendbuff select erro***********************.\n");
            return -1;
        }
        // The module answers from the port the search went to, with exactly
        // one packet.
        if (got != static_cast<ssize_t>(sizeof(SearchIpPacket))) {
            invalid("datagram of the wrong length", recv_addr);
            continue;
        }
        if (ntohs(recv_addr.sin_port) != m_targetPort) {
            invalid("datagram from the wrong port", recv_addr);
            continue;
        }
        SearchIpPacket answer;
        std::memcpy(&answer, in, sizeof answer);
        const std::uint32_t cmd =
            static_cast<std::uint32_t>(in[0]) | static_cast<std::uint32_t>(in[1]) << 8 |
            static_cast<std::uint32_t>(in[2]) << 16 | static_cast<std::uint32_t>(in[3]) << 24;
        if (cmd != SEARCH_IP_CMD_ANSWER) {
            invalid("reply that is no answer", recv_addr);
            return -1;
        }
        // The address the answer carries is the one the unit will connect to
        // and store; the sender's address is used for nothing.
        if (!bSearchIpUsableHost(answer.ipAddr, answer.netmask, own, ownNetmask)) {
            invalid("answer with an address no module can have", recv_addr);
            continue;
        }
        *buf = answer;
        return 0;
    }
}

int SetDhcp_sendbuff(std::uint32_t ipMode) {
    std::lock_guard<std::mutex> hold(m_lock);
    if (sock < 0)
        return -1;
    SearchIpPacket p{};
    p.ipMode = ipMode;
    finish(&p, SEARCH_IP_CMD_SET_MODE);
    (void)send_packet(p);
    return 0;
}

int SetDefault_sendbuff() {
    unsigned char ssid[SEARCH_IP_TEXT_LEN] = {};
    unsigned char psk[SEARCH_IP_TEXT_LEN] = {};
    (void)iSysParamGetDefaultWifi(ssid, psk);
    std::lock_guard<std::mutex> hold(m_lock);
    if (sock < 0)
        return -1;
    SearchIpPacket p{};
    p.ipAddr = addr_of(kFactoryIpAddr);
    p.netmask = addr_of(kFactoryNetmask);
    p.gateway = addr_of(kFactoryGateway);
    p.ipMode = 0;
    std::memcpy(p.ssid, ssid, text_len(ssid));
    std::memcpy(p.psk, psk, text_len(psk));
    finish(&p, SEARCH_IP_CMD_SET_DEFAULT);
    (void)send_packet(p);
    return 0;
}

int SetIp_sendbuff(SearchIpPacket info, int cmd) {
    char ip[INET_ADDRSTRLEN], gw[INET_ADDRSTRLEN], mask[INET_ADDRSTRLEN];
    dotted(info.ipAddr, ip);
    dotted(info.gateway, gw);
    dotted(info.netmask, mask);
    std::lock_guard<std::mutex> hold(m_lock);
    if (sock < 0)
        return -1;
    SearchIpPacket p{};
    p.ipAddr = info.ipAddr;
    p.netmask = info.netmask;
    p.gateway = info.gateway;
    finish(&p, static_cast<std::uint32_t>(cmd));
    platform::console_printf("make sure send_buf IP Address : %s\n", ip);
    platform::console_printf("make sure send_buf gateway=%s\n", gw);
    platform::console_printf("make sure send_buf netmask=%s\n", mask);
    (void)send_packet(p);
    return 0;
}

void vSearchIpApplyAnswer(const SearchIpPacket& answer) {
    char ip[INET_ADDRSTRLEN], mask[INET_ADDRSTRLEN], gw[INET_ADDRSTRLEN];
    dotted(answer.ipAddr, ip);
    dotted(answer.netmask, mask);
    dotted(answer.gateway, gw);
    vSysParamSetWifiEthernetConfig(answer.ipMode, ip, mask, gw);
}

void vSearchIpSetTarget(const char* cpIp, std::uint16_t usPort) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_targetAddr = cpIp != nullptr ? ::inet_addr(cpIp) : htonl(INADDR_BROADCAST);
    m_targetPort = usPort;
    send_addr.sin_addr.s_addr = m_targetAddr;
    send_addr.sin_port = htons(m_targetPort);
}

void vSearchIpSetLocalPort(std::uint16_t usPort) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_localPort = usPort;
}

void vSearchIpSetWaitMs(int iMs) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_waitMs = iMs > 0 ? iMs : SEARCH_IP_WAIT_MS;
}

void vSearchIpSetInterface(const char* cpName) {
    std::lock_guard<std::mutex> hold(m_lock);
    std::memset(m_interface, 0, sizeof m_interface);
    const char* name = cpName != nullptr ? cpName : kDefaultInterface;
    std::strncpy(m_interface, name, sizeof m_interface - 1);
}

int iSearchIpLocalPort() {
    std::lock_guard<std::mutex> hold(m_lock);
    if (sock < 0)
        return -1;
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getsockname(sock, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return -1;
    return ntohs(a.sin_port);
}

std::uint32_t uiSearchIpInvalidCount() {
    return m_invalid.load();
}
