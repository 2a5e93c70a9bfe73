// The control API's typed-text settings (SSID, passphrase, WDS peer address,
// the module's addresses, the codec's own address) against the wireless and
// network pages they go through: the editor's characters, the pages' checks,
// the provisioning rule of the first SSID, what is stored and what goes to
// the module, compared with the same change made at the buttons.
#include "unit/menu/menu_branch_fixture.h"

#include <cstring>
#include <string>
#include <vector>

#include "core/api_server.h"
#include "menu/lcdmenu_network.h"
#include "menu/lcdmenu_wireless.h"
#include "support/unix_client.h"
#include "unit/core/api_client.h"

using txtest::has;
using txtest::kDown;
using txtest::kExit;
using txtest::kRight;
using txtest::kSelect;
using txtest::kUp;
using txtest::read_file;
using txtest::unit_frame;

namespace {

class ApiText : public txtest::MenuBranchTest {
protected:
    ApiText() : MenuBranchTest(false) {}
    void SetUp() override {
        MenuBranchTest::SetUp();
        for (const LcdMenu* m : {&m_menuWireless, &m_menuEthernet}) {
            m->state->sel = 0;
            m->state->cursorRow = 0;
        }
        for (const LcdChildMenu* c :
             {&m_menuSsid, &m_menuPassword, &m_menuWdsMac1, &m_menuEthernetIp, &m_menuEtherNetmask,
              &m_menuGateway, &m_menuLocalIp})
            c->state->sel = 0;
        path_ = box_.path("api.sock");
        ASSERT_EQ(iApiServerStartAt(path_.c_str()), 0);
        client_ = txtest::unix_connect(path_);
        ASSERT_TRUE(client_.valid());
        connect_module();
    }
    void TearDown() override {
        client_.reset();
        vApiServerStop();
        MenuBranchTest::TearDown();
    }

    std::string ask(const std::string& request) { return txtest::api_ask(client_.get(), request); }
    std::string set(const std::string& name, const std::string& value) {
        return ask(R"({"v":1,"req":"set","args":[")" + name + R"(",")" + value + R"("]})");
    }
    std::string get(const std::string& name) {
        return ask(R"({"v":1,"req":"get","args":[")" + name + R"("]})");
    }
    // The settings file past its header's save count.
    std::string record() { return read_file(box_.path("sysconfig")).substr(8); }

    std::string path_;
    platform::Fd client_;
};

std::vector<std::uint8_t> text16(const char* s) {
    std::vector<std::uint8_t> t(16, 0);
    std::memcpy(t.data(), s, std::strlen(s));
    return t;
}

struct TextCase {
    const char* name;
    const char* value;
    const char* answer;       // part of the answer
    const char* stored;       // what get answers afterwards
    std::uint32_t module_cmd; // the frame sent over the module link (0: none)
    const char* module_text;  // its text from offset 12
    std::uint32_t search_cmd; // the address-search packet sent (0: none)
};

} // namespace

TEST_F(ApiText, TextSettingsTakeWhatTheEditorsMakeAndThePagesAccept) {
    const TextCase cases[] = {
        // The factory unit is unprovisioned: its first SSID becomes the
        // default Wi-Fi block, the working SSID stays and nothing is sent.
        {"ssid", "Cam10", R"("value":"QZ-M70","default_wifi":"Cam10")", "QZ-M70", 0, nullptr, 0},
        {"ssid", "Cam2", R"("ok":true,"name":"ssid","value":"Cam2")", "Cam2", QTN_CMD_SET_SSID,
         "Cam2", 0},
        {"ssid", "Studio_B-16chars", R"("value":"Studio_B-16chars")", "Studio_B-16chars",
         QTN_CMD_SET_SSID, "Studio_B-16chars", 0},
        {"ssid", "Studio_B-17chars!", R"("code":"bad_value")", "Studio_B-16chars", 0, nullptr, 0},
        {"ssid", "Cam 2", R"("error":"ssid: 1 to 16 characters from ! to ~, no spaces")",
         "Studio_B-16chars", 0, nullptr, 0},
        {"ssid", "", R"("code":"bad_value")", "Studio_B-16chars", 0, nullptr, 0},
        {"ssid", "Caf\\u00e9", R"("code":"bad_value")", "Studio_B-16chars", 0, nullptr, 0},
        {"ssid", "Cam\\t2", R"("code":"bad_value")", "Studio_B-16chars", 0, nullptr, 0},
        // Unchanged: the page changes and sends nothing.
        {"SSID", "Studio_B-16chars", R"("ok":true)", "Studio_B-16chars", 0, nullptr, 0},
        {"passphrase", "abcdefg", R"("error":"Invalid passwd","code":"refused")", "kwpe3#za", 0,
         nullptr, 0},
        {"passphrase", "", R"("code":"refused")", "kwpe3#za", 0, nullptr, 0},
        {"passphrase", "abcdefg0", R"("ok":true,"name":"passphrase","value":"abcdefg0")",
         "abcdefg0", QTN_CMD_SET_PASSWD, "abcdefg0", 0},
        {"passphrase", "abcdefghijklmnopq", R"("code":"bad_value")", "abcdefg0", 0, nullptr, 0},
        {"passphrase", "abcd efgh", R"("code":"bad_value")", "abcdefg0", 0, nullptr, 0},
        // The peer address is stored and goes with the next "WDS set" only.
        {"wds-mac1", "0a:1b:2C:3d:4E:5f", R"("value":"0A:1B:2C:3D:4E:5F")", "0A:1B:2C:3D:4E:5F", 0,
         nullptr, 0},
        {"wds-mac1", "0A-1B-2C-3D-4E-5F", R"("error":"wds-mac1: XX:XX:XX:XX:XX:XX")",
         "0A:1B:2C:3D:4E:5F", 0, nullptr, 0},
        {"wds-mac1", "0G:1B:2C:3D:4E:5F", R"("code":"bad_value")", "0A:1B:2C:3D:4E:5F", 0, nullptr,
         0},
        {"wds-mac1", "0A:1B:2C:3D:4E:5", R"("code":"bad_value")", "0A:1B:2C:3D:4E:5F", 0, nullptr,
         0},
        // The module's addresses: stored plain, sent with the other two.
        {"ip", "192.168.98.101", R"("ok":true,"name":"ip","value":"192.168.98.101")",
         "192.168.98.101", 0, nullptr, SEARCH_IP_CMD_SET_IPADDR},
        {"ip", "192.168.098.102", R"("value":"192.168.98.102")", "192.168.98.102", 0, nullptr,
         SEARCH_IP_CMD_SET_IPADDR},
        {"ip", "192.168.98.256", R"("error":"Invalid IP!","code":"refused")", "192.168.98.102", 0,
         nullptr, 0},
        {"ip", "192.168.98.999", R"("code":"refused")", "192.168.98.102", 0, nullptr, 0},
        {"ip", "192.168.98", R"("error":"ip: A.B.C.D")", "192.168.98.102", 0, nullptr, 0},
        {"ip", "192.168.98.1.2", R"("code":"bad_value")", "192.168.98.102", 0, nullptr, 0},
        {"ip", "192.168..2", R"("code":"bad_value")", "192.168.98.102", 0, nullptr, 0},
        {"ip", "192.168.98.1000", R"("code":"bad_value")", "192.168.98.102", 0, nullptr, 0},
        {"ip", "192.168.98.-1", R"("code":"bad_value")", "192.168.98.102", 0, nullptr, 0},
        {"netmask", "255.255.0.0", R"("value":"255.255.0.0")", "255.255.0.0", 0, nullptr,
         SEARCH_IP_CMD_SET_NETMASK},
        {"gateway", "192.168.98.254", R"("value":"192.168.98.254")", "192.168.98.254", 0, nullptr,
         SEARCH_IP_CMD_SET_GATEWAY},
        {"gateway", "0.0.0.0", R"("value":"0.0.0.0")", "0.0.0.0", 0, nullptr,
         SEARCH_IP_CMD_SET_GATEWAY},
        // The unit's own address: used from the next start, nothing sent.
        {"codec-ip", "192.168.98.113", R"("value":"192.168.98.113")", "192.168.98.113", 0, nullptr,
         0},
        {"codec-ip", "300.1.1.1", R"("code":"refused")", "192.168.98.113", 0, nullptr, 0},
    };
    for (const TextCase& k : cases) {
        SCOPED_TRACE(std::string(k.name) + " " + k.value);
        const std::string before = record();
        const std::string a = set(k.name, k.value);
        EXPECT_TRUE(has(a, k.answer)) << a;
        const std::string g = get(k.name);
        EXPECT_TRUE(has(g, std::string("\"value\":\"") + k.stored + "\"")) << g;
        const auto frames = module_frames();
        if (k.module_cmd != 0) {
            ASSERT_EQ(frames.size(), 1u);
            EXPECT_EQ(frames[0], unit_frame(k.module_cmd, text16(k.module_text)));
        } else {
            EXPECT_TRUE(frames.empty());
        }
        const auto packets = search_.take_all();
        if (k.search_cmd != 0) {
            ASSERT_EQ(packets.size(), 1u);
            EXPECT_EQ(std::uint32_t{packets[0].cmd}, k.search_cmd);
        } else {
            EXPECT_TRUE(packets.empty());
        }
        // A refusal or a bad value leaves the settings file as it was.
        if (!has(a, "\"ok\":true")) {
            EXPECT_EQ(record(), before);
        }
    }
    // The codec's own address is kept in the editor's fixed form.
    EXPECT_EQ(stored_text(iGetCodecLocalIpAddress), "192.168.098.113");
    // All three module addresses went with the last packet's neighbours.
    EXPECT_EQ(stored_text(iGetWifiEthernetIpAddress), "192.168.98.102");
    // Nothing showed on the panel.
    EXPECT_EQ(m_menu_open.load(), 0);
    const std::string all = ask(R"({"v":1,"req":"get"})");
    EXPECT_TRUE(has(all, R"("ssid":"Studio_B-16chars","passphrase":"abcdefg0")")) << all;
    EXPECT_TRUE(has(all, R"("codec-ip":"192.168.98.113")")) << all;
}

// The same change through the API and at the buttons leaves the same record
// and the same traffic to the module.
TEST_F(ApiText, TheApiAndTheButtonsLeaveTheSameRecordAndTraffic) {
    unsigned char t[17] = "abcdefg";
    ASSERT_EQ(iSetWirelessPassWd(t, 16), 0);
    ASSERT_TRUE(has(set("passphrase", "abcdefg0"), "\"ok\":true"));
    const auto by_api = module_frames();
    const std::string file_api = record();
    ASSERT_EQ(iSetWirelessPassWd(t, 16), 0);

    open_branch(txtest::kTopWireless);
    press(kDown, 2); // Password
    press(kSelect);
    press(kRight, 7);
    press(kUp); // "abcdefg0"
    press(kSelect);
    EXPECT_EQ(module_frames(), by_api);
    EXPECT_EQ(by_api.size(), 1u);
    EXPECT_EQ(record(), file_api);
    press(kExit, 2);
    m_menuTop.state->sel = 0;
    m_menuTop.state->cursorRow = 0;

    // The module's address: the set packet (the buttons' return to the list
    // then searches, as every entry into it does).
    ASSERT_TRUE(has(set("ip", "192.168.98.101"), "\"ok\":true"));
    const auto api_packets = search_.take_all();
    const std::string ip_api = record();
    unsigned char old[17] = "192.168.98.100";
    ASSERT_EQ(iSetWifiEthernetIpAddress(old, 16), 0);
    open_branch(txtest::kTopNetwork);
    (void)search_.take_all();
    press(kSelect);
    press(kRight, 11);
    press(kUp); // ...101
    press(kSelect);
    const auto btn_packets = search_.take_all();
    ASSERT_EQ(api_packets.size(), 1u);
    ASSERT_GE(btn_packets.size(), 1u);
    EXPECT_EQ(0, std::memcmp(&btn_packets[0], &api_packets[0], sizeof api_packets[0]));
    EXPECT_EQ(record(), ip_api);
}

TEST_F(ApiText, ASetIsRefusedWhileItsEditorIsOpenAndTheUsersTextSurvives) {
    open_branch(txtest::kTopWireless);
    press(kDown); // SSID
    press(kSelect);
    press(kUp); // the user is typing
    const std::string typing = m_ssid;
    EXPECT_TRUE(has(set("ssid", "Other"), R"("code":"busy")"));
    // Another page's text goes through and leaves the editor alone.
    EXPECT_TRUE(has(set("wds-mac1", "11:22:33:44:55:66"), "\"ok\":true"));
    EXPECT_EQ(std::string(m_ssid), typing);
    press(kExit);
    press(kExit, 2);
    EXPECT_TRUE(has(set("ssid", "Other"), "\"ok\":true"));
}
