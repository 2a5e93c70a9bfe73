// The address search on loopback: request bytes and checksum, which answers
// count, the wait's end, and the set commands' packets.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <net/if.h>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <vector>

#include "link/search_ip.h"
#include "namespaces.h"
#include "params/ctrl_sys_param.h"
#include "support/peer_wire.h"
#include "support/sandbox.h"
#include "support/search_loopback.h"
#include "support/sys_param_util.h"
#include "support/udp_end.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// inet_addr returns the address in network byte order, the order the packet fields hold, so
// results compare directly with word_at.
std::uint32_t ip(const char* dotted) {
    return ::inet_addr(dotted);
}

// Reads the 32-bit word at byte offset off in host order; memcpy avoids any alignment need.
std::uint32_t word_at(const Bytes& b, std::size_t off) {
    std::uint32_t v;
    std::memcpy(&v, b.data() + off, 4);
    return v;
}

// The module's side: takes the unit's packets and answers their sender.
using FakeModule = txtest::UdpEnd;

// A reply as the module builds it, with a deliberately wrong checksum.
Bytes reply(std::uint32_t cmd, std::size_t len = sizeof(SearchIpPacket)) {
    SearchIpPacket p{};
    p.cmd = cmd;
    p.ipAddr = ip("192.168.98.100");
    p.netmask = ip("255.255.255.0");
    p.gateway = ip("192.168.98.1");
    p.ipMode = 0x10001; // only the low 16 bits are a setting
    p.checksum = 0x1234;
    // A len above sizeof(SearchIpPacket) pads the tail with 0xEE; a smaller len copies only the
    // first len bytes. This is how the too-long and truncated datagrams in the invalid-answer
    // cases are made.
    Bytes b(len, 0xEE);
    std::memcpy(b.data(), &p, std::min(len, sizeof p));
    return b;
}

class SearchIp : public ::testing::Test {
protected:
    void SetUp() override {
        // The settings are initialised first, and the search is aimed at the fake module's port
        // before SearchIpInit opens its socket.
        ASSERT_EQ(iSysParamInit(), 0);
        txtest::search_on_loopback(module_.port());
        ASSERT_EQ(SearchIpInit(nullptr), 0);
        // The bound port is read once here, so tests can send to the unit while a search is
        // running.
        unit_port_ = static_cast<std::uint16_t>(iSearchIpLocalPort());
    }
    void TearDown() override { txtest::search_defaults(); }

    // A packet the unit sent: 62 bytes whose checksum, recomputed over it
    // with the field in place, gives 0; the unit's address from "lo".
    static void expect_sent_packet(const Bytes& b, std::uint32_t cmd) {
        // The 62 bytes are laid out as follows. Command at 0, a zero word at 4, the sender's
        // address at 8. Address, netmask, gateway and mode words at 12, 16, 20 and 24. The 16-bit
        // checksum at 28, then 16 SSID bytes from 30 and 16 key bytes from 46.
        ASSERT_EQ(b.size(), sizeof(SearchIpPacket));
        EXPECT_EQ(word_at(b, 0), cmd);
        EXPECT_EQ(word_at(b, 4), 0u);
        EXPECT_EQ(word_at(b, 8), ip("127.0.0.1"));
        // Summing a packet together with its correct checksum gives 0xFFFF, whose complement is 0.
        EXPECT_EQ(csum(b.data(), static_cast<int>(b.size())), 0);
        // A zero checksum field could pass the sum check by chance, so the field is also required
        // to be non-zero.
        EXPECT_NE(b[28] | b[29], 0) << "the checksum is filled in";
    }

    // The unit's search port, taken before a search holds the module's lock.
    std::uint16_t unit_port() const { return unit_port_; }

    // Interfaces are changed only where the host's cannot be: in a network
    // namespace of our own, or, where that cannot be asked (an emulated CPU
    // that knows no namespace ioctl), in a user namespace other than the
    // initial one, which holds no right over the host's network.
    static bool may_change_interfaces() {
        // A zero result from simns::net_is_private is taken to mean a private network namespace.
        if (simns::net_is_private() == 0)
            return true;
        char map[128] = {};
        FILE* f = std::fopen("/proc/self/uid_map", "r");
        if (f == nullptr)
            return false;
        // Reads at most 127 bytes, leaving the array's last byte 0 so sscanf sees a terminated
        // string.
        const std::size_t n = std::fread(map, 1, sizeof map - 1, f);
        std::fclose(f);
        unsigned inside = 0, outside = 0, count = 0;
        // The first uid_map line holds inside, outside and count. The initial user namespace maps
        // the whole 32-bit range, a count of 4294967295, so any other count marks a namespace of
        // our own.
        return n > 0 && std::sscanf(map, "%u %u %u", &inside, &outside, &count) == 3 &&
               count != 4294967295u;
    }

    // The unit's interface becomes an alias of loopback with an address of
    // its own, 10.9.8.7/24, in this test's private network.
    void own_address() {
        // The test stops here rather than touch the host's interfaces.
        ASSERT_TRUE(may_change_interfaces()) << "only in a private network namespace";
        platform::Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        ifreq ifr{};
        std::strcpy(ifr.ifr_name, kOwnIf);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = ip("10.9.8.7");
        std::memcpy(&ifr.ifr_addr, &a, sizeof a);
        ASSERT_EQ(::ioctl(s.get(), SIOCSIFADDR, &ifr), 0) << std::strerror(errno);
        a.sin_addr.s_addr = ip("255.255.255.0");
        std::memcpy(&ifr.ifr_netmask, &a, sizeof a);
        ASSERT_EQ(::ioctl(s.get(), SIOCSIFNETMASK, &ifr), 0) << std::strerror(errno);
        // From now on the unit takes its own address from the alias instead of lo.
        vSearchIpSetInterface(kOwnIf);
    }

    static constexpr char kOwnIf[] = "lo:9";
    // Filled by SetUp from iSearchIpLocalPort.
    std::uint16_t unit_port_ = 0;
    txtest::TempSandbox box_;
    // The fake module; SetUp aims the search at its port.
    FakeModule module_;
};

// An answer from the module carrying the address (and netmask).
Bytes carrying(const char* addr, const char* mask = "255.255.255.0") {
    // Only the command, address, netmask and gateway are set, and the length is exactly the
    // packet's. So only the carried address and mask decide whether the answer counts.
    SearchIpPacket p{};
    p.cmd = SEARCH_IP_CMD_ANSWER;
    p.ipAddr = ip(addr);
    p.netmask = ip(mask);
    p.gateway = ip("192.168.98.1");
    Bytes b(sizeof p);
    std::memcpy(b.data(), &p, sizeof p);
    return b;
}

TEST(SearchIpChecksum, SumsLittleEndianWordsFoldsCarriesAndComplements) {
    struct Case {
        Bytes data;
        std::uint16_t want;
    };
    // Traced sums: empty sums to 0 and complements to 0xFFFF. Bytes 0x01, 0x02 form the word
    // 0x0201. The odd 0x03 is added as a low byte. 0xFFFF + 0xFFFF = 0x1FFFE folds to 0xFFFF and
    // complements to 0.
    const Case cases[] = {
        {{}, 0xFFFF},
        {{0x01, 0x02}, static_cast<std::uint16_t>(~0x0201)},
        {{0x01, 0x02, 0x03}, static_cast<std::uint16_t>(~(0x0201 + 0x03))}, // odd byte plain
        {{0xFF, 0xFF, 0xFF, 0xFF}, 0x0000},                                 // carry folded
        {{0x00, 0x01, 0xF2, 0x03, 0xF4, 0xF5, 0xF6, 0xF7}, 0x0D22},         // RFC 1071, swapped
    };
    // The last case sums 0x0100 + 0x03F2 + 0xF5F4 + 0xF7F6 = 0x1F2DC, folds to 0xF2DD and
    // complements to 0x0D22.
    for (const Case& c : cases)
        EXPECT_EQ(csum(c.data.data(), static_cast<int>(c.data.size())), c.want)
            << "length " << c.data.size();
}

TEST_F(SearchIp, RequestGoesOutAndAnAnswerFillsTheSettingsInMemory) {
    txtest::ConsoleWatch console;
    SearchIpPacket got{};
    // The search blocks until an answer arrives or its wait ends, so it runs on another thread
    // while the test plays the module.
    auto search = std::async(std::launch::async, [&] { return SearchIp_sendbuff(&got); });
    const auto req = module_.take();
    ASSERT_TRUE(req);
    expect_sent_packet(*req, SEARCH_IP_CMD_SEARCH);
    // A search request carries only the command and the unit's address, so bytes 12 to 27 and 30
    // to 61 are zero.
    EXPECT_EQ(Bytes(req->begin() + 12, req->begin() + 28), Bytes(16, 0));
    EXPECT_EQ(Bytes(req->begin() + 30, req->end()), Bytes(32, 0));

    module_.answer(reply(SEARCH_IP_CMD_ANSWER)); // checksum wrong: not looked at
    ASSERT_EQ(search.get(), 0);
    EXPECT_TRUE(console.wait_for(
        "***************SearchIp_sendbuff sendto iRet=62 ***********************.\n"));
    EXPECT_EQ(got.ipAddr, ip("192.168.98.100"));

    // The answer reaches the stored settings only through vSearchIpApplyAnswer. The mode word
    // 0x10001 is stored as 1.
    vSearchIpApplyAnswer(got);
    EXPECT_EQ(ptest::text_setting(iGetWifiEthernetIpAddress), "192.168.98.100");
    EXPECT_EQ(ptest::text_setting(iGetEthernetNetmask), "255.255.255.0");
    EXPECT_EQ(ptest::text_setting(iGetEthernetGatewayIp), "192.168.98.1");
    // Starts at 9 so a call that leaves it untouched is caught.
    unsigned short mode = 9;
    ASSERT_EQ(iGetEthernetIpMode(&mode), 0);
    EXPECT_EQ(mode, 1);
}

TEST_F(SearchIp, OnlyAnAnswerWithCommandOneCounts) {
    struct Case {
        const char* what;
        Bytes answer;
        int want;
    };
    // The search returns 0 for command 1 and -1 for any other, including 0, the command a search
    // request itself carries.
    const Case cases[] = {
        {"cmd 1", reply(1), 0},
        {"cmd 2", reply(2), -1},
        {"cmd 0 (another unit's search)", reply(0), -1},
    };
    for (const Case& c : cases) {
        SearchIpPacket got{};
        // The 0x5A fill shows whether anything was copied. On success the whole answer must be in
        // got byte for byte, its wrong checksum included.
        std::memset(&got, 0x5A, sizeof got);
        auto search = std::async(std::launch::async, [&] { return SearchIp_sendbuff(&got); });
        ASSERT_TRUE(module_.take()) << c.what;
        module_.answer(c.answer);
        EXPECT_EQ(search.get(), c.want) << c.what;
        if (c.want == 0) {
            EXPECT_EQ(std::memcmp(&got, c.answer.data(), sizeof got), 0) << c.what;
        }
    }
}

// Port 6889 takes datagrams from anyone on the segment. A stray one must
// neither be taken for the answer nor end the wait: the module's answer that
// follows is still taken. The unit's address here is 10.9.8.7/24.
TEST_F(SearchIp, DatagramsThatAreNoAnswerAreCountedAndTheAnswerIsStillTaken) {
    ASSERT_NO_FATAL_FAILURE(own_address());
    enum From { kBefore, kModule, kOtherPort };
    struct Case {
        const char* what;
        From from;
        Bytes bad;
    };
    // Each case delivers one bad datagram and then the real answer. The bad one is queued before
    // the request, sent from another port, not exactly the packet's length, or carrying an address
    // no host may use, such as the unit's own 10.9.8.7.
    const Case cases[] = {
        {"an answer waiting before the search", kBefore, carrying("192.168.98.66")},
        {"an answer from another port", kOtherPort, carrying("192.168.98.66")},
        {"one byte short", kModule, reply(1, sizeof(SearchIpPacket) - 1)},
        {"only the command word", kModule, reply(1, 4)},
        {"one byte long", kModule, reply(1, sizeof(SearchIpPacket) + 1)},
        {"longer than the receive buffer", kModule, reply(1, SEARCH_IP_RECV_MAX + 44)},
        {"empty", kModule, Bytes{}},
        {"carrying 0.0.0.0", kModule, carrying("0.0.0.0")},
        {"carrying 0.1.2.3", kModule, carrying("0.1.2.3")},
        {"carrying the broadcast address", kModule, carrying("255.255.255.255")},
        {"carrying 127.0.0.1", kModule, carrying("127.0.0.1")},
        {"carrying 127.8.9.10", kModule, carrying("127.8.9.10")},
        {"carrying multicast 224.0.0.1", kModule, carrying("224.0.0.1")},
        {"carrying multicast 239.255.255.250", kModule, carrying("239.255.255.250")},
        {"carrying reserved 240.0.0.1", kModule, carrying("240.0.0.1")},
        {"carrying the unit's own address", kModule, carrying("10.9.8.7")},
        // Valid hosts under the /16 they carry, not in the unit's /24.
        {"carrying the unit's subnet broadcast", kModule, carrying("10.9.8.255", "255.255.0.0")},
        {"carrying the unit's subnet number", kModule, carrying("10.9.8.0", "255.255.0.0")},
        {"carrying its own subnet's broadcast", kModule, carrying("192.168.98.255")},
        {"carrying its own subnet's number", kModule, carrying("192.168.98.0")},
    };
    txtest::UdpEnd other;
    for (const Case& c : cases) {
        const std::uint32_t before = uiSearchIpInvalidCount();
        // Sent before the search starts, so it is already waiting on the unit's socket when the
        // request goes out.
        if (c.from == kBefore)
            module_.send_to(unit_port(), c.bad.data(), c.bad.size());
        SearchIpPacket got{};
        auto search = std::async(std::launch::async, [&] { return SearchIp_sendbuff(&got); });
        ASSERT_TRUE(module_.take()) << c.what;
        if (c.from == kModule)
            module_.answer(c.bad);
        if (c.from == kOtherPort)
            other.send_to(unit_port(), c.bad.data(), c.bad.size());
        // The real answer always follows, so each case must still end with 0 and 192.168.98.100.
        module_.answer(carrying("192.168.98.100"));
        ASSERT_EQ(search.get(), 0) << c.what;
        EXPECT_EQ(got.ipAddr, ip("192.168.98.100")) << c.what;
        // Exactly one datagram per case is counted as invalid; the real answer adds nothing.
        EXPECT_EQ(uiSearchIpInvalidCount() - before, 1u) << c.what;
    }
}

TEST_F(SearchIp, AnyUsableHostAddressIsTaken) {
    ASSERT_NO_FATAL_FAILURE(own_address());
    struct Case {
        const char* addr;
        const char* mask;
    };
    const Case cases[] = {
        // The search reaches the whole segment: a module set up for another
        // subnet (by hand or by a DHCP server) is found, and the unit must
        // learn where it is.
        {"172.16.5.9", "255.255.0.0"},
        {"192.168.99.0", "255.255.254.0"},     // a host of that /23
        {"10.9.8.8", "255.255.255.0"},         // next to the unit
        {"10.9.7.255", "255.255.0.0"},         // a host of the /16, outside the unit's /24
        {"192.168.98.255", "255.255.255.255"}, // a /32 has no broadcast of its own
        {"192.168.98.0", "255.255.255.254"},   // nor has a /31
        {"192.168.98.7", "255.0.255.0"},       // a mask with holes says nothing
        {"223.255.255.254", "255.255.255.0"},
        {"1.0.0.1", "255.255.255.0"},
    };
    for (const Case& c : cases) {
        const std::uint32_t before = uiSearchIpInvalidCount();
        SearchIpPacket got{};
        auto search = std::async(std::launch::async, [&] { return SearchIp_sendbuff(&got); });
        ASSERT_TRUE(module_.take()) << c.addr;
        module_.answer(carrying(c.addr, c.mask));
        EXPECT_EQ(search.get(), 0) << c.addr << "/" << c.mask;
        EXPECT_EQ(got.ipAddr, ip(c.addr));
        // The invalid counter must not move, since each address is a usable host under the mask it
        // carries.
        EXPECT_EQ(uiSearchIpInvalidCount(), before) << c.addr;
    }
}

TEST_F(SearchIp, AFloodOfStrayDatagramsIsCountedAndToldOnceASecond) {
    // The wait is 2000 ms, so all 20 strays arrive within one search. 10 are queued before the
    // request and 10 are sent during it.
    vSearchIpSetWaitMs(2000);
    txtest::ConsoleWatch console;
    const std::uint32_t before = uiSearchIpInvalidCount();
    txtest::UdpEnd other;
    const Bytes stray = carrying("192.168.98.66");
    for (int i = 0; i < 10; ++i)
        other.send_to(unit_port(), stray.data(), stray.size());
    SearchIpPacket got{};
    auto search = std::async(std::launch::async, [&] { return SearchIp_sendbuff(&got); });
    ASSERT_TRUE(module_.take());
    for (int i = 0; i < 10; ++i)
        other.send_to(unit_port(), stray.data(), stray.size());
    module_.answer(carrying("192.168.98.100"));
    ASSERT_EQ(search.get(), 0);
    EXPECT_EQ(got.ipAddr, ip("192.168.98.100"));
    // Both the strays queued before the search and those sent during it are counted.
    EXPECT_EQ(uiSearchIpInvalidCount() - before, 20u);
    EXPECT_TRUE(console.wait_for("SearchIp_sendbuff: datagram sent before the search from "
                                 "127.0.0.1:" +
                                 std::to_string(other.port()) + " ignored ("));
    // All 20 fall within the same second, so only the first is reported, naming the sender's port.
    EXPECT_EQ(console.count(" ignored ("), 1u) << console.text();
}

TEST_F(SearchIp, StrayDatagramsDoNotStretchTheWait) {
    // The wait is 300 ms while strays arrive every 50 ms for up to a second. If each datagram
    // restarted the wait, the search could not end before the strays stop.
    vSearchIpSetWaitMs(300);
    txtest::UdpEnd other;
    const Bytes stray = reply(1, 10);
    SearchIpPacket got{};
    const auto start = std::chrono::steady_clock::now();
    auto search = std::async(std::launch::async, [&] { return SearchIp_sendbuff(&got); });
    ASSERT_TRUE(module_.take());
    // One every 50 ms for longer than the wait.
    for (int i = 0;
         i < 20 && search.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready; ++i)
        other.send_to(unit_port(), stray.data(), stray.size());
    // 1 is the timeout result. Finishing under 800 ms shows the 300 ms limit held despite the
    // strays.
    EXPECT_EQ(search.get(), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(800));
}

TEST_F(SearchIp, NoAnswerEndsTheWaitAndLeavesTheSettings) {
    const std::string before = ptest::text_setting(iGetWifiEthernetIpAddress);
    vSearchIpSetWaitMs(100);
    txtest::ConsoleWatch console;
    SearchIpPacket got{};
    // With no answer the search returns 1 after its 100 ms wait. The request can still be checked
    // afterwards because it stays queued on the module's socket.
    EXPECT_EQ(SearchIp_sendbuff(&got), 1);
    EXPECT_TRUE(module_.take(500)) << "the request went out";
    EXPECT_TRUE(console.wait_for(
        "***************SearchIp_sendbuff select timeout ***********************."));
    // A timeout writes no settings, so the stored address is unchanged.
    EXPECT_EQ(ptest::text_setting(iGetWifiEthernetIpAddress), before);
}

TEST_F(SearchIp, DefaultConfigurationCarriesA16CharacterSsidWithoutTerminator) {
    SysParam rec;
    vSysParamSnapshot(&rec);
    // Sixteen characters fill the SSID field with no terminating zero. The key has 8 characters
    // and is zero-padded to 16.
    std::memcpy(rec.strDefaultWifi.ucDefaultSSID.data(), "ABCDEFGHIJKLMNOP", 16);
    rec.strDefaultWifi.ucDefaultPSK.fill(0);
    std::memcpy(rec.strDefaultWifi.ucDefaultPSK.data(), "key12345", 8);
    // The edited record replaces the stored settings; SetDefault_sendbuff is expected to send its
    // SSID and key.
    vSysParamReplace(&rec);

    ASSERT_EQ(SetDefault_sendbuff(), 0);
    const auto p = module_.take();
    ASSERT_TRUE(p);
    expect_sent_packet(*p, SEARCH_IP_CMD_SET_DEFAULT);
    EXPECT_EQ(word_at(*p, 12), ip("192.168.98.100"));
    EXPECT_EQ(word_at(*p, 16), ip("255.255.255.0"));
    EXPECT_EQ(word_at(*p, 20), ip("192.168.98.1"));
    EXPECT_EQ(word_at(*p, 24), 0u);
    EXPECT_EQ(std::string(p->begin() + 30, p->begin() + 46), "ABCDEFGHIJKLMNOP");
    Bytes key(16, 0);
    std::memcpy(key.data(), "key12345", 8);
    EXPECT_EQ(Bytes(p->begin() + 46, p->end()), key);
}

TEST_F(SearchIp, SetCommandsCarryTheirFieldsOnly) {
    SearchIpPacket info{};
    info.ipAddr = ip("192.168.98.101");
    info.netmask = ip("255.255.0.0");
    info.gateway = ip("192.168.98.254");
    info.ipMode = 1; // not part of these commands
    txtest::ConsoleWatch console;
    // All three commands carry the same address, netmask and gateway words; only the command word
    // differs. The mode word is 0 even though info sets 1.
    for (int cmd : {21, 22, 23}) {
        ASSERT_EQ(SetIp_sendbuff(info, cmd), 0);
        const auto p = module_.take();
        ASSERT_TRUE(p);
        expect_sent_packet(*p, static_cast<std::uint32_t>(cmd));
        EXPECT_EQ(word_at(*p, 12), info.ipAddr);
        EXPECT_EQ(word_at(*p, 16), info.netmask);
        EXPECT_EQ(word_at(*p, 20), info.gateway);
        EXPECT_EQ(word_at(*p, 24), 0u);
    }
    // The confirmation lines come in the order address, gateway, netmask.
    EXPECT_TRUE(console.wait_for("make sure send_buf IP Address : 192.168.98.101\n"
                                 "make sure send_buf gateway=192.168.98.254\n"
                                 "make sure send_buf netmask=255.255.0.0\n"));

    // The mode command carries only the mode word at 24; the address, netmask and gateway words
    // stay zero.
    ASSERT_EQ(SetDhcp_sendbuff(1), 0);
    const auto p = module_.take();
    ASSERT_TRUE(p);
    expect_sent_packet(*p, SEARCH_IP_CMD_SET_MODE);
    EXPECT_EQ(word_at(*p, 24), 1u);
    EXPECT_EQ(Bytes(p->begin() + 12, p->begin() + 24), Bytes(12, 0));
}

TEST_F(SearchIp, UnknownInterfaceSendsAZeroAddress) {
    // For an interface that does not exist the address lookup fails and is logged. The packet
    // still goes out with address 0 and a valid checksum.
    vSearchIpSetInterface("nosuch0");
    txtest::ConsoleWatch console;
    ASSERT_EQ(SetDhcp_sendbuff(0), 0);
    const auto p = module_.take();
    ASSERT_TRUE(p);
    EXPECT_EQ(word_at(*p, 8), 0u);
    EXPECT_EQ(csum(p->data(), static_cast<int>(p->size())), 0);
    EXPECT_TRUE(console.wait_for("failed to ioctl: "));
}

TEST(SearchIpInit, BindFailureIsReported) {
    // Another socket holds the port.
    platform::Fd holder(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    // Binding to port 0 lets the kernel pick a free port, and getsockname then reads which one.
    ASSERT_EQ(::bind(holder.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(holder.get(), reinterpret_cast<sockaddr*>(&a), &len);
    // The search is set to the held port, so its bind fails.
    vSearchIpSetLocalPort(ntohs(a.sin_port));
    EXPECT_EQ(SearchIpInit(nullptr), -1);
    // After the failed bind the port reads -1 and a search is refused at once.
    EXPECT_EQ(iSearchIpLocalPort(), -1);
    SearchIpPacket got{};
    EXPECT_EQ(SearchIp_sendbuff(&got), -1) << "no socket, no search";
    // Restores the standard port for later tests. The EXPECT failures above do not stop this line
    // from running.
    vSearchIpSetLocalPort(SEARCH_IP_LOCAL_PORT);
}

} // namespace
