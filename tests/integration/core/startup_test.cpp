// Start-up's network and codec steps against the settings store and the sim
// shell: which lines reach the shell, and what the store keeps.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/main_state.h"
#include "core/startup.h"
#include "params/ctrl_sys_param.h"
#include "support/sandbox.h"

using txtest::read_file;
using txtest::TempSandbox;

namespace {

std::string stored_local_ip() {
    unsigned char buf[17] = {};
    unsigned char* p = buf;
    EXPECT_EQ(iGetCodecLocalIpAddress(&p, 16), 0);
    return reinterpret_cast<char*>(buf);
}

void store_local_ip(const char* text) {
    unsigned char buf[16] = {};
    std::memcpy(buf, text, std::strlen(text) < 16 ? std::strlen(text) : 16);
    ASSERT_EQ(iSetCodecLocalIpAddress(buf, 16), 0);
}

// The shell lines after the settings files were written (saves add "sync").
std::string network_lines(const TempSandbox& box) {
    std::string all = read_file(box.path("shell.log"));
    std::string out;
    std::size_t pos = 0;
    while (pos < all.size()) {
        std::size_t nl = all.find('\n', pos);
        std::string line = all.substr(pos, nl - pos);
        if (line != "sync")
            out += line + "\n";
        pos = nl + 1;
    }
    return out;
}

} // namespace

TEST(Startup, OwnAddressAndRoute) {
    struct Case {
        const char* stored; // nullptr: factory settings
        const char* expect_lines;
        const char* expect_stored;
    } cases[] = {
        {nullptr, "ifconfig eth0 192.168.98.112 up\nroute add default  gw 192.168.98.1\n",
         "192.168.98.112"},
        // The network menu stores the zero-filled form; it is used without zeros and kept.
        {"010.001.002.003", "ifconfig eth0 10.1.2.3 up\nroute add default  gw 10.1.2.1\n",
         "010.001.002.003"},
        {"192.168.098.112", "ifconfig eth0 192.168.98.112 up\nroute add default  gw 192.168.98.1\n",
         "192.168.098.112"},
        // Nothing but an address reaches the shell: anything else falls back and is replaced.
        {"1.2.3.4; reboot", "ifconfig eth0 192.168.98.112 up\nroute add default  gw 192.168.98.1\n",
         "192.168.98.112"},
        {"1.2.3.4 &", "ifconfig eth0 192.168.98.112 up\nroute add default  gw 192.168.98.1\n",
         "192.168.98.112"},
        {"300.1.1.1", "ifconfig eth0 192.168.98.112 up\nroute add default  gw 192.168.98.1\n",
         "192.168.98.112"},
        {"", "ifconfig eth0 192.168.98.112 up\nroute add default  gw 192.168.98.1\n",
         "192.168.98.112"},
        {"0123456789012345",
         "ifconfig eth0 192.168.98.112 up\nroute add default  gw 192.168.98.1\n", "192.168.98.112"},
    };
    for (const auto& c : cases) {
        TempSandbox box;
        txtest::ConsoleCapture console;
        ASSERT_EQ(iSysParamInit(), 0);
        if (c.stored != nullptr)
            store_local_ip(c.stored);
        std::remove(box.path("shell.log").c_str());
        char local[17];
        vStartupConfigureEth0(local);
        vStartupDefaultRoute(local);
        EXPECT_EQ(network_lines(box), c.expect_lines) << (c.stored ? c.stored : "factory");
        EXPECT_EQ(stored_local_ip(), c.expect_stored) << (c.stored ? c.stored : "factory");
    }
}

TEST(Startup, UnreadableAddressFallsBackAndIsStored) {
    TempSandbox box;
    txtest::ConsoleCapture console;
    ASSERT_EQ(iSysParamInit(), 0);
    // A record that is not initialised makes every getter fail; the setter then
    // fails too, but the unit still comes up on the fallback address.
    vSysParamReplace(nullptr);
    std::remove(box.path("shell.log").c_str());
    char local[17];
    vStartupConfigureEth0(local);
    EXPECT_STREQ(local, "192.168.98.112");
    EXPECT_EQ(network_lines(box), "ifconfig eth0 192.168.98.112 up\n");
}

TEST(Startup, CodecLaunchLine) {
    {
        TempSandbox box;
        txtest::ConsoleCapture console;
        ASSERT_EQ(iSysParamInit(), 0);
        ASSERT_EQ(iSetVideoH264Profile(1), 0);
        ASSERT_EQ(iSetVideoBitRate(2), 0);
        store_local_ip("10.0.0.5");
        std::remove(box.path("shell.log").c_str());
        vStartupLaunchCodec();
        // Always the literal address, whatever the own address is.
        EXPECT_EQ(network_lines(box), "./bin/dvr_rdk_demo_mcfw_api.out 1 2 192.168.98.112 &\n");
        EXPECT_EQ(m_videoBit.load(), 2);
    }
    {
        TempSandbox box;
        txtest::ConsoleCapture console;
        vSysParamReplace(nullptr);
        vStartupLaunchCodec();
        EXPECT_EQ(network_lines(box), "./bin/dvr_rdk_demo_mcfw_api.out 0 0 192.168.98.112 &\n");
        EXPECT_NE(console.take().find("\n\r [host] Get Encode profile failed."), std::string::npos);
        EXPECT_EQ(m_videoBit.load(), 0);
    }
}

TEST(Startup, IntercomLevelsMicrophoneFirst) {
    {
        TempSandbox box;
        txtest::ConsoleCapture console;
        ASSERT_EQ(iSysParamInit(), 0);
        ASSERT_EQ(iSetIntercomPhoneLevel(6), 0);
        ASSERT_EQ(iSetIntercomMicLevel(9), 0);
        std::remove(box.path("shell.log").c_str());
        vStartupIntercomLevels();
        EXPECT_EQ(network_lines(box), "amixer-volume name='PGA Capture Volume' 75%,75%&\n"
                                      "amixer-volume name='PCM Playback Volume' 80%,80%&\n");
    }
    {
        TempSandbox box;
        txtest::ConsoleCapture console;
        vSysParamReplace(nullptr);
        vStartupIntercomLevels();
        EXPECT_EQ(network_lines(box), "");
        const std::string out = console.take();
        EXPECT_NE(out.find("\n\r [host] Get Mic Level failed."), std::string::npos) << out;
        EXPECT_NE(out.find("\n\r [host] Get Phone Level failed."), std::string::npos) << out;
    }
}
