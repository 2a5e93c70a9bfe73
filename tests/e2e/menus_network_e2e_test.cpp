// The network menu in the running unit: a new module address confirmed on the
// front panel goes out with command 21, the module moves to it and answers the
// menu's next search from there.
#include "menu_panel_e2e.h"

namespace {

class MenusNetworkE2E : public txtest::PanelUnitE2E {};

} // namespace

TEST_F(MenusNetworkE2E, ANewModuleAddressIsSentAndTheModuleAnswersFromIt) {
    start();
    ASSERT_TRUE(module_reported());
    const std::string log = file("wifi.log");
    ASSERT_TRUE(press_until("select", txtest::kTopFirst));
    ASSERT_TRUE(press("down"));
    ASSERT_TRUE(press_until("select", {".IP address     ", " Netmask       ."}));
    ASSERT_TRUE(press_until("select", {"   IP address   ", "192.168.098.100 "}));
    ASSERT_TRUE(press("right", 11));
    ASSERT_TRUE(press_until("up", {"   IP address   ", "192.168.098.101 "}));
    ASSERT_TRUE(press_until("select", {".IP address     ", " Netmask       ."}));

    ASSERT_TRUE(txtest::wait_for_text(
        log, "cmd=21 SetIpAddr ip=192.168.98.101 netmask=255.255.255.0 gateway=192.168.98.1", 5000))
        << txtest::read_file(log);
    ASSERT_TRUE(
        txtest::wait_for_text(log, "address moved from=192.168.98.100 to=192.168.98.101", 5000))
        << txtest::read_file(log);
    // The search of the return to the list is answered from the new address.
    const std::string text = txtest::read_file(log);
    const std::size_t moved = text.find("address moved");
    const std::size_t answer = text.find("udp tx 1 SearchAnswer", moved);
    ASSERT_NE(answer, std::string::npos) << text;
    EXPECT_NE(text.find("ip=192.168.98.101", answer), std::string::npos) << text;
    constexpr std::size_t kIp = offsetof(SysParam, strNetwork.ucIpAddr);
    EXPECT_EQ(settings_at(kIp, 15), std::string("192.168.98.101") + '\0');
}
