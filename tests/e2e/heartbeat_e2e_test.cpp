// The heartbeat in the virtual unit, seen on the unit's own loopback: a
// datagram forged from the unit's own address and heartbeat port to itself
// costs at most a few answers, and the heartbeat goes on answering others.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>

#include "link/heartbeat.h"
#include "platform/fd.h"
#include "support/txsim_harness.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kUpMs = 20000;
// How long the unit's loopback is watched after each forged datagram.
constexpr int kWatchMs = 1500;
constexpr const char* kOwnAddresses[] = {"192.168.98.112", "127.0.0.1"};

// Sends one UDP datagram from addr:5310 to addr:5310, as only the heartbeat's
// own socket could, through a raw socket (root in the unit's namespaces).
bool send_forged(const char* addr) {
    platform::Fd raw(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW));
    if (!raw.valid())
        return false;
    struct {
        iphdr ip;
        udphdr udp;
        char payload[8];
    } pkt{};
    static_assert(sizeof pkt == 36, "packed IPv4 and UDP headers with 8 bytes");
    in_addr a{};
    if (::inet_pton(AF_INET, addr, &a) != 1)
        return false;
    pkt.ip.version = 4;
    pkt.ip.ihl = 5;
    pkt.ip.ttl = 64;
    pkt.ip.protocol = IPPROTO_UDP;
    pkt.ip.saddr = a.s_addr;
    pkt.ip.daddr = a.s_addr;
    pkt.ip.tot_len = htons(sizeof pkt); // the kernel fills in the checksum
    pkt.udp.source = htons(HEARTBEAT_PORT);
    pkt.udp.dest = htons(HEARTBEAT_PORT);
    pkt.udp.len = htons(sizeof pkt.udp + sizeof pkt.payload);
    std::memcpy(pkt.payload, "forged", 6);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr = a;
    return ::sendto(raw.get(), &pkt, sizeof pkt, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(sizeof pkt);
}

// Datagrams from port 5310 to port 5310 that arrive on the loopback within ms:
// the forged one and every answer the heartbeat sends itself.
long count_own_datagrams(int tap, int ms) {
    long n = 0;
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(ms);
    for (long round = 0; round < 1000000 && Clock::now() < end; ++round) {
        pollfd p{tap, POLLIN, 0};
        if (::poll(&p, 1, 50) != 1)
            continue;
        std::uint8_t buf[128];
        sockaddr_ll from{};
        socklen_t len = sizeof from;
        const ssize_t got =
            ::recvfrom(tap, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (got < static_cast<ssize_t>(sizeof(iphdr) + sizeof(udphdr)) ||
            from.sll_pkttype != PACKET_HOST) // each loopback packet also passes outgoing
            continue;
        iphdr ip;
        std::memcpy(&ip, buf, sizeof ip);
        if (ip.protocol != IPPROTO_UDP)
            continue;
        udphdr udp;
        std::memcpy(&udp, buf + ip.ihl * 4u, sizeof udp);
        if (ntohs(udp.source) == HEARTBEAT_PORT && ntohs(udp.dest) == HEARTBEAT_PORT)
            ++n;
    }
    return n;
}

// An ordinary sender inside the unit still gets its answer.
bool answered_from_elsewhere() {
    platform::Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(HEARTBEAT_PORT);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const char hello[] = "RX Heartbeat!\n";
    if (!s.valid() || ::sendto(s.get(), hello, sizeof hello, 0, reinterpret_cast<sockaddr*>(&to),
                               sizeof to) != static_cast<ssize_t>(sizeof hello))
        return false;
    pollfd p{s.get(), POLLIN, 0};
    HeartbeatAnswer answer{};
    return ::poll(&p, 1, 3000) == 1 && ::recv(s.get(), &answer, sizeof answer, 0) == 20;
}

// Inside the unit: forge the datagrams and write what came of them to
// DIR/hb_probe.txt ("sent ADDR=0|1", "seen ADDR=N", "answers=0|1").
int child_forge() {
    const char* dir = std::getenv("TXSIM_DIR");
    if (dir == nullptr || !txtest::wait_for_loop(dir, kUpMs))
        return 3;
    platform::Fd tap(::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP)));
    sockaddr_ll lo{};
    lo.sll_family = AF_PACKET;
    lo.sll_protocol = htons(ETH_P_IP);
    lo.sll_ifindex = static_cast<int>(::if_nametoindex("lo"));
    if (!tap.valid() || lo.sll_ifindex == 0 ||
        ::bind(tap.get(), reinterpret_cast<sockaddr*>(&lo), sizeof lo) != 0)
        return 4;
    std::ostringstream out;
    for (const char* addr : kOwnAddresses) {
        const bool sent = send_forged(addr);
        out << "sent " << addr << "=" << (sent ? 1 : 0) << "\n";
        out << "seen " << addr << "=" << count_own_datagrams(tap.get(), kWatchMs) << "\n";
    }
    out << "answers=" << (answered_from_elsewhere() ? 1 : 0) << "\n";
    txtest::write_file(std::string(dir) + "/hb_probe.txt", out.str());
    return 0;
}

constexpr txtest::ChildMode kChildModes[] = {{"forge", child_forge}};
const bool g_child = txtest::run_child_mode(kChildModes, std::size(kChildModes));

std::string value(const std::string& text, const std::string& key) {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, key.size() + 1, key + "=") == 0)
            return line.substr(key.size() + 1);
    return "<missing>";
}

} // namespace

TEST(HeartbeatE2E, ADatagramFromTheUnitsOwnAddressAndPortCostsAtMostAFewAnswers) {
    (void)g_child;
    txtest::TempDir tmp;
    txtest::TxsimOptions o;
    o.dir = tmp.file("unit");
    o.cmd = txtest::child_command();
    o.env = {std::string(txtest::kChildModeVar) + "=forge"};
    const auto r = txtest::run_txsim(o, 60000);
    ASSERT_EQ(r.status, 0) << r.output << txtest::read_file(o.dir + "/console.log");
    const std::string probe = txtest::read_file(o.dir + "/hb_probe.txt");
    for (const char* addr : kOwnAddresses) {
        SCOPED_TRACE(addr);
        ASSERT_EQ(value(probe, std::string("sent ") + addr), "1") << probe;
        // The forged datagram itself and no answer to it (a unit answering
        // itself would go on for ever).
        EXPECT_EQ(value(probe, std::string("seen ") + addr), "1") << probe;
    }
    EXPECT_EQ(value(probe, "answers"), "1") << "the heartbeat still answers others";
}
