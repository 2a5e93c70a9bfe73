// Start-up's address search: the module's answer replaces its address
// settings in memory only; no answer leaves them; a search that cannot be set
// up stops start-up.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <future>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include "core/startup.h"
#include "link/search_ip.h"
#include "params/ctrl_sys_param.h"
#include "platform/fd.h"
#include "support/peer_wire.h"
#include "support/sandbox.h"
#include "support/search_loopback.h"
#include "support/sys_param_util.h"
#include "support/udp_end.h"

namespace {

using ptest::text_setting;

// Initialises the settings, points the search at module_'s port on loopback, and keeps a copy of
// sysconfig to show later that an answer is not saved.
class StartupSearch : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(iSysParamInit(), 0);
        txtest::search_on_loopback(module_.port(), 300);
        saved_ = txtest::read_file(box_.path("sysconfig"));
    }
    // Restores the search defaults changed in SetUp.
    void TearDown() override { txtest::search_defaults(); }

    // Takes the search and answers it with the given configuration.
    void answer_search(const char* ipAddr, const char* mask, const char* gw, std::uint32_t mode) {
        // The search must arrive as exactly one SearchIpPacket carrying the search command; the
        // reply is then built field by field.
        const auto req = module_.take();
        ASSERT_TRUE(req && req->size() == sizeof(SearchIpPacket));
        SearchIpPacket got{};
        std::memcpy(&got, req->data(), sizeof got);
        ASSERT_EQ(got.cmd, SEARCH_IP_CMD_SEARCH);
        SearchIpPacket ans{};
        ans.cmd = SEARCH_IP_CMD_ANSWER;
        ans.ipAddr = ::inet_addr(ipAddr);
        ans.netmask = ::inet_addr(mask);
        ans.gateway = ::inet_addr(gw);
        ans.ipMode = mode;
        module_.answer(&ans, sizeof ans);
    }

    txtest::TempSandbox box_;
    txtest::UdpEnd module_;
    std::string saved_;
};

TEST_F(StartupSearch, AnswerReplacesTheModuleAddressesInMemoryOnly) {
    // Run asynchronously because the search blocks until the answer that the test thread sends
    // below.
    auto step = std::async(std::launch::async, [] { return iStartupSearchWifiModule("x"); });
    answer_search("192.168.98.120", "255.255.0.0", "192.168.1.1", 1);
    ASSERT_EQ(step.get(), 0);
    EXPECT_EQ(text_setting(iGetWifiEthernetIpAddress), "192.168.98.120");
    EXPECT_EQ(text_setting(iGetEthernetNetmask), "255.255.0.0");
    EXPECT_EQ(text_setting(iGetEthernetGatewayIp), "192.168.1.1");
    unsigned short mode = 0;
    ASSERT_EQ(iGetEthernetIpMode(&mode), 0);
    EXPECT_EQ(mode, 1);
    // The file on disk is unchanged, so the answer lives in memory only.
    EXPECT_EQ(txtest::read_file(box_.path("sysconfig")), saved_) << "not saved";
}

TEST_F(StartupSearch, NoAnswerKeepsTheSettingsAndStartUpGoesOn) {
    const std::string ip = text_setting(iGetWifiEthernetIpAddress);
    txtest::ConsoleWatch console;
    // With no answer, start-up returns 0 after the console logs a select timeout, and the address
    // is left unchanged.
    EXPECT_EQ(iStartupSearchWifiModule("x"), 0);
    EXPECT_TRUE(console.wait_for("SearchIp_sendbuff select timeout"));
    EXPECT_EQ(text_setting(iGetWifiEthernetIpAddress), ip);
}

TEST_F(StartupSearch, SearchThatCannotBeSetUpStopsStartUp) {
    // Binding to port 0 makes the kernel choose a free port; the search is then pointed at that
    // same port, so its setup fails and start-up returns -1.
    platform::Fd holder(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ASSERT_EQ(::bind(holder.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(holder.get(), reinterpret_cast<sockaddr*>(&a), &len);
    vSearchIpSetLocalPort(ntohs(a.sin_port));
    EXPECT_EQ(iStartupSearchWifiModule("x"), -1);
}

} // namespace
