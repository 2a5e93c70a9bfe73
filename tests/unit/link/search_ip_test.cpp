// The address search on loopback: request bytes and checksum, which answers
// count, the wait's end, and the set commands' packets.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <future>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <vector>

#include "link/search_ip.h"
#include "params/ctrl_sys_param.h"
#include "support/peer_wire.h"
#include "support/sandbox.h"
#include "support/udp_end.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

std::uint32_t ip(const char* dotted) {
    return ::inet_addr(dotted);
}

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
    Bytes b(len, 0xEE);
    std::memcpy(b.data(), &p, std::min(len, sizeof p));
    return b;
}

class SearchIp : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(iSysParamInit(), 0);
        vSearchIpSetTarget(txtest::kLoopback, module_.port());
        vSearchIpSetLocalPort(0);
        vSearchIpSetInterface("lo");
        ASSERT_EQ(SearchIpInit(nullptr), 0);
    }
    void TearDown() override {
        SearchIpDeInit();
        vSearchIpSetTarget(nullptr, SEARCH_IP_MODULE_PORT);
        vSearchIpSetLocalPort(SEARCH_IP_LOCAL_PORT);
        vSearchIpSetInterface(nullptr);
        vSearchIpSetWaitMs(0);
    }

    static std::string setting(int (*get)(unsigned char**, int)) {
        unsigned char buf[17] = {};
        unsigned char* p = buf;
        EXPECT_EQ(get(&p, 16), 0);
        return reinterpret_cast<const char*>(buf);
    }

    // A packet the unit sent: 62 bytes whose checksum, recomputed over it
    // with the field in place, gives 0; the unit's address from "lo".
    static void expect_sent_packet(const Bytes& b, std::uint32_t cmd) {
        ASSERT_EQ(b.size(), sizeof(SearchIpPacket));
        EXPECT_EQ(word_at(b, 0), cmd);
        EXPECT_EQ(word_at(b, 4), 0u);
        EXPECT_EQ(word_at(b, 8), ip("127.0.0.1"));
        EXPECT_EQ(csum(b.data(), static_cast<int>(b.size())), 0);
        EXPECT_NE(b[28] | b[29], 0) << "the checksum is filled in";
    }

    txtest::TempSandbox box_;
    FakeModule module_;
};

TEST(SearchIpChecksum, SumsLittleEndianWordsFoldsCarriesAndComplements) {
    struct Case {
        Bytes data;
        std::uint16_t want;
    };
    const Case cases[] = {
        {{}, 0xFFFF},
        {{0x01, 0x02}, static_cast<std::uint16_t>(~0x0201)},
        {{0x01, 0x02, 0x03}, static_cast<std::uint16_t>(~(0x0201 + 0x03))}, // odd byte plain
        {{0xFF, 0xFF, 0xFF, 0xFF}, 0x0000},                                 // carry folded
        {{0x00, 0x01, 0xF2, 0x03, 0xF4, 0xF5, 0xF6, 0xF7}, 0x0D22},         // RFC 1071, swapped
    };
    for (const Case& c : cases)
        EXPECT_EQ(csum(c.data.data(), static_cast<int>(c.data.size())), c.want)
            << "length " << c.data.size();
}

TEST_F(SearchIp, RequestGoesOutAndAnAnswerFillsTheSettingsInMemory) {
    txtest::ConsoleWatch console;
    SearchIpPacket got{};
    auto search = std::async(std::launch::async, [&] { return SearchIp_sendbuff(&got); });
    const auto req = module_.take();
    ASSERT_TRUE(req);
    expect_sent_packet(*req, SEARCH_IP_CMD_SEARCH);
    EXPECT_EQ(Bytes(req->begin() + 12, req->begin() + 28), Bytes(16, 0));
    EXPECT_EQ(Bytes(req->begin() + 30, req->end()), Bytes(32, 0));

    module_.answer(reply(SEARCH_IP_CMD_ANSWER)); // checksum wrong: not looked at
    ASSERT_EQ(search.get(), 0);
    EXPECT_TRUE(console.wait_for(
        "***************SearchIp_sendbuff sendto iRet=62 ***********************.\n"));
    EXPECT_EQ(got.ipAddr, ip("192.168.98.100"));

    vSearchIpApplyAnswer(got);
    EXPECT_EQ(setting(iGetWifiEthernetIpAddress), "192.168.98.100");
    EXPECT_EQ(setting(iGetEthernetNetmask), "255.255.255.0");
    EXPECT_EQ(setting(iGetEthernetGatewayIp), "192.168.98.1");
    unsigned short mode = 9;
    ASSERT_EQ(iGetEthernetIpMode(&mode), 0);
    EXPECT_EQ(mode, 1);
}

TEST_F(SearchIp, OnlyAWholeAnswerWithCommandOneCounts) {
    struct Case {
        const char* what;
        Bytes answer;
        int want;
    };
    const Case cases[] = {
        {"cmd 1", reply(1), 0},
        {"cmd 1 with more bytes than the packet", reply(1, 300), 0},
        {"cmd 2", reply(2), -1},
        {"cmd 0 (another unit's search)", reply(0), -1},
        {"one byte short", reply(1, sizeof(SearchIpPacket) - 1), -1},
        {"only the command word", reply(1, 4), -1},
    };
    for (const Case& c : cases) {
        SearchIpPacket got{};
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

TEST_F(SearchIp, NoAnswerEndsTheWaitAndLeavesTheSettings) {
    const std::string before = setting(iGetWifiEthernetIpAddress);
    vSearchIpSetWaitMs(100);
    txtest::ConsoleWatch console;
    SearchIpPacket got{};
    EXPECT_EQ(SearchIp_sendbuff(&got), 1);
    EXPECT_TRUE(module_.take(500)) << "the request went out";
    EXPECT_TRUE(console.wait_for(
        "***************SearchIp_sendbuff select timeout ***********************."));
    EXPECT_EQ(setting(iGetWifiEthernetIpAddress), before);
}

TEST_F(SearchIp, DefaultConfigurationCarriesA16CharacterSsidWithoutTerminator) {
    SysParam rec;
    vSysParamSnapshot(&rec);
    std::memcpy(rec.strDefaultWifi.ucDefaultSSID.data(), "ABCDEFGHIJKLMNOP", 16);
    rec.strDefaultWifi.ucDefaultPSK.fill(0);
    std::memcpy(rec.strDefaultWifi.ucDefaultPSK.data(), "key12345", 8);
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
    EXPECT_TRUE(console.wait_for("make sure send_buf IP Address : 192.168.98.101\n"
                                 "make sure send_buf gateway=192.168.98.254\n"
                                 "make sure send_buf netmask=255.255.0.0\n"));

    ASSERT_EQ(SetDhcp_sendbuff(1), 0);
    const auto p = module_.take();
    ASSERT_TRUE(p);
    expect_sent_packet(*p, SEARCH_IP_CMD_SET_MODE);
    EXPECT_EQ(word_at(*p, 24), 1u);
    EXPECT_EQ(Bytes(p->begin() + 12, p->begin() + 24), Bytes(12, 0));
}

TEST_F(SearchIp, UnknownInterfaceSendsAZeroAddress) {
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
    ASSERT_EQ(::bind(holder.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(holder.get(), reinterpret_cast<sockaddr*>(&a), &len);
    vSearchIpSetLocalPort(ntohs(a.sin_port));
    EXPECT_EQ(SearchIpInit(nullptr), -1);
    EXPECT_EQ(iSearchIpLocalPort(), -1);
    SearchIpPacket got{};
    EXPECT_EQ(SearchIp_sendbuff(&got), -1) << "no socket, no search";
    vSearchIpSetLocalPort(SEARCH_IP_LOCAL_PORT);
}

} // namespace
