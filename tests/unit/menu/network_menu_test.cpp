// The Network branch of the front panel: the address search on every entry,
// the fixed-form address editors, the set commands sent to the Wi-Fi module
// with all three of its stored addresses, and the unit's own address kept in
// the fixed form for the next start.
#include "menu_branch_fixture.h"

#include "core/startup.h"
#include "menu/lcdmenu_network.h"

using txtest::kDown;
using txtest::kExit;
using txtest::kLeft;
using txtest::kRight;
using txtest::kSelect;
using txtest::kUp;
using txtest::lcd_screen;
using txtest::read_file;
using txtest::Screen;

namespace {

constexpr int kToLastDigit = 11; // right presses from index 0 to 14, dots skipped

class NetworkMenu : public txtest::MenuBranchTest {
protected:
    void SetUp() override {
        MenuBranchTest::SetUp();
        m_menuEthernet.state->sel = 0;
        m_menuEthernet.state->cursorRow = 0;
        for (const LcdChildMenu* c :
             {&m_menuEthernetIp, &m_menuEtherNetmask, &m_menuGateway, &m_menuLocalIp})
            c->state->sel = 0;
    }

    // Searches the unit sent (command 0) among the packets taken.
    static int searches(const std::vector<SearchIpPacket>& sent) {
        int n = 0;
        for (const SearchIpPacket& p : sent)
            n += p.cmd == SEARCH_IP_CMD_SEARCH ? 1 : 0;
        return n;
    }
};

} // namespace

TEST_F(NetworkMenu, EveryEntrySearchesAndTakesTheAnswerIntoMemoryOnly) {
    search_.answer_next("192.168.98.77", "255.255.0.0", "192.168.98.254", 1);
    open_branch(txtest::kTopNetwork);
    EXPECT_EQ(console_.take().find("Enter Ethernet Menu\n"), 0u);
    EXPECT_EQ(lcd_screen(), (Screen{"#IP address     ", " Netmask       v"}));
    EXPECT_EQ(stored_text(iGetWifiEthernetIpAddress), "192.168.98.77");
    EXPECT_EQ(stored_text(iGetEthernetNetmask), "255.255.0.0");
    EXPECT_EQ(stored_text(iGetEthernetGatewayIp), "192.168.98.254");
    EXPECT_EQ(stored_u16(iGetEthernetIpMode), 1);
    EXPECT_EQ(searches(search_.take_all()), 1);
    // Not saved: the file keeps the factory address.
    ASSERT_EQ(iSysParamInit(), 0);
    EXPECT_EQ(stored_text(iGetWifiEthernetIpAddress), "192.168.98.100");

    // Nobody answers: the list opens all the same, the record as it was.
    press(kExit, 2);
    m_menuTop.state->sel = 0;
    m_menuTop.state->cursorRow = 0;
    open_branch(txtest::kTopNetwork);
    EXPECT_NE(console_.take().find("Search wifi module IP failed."), std::string::npos);
    EXPECT_EQ(lcd_screen(), (Screen{"#IP address     ", " Netmask       v"}));
    EXPECT_EQ(stored_text(iGetWifiEthernetIpAddress), "192.168.98.100");
    press(kDown, 3);
    EXPECT_EQ(lcd_screen(), (Screen{" Gateway       ^", "#Codec Local IP "}));
}

TEST_F(NetworkMenu, ConfirmedModuleAddressesAreStoredPlainAndSentWithTheOtherTwo) {
    struct Case {
        const char* name;
        int entry;
        Screen editor;
        std::uint32_t cmd;
        int (*get)(unsigned char**, int);
        const char* stored;
        const char* ip;
        const char* mask;
        const char* gw;
    } cases[] = {
        {"address",
         0,
         {"   IP address   ", "192.168.098.100 "},
         SEARCH_IP_CMD_SET_IPADDR,
         iGetWifiEthernetIpAddress,
         "192.168.98.101",
         "192.168.98.101",
         "255.255.255.0",
         "192.168.98.1"},
        {"netmask",
         1,
         {"    Netmask     ", "255.255.255.000 "},
         SEARCH_IP_CMD_SET_NETMASK,
         iGetEthernetNetmask,
         "255.255.255.1",
         "192.168.98.100",
         "255.255.255.1",
         "192.168.98.1"},
        {"gateway",
         2,
         {"    Gateway     ", "192.168.098.001 "},
         SEARCH_IP_CMD_SET_GATEWAY,
         iGetEthernetGatewayIp,
         "192.168.98.2",
         "192.168.98.100",
         "255.255.255.0",
         "192.168.98.2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(vSetDefaultSysParam(0), 0);
        open_branch(txtest::kTopNetwork);
        press(kDown, c.entry);
        press(kSelect);
        EXPECT_EQ(lcd_screen(), c.editor);
        press(kRight, kToLastDigit);
        press(kUp);
        (void)search_.take_all();
        press(kSelect);
        EXPECT_EQ(stored_text(c.get), c.stored);
        const auto sent = search_.take_all();
        ASSERT_EQ(sent.size(), 2u); // the set command, then the search of the return
        EXPECT_EQ(std::uint32_t{sent[0].cmd}, c.cmd); // copies: the packet is packed
        EXPECT_EQ(txtest::ip_text(sent[0].ipAddr), c.ip);
        EXPECT_EQ(txtest::ip_text(sent[0].netmask), c.mask);
        EXPECT_EQ(txtest::ip_text(sent[0].gateway), c.gw);
        EXPECT_EQ(std::uint32_t{sent[1].cmd}, SEARCH_IP_CMD_SEARCH);
        // Saved: the file has it.
        ASSERT_EQ(iSysParamInit(), 0);
        EXPECT_EQ(stored_text(c.get), c.stored);
        EXPECT_EQ(LcdManager_currentMenu(), &m_menuEthernet);
        press(kExit, 2);
        m_menuTop.state->sel = 0;
        m_menuTop.state->cursorRow = 0;
        m_menuEthernet.state->sel = 0;
        m_menuEthernet.state->cursorRow = 0;
        for (const LcdChildMenu* e : {&m_menuEthernetIp, &m_menuEtherNetmask, &m_menuGateway})
            e->state->sel = 0;
    }
}

TEST_F(NetworkMenu, AModuleStillAnsweringWithItsOldAddressIsTakenBackInMemory) {
    open_branch(txtest::kTopNetwork);
    press(kSelect);
    press(kRight, kToLastDigit);
    press(kUp);
    search_.answer_next("192.168.98.100", "255.255.255.0", "192.168.98.1");
    press(kSelect);
    EXPECT_EQ(stored_text(iGetWifiEthernetIpAddress), "192.168.98.100");
    ASSERT_EQ(iSysParamInit(), 0);
    EXPECT_EQ(stored_text(iGetWifiEthernetIpAddress), "192.168.98.101");
}

TEST_F(NetworkMenu, CodecLocalIpIsKeptInTheFixedFormAndUsedAtTheNextStart) {
    open_branch(txtest::kTopNetwork);
    press(kDown, 3);
    press(kSelect);
    EXPECT_EQ(lcd_screen(), (Screen{" Codec Local IP ", "192.168.098.112 "}));
    press(kRight, kToLastDigit);
    press(kUp);
    (void)search_.take_all();
    press(kSelect);
    EXPECT_EQ(stored_text(iGetCodecLocalIpAddress), "192.168.098.113");
    const auto sent = search_.take_all();
    ASSERT_EQ(sent.size(), 1u); // only the search of the return
    EXPECT_EQ(std::uint32_t{sent[0].cmd}, SEARCH_IP_CMD_SEARCH);
    EXPECT_EQ(read_file(box_.path("shell.log")).find("ifconfig"), std::string::npos);

    char local[17];
    vStartupConfigureEth0(local);
    EXPECT_STREQ(local, "192.168.98.113");
    EXPECT_NE(read_file(box_.path("shell.log")).find("ifconfig eth0 192.168.98.113 up\n"),
              std::string::npos);
}

TEST_F(NetworkMenu, AnInvalidAddressIsRefusedBeforeAnythingIsStoredOrSent) {
    open_branch(txtest::kTopNetwork);
    press(kSelect);
    press(kRight, 10); // index 13, the last group's tens
    press(kUp, 6);     // 192.168.098.160
    press(kLeft);
    press(kUp); // 260: the limits look only to the left, the confirmation refuses it
    (void)search_.take_all();
    press(kSelect);
    EXPECT_EQ(txtest::lcd_row(1), "  Invalid IP!   ");
    EXPECT_EQ(stored_text(iGetWifiEthernetIpAddress), "192.168.98.100");
    EXPECT_TRUE(search_.take_all().empty());
}
