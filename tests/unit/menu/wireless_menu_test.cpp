// The Wireless branch of the front panel: taking over the module's reported
// radio settings only from a report on the current connection, the frequency
// picker, SSID and passphrase editors, WDS and the WDS peer address, and what
// each confirmation sends to the module.
#include "menu_branch_fixture.h"

#include "menu/lcdmenu_wireless.h"

using txtest::kDown;
using txtest::kExit;
using txtest::kLeft;
using txtest::kRight;
using txtest::kSelect;
using txtest::kUp;
using txtest::lcd_row;
using txtest::lcd_screen;
using txtest::Screen;
using txtest::unit_frame;

namespace {

enum WirelessEntry : int { kFreq = 0, kSsid = 1, kPassword = 2, kWds = 3, kWdsMac1 = 4 };

class WirelessMenu : public txtest::MenuBranchTest {
protected:
    explicit WirelessMenu(bool virtual_clock = true) : MenuBranchTest(virtual_clock) {}
    void SetUp() override {
        MenuBranchTest::SetUp();
        m_menuWireless.state->sel = 0;
        m_menuWireless.state->cursorRow = 0;
        for (const LcdChildMenu* c :
             {&m_menuFrequency, &m_menuSsid, &m_menuPassword, &m_menuWdsSet, &m_menuWdsMac1})
            c->state->sel = 0;
    }

    void store_text(int (*set)(unsigned char*, int), const char* text, int len = 16) {
        unsigned char buf[17] = {};
        std::memcpy(buf, text, std::strlen(text));
        ASSERT_EQ(set(buf, len), 0);
    }
    // Settings a user made earlier.
    void store_user_settings() {
        store_text(iSetWirelessSSID, "MySsid");
        store_text(iSetWirelessPassWd, "MyPassphrase");
        ASSERT_EQ(iSetWirelessWdsEnable(1), 0);
        store_text(iSetWirelessWdsMac1, "11:22:33:44:55:66", 17);
    }
    void open_entry(int entry) {
        open_branch(txtest::kTopWireless);
        press(kDown, entry);
        press(kSelect);
    }
    // Back to the home screen with every list at its first entry.
    void leave() {
        for (int i = 0; i < 4 && m_menu_open.load() != 0; ++i)
            press(kExit);
        for (const LcdMenu* m : {&m_menuTop, &m_menuWireless}) {
            m->state->sel = 0;
            m->state->cursorRow = 0;
        }
    }
};

WifiAllInfo reported(std::uint32_t wds) {
    WifiAllInfo r = txtest::module_record();
    std::strcpy(r.ssid, "ModuleSsid");
    std::strcpy(r.passwd, "ModulePass1");
    r.wdsEnable = wds;
    const std::uint8_t peer[6] = {0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F};
    std::memcpy(r.wdsMac, peer, 6);
    return r;
}

} // namespace

TEST_F(WirelessMenu, ListShowsItsEntries) {
    open_branch(txtest::kTopWireless);
    EXPECT_EQ(lcd_screen(), (Screen{"#Channel freq   ", " SSID          v"}));
    press(kDown, 4);
    EXPECT_EQ(lcd_screen(), (Screen{" WDS           ^", "#WDS MAC1       "}));
    press(kExit);
    EXPECT_EQ(lcd_screen(), (Screen{"#Wireless setup ", " Network setup v"}));
}

// Entering the menu takes over the module's SSID, passphrase and WDS state only
// when they come from a report on the connection that is up now; a record from
// before (zeros before any report) would wipe the user's settings.
TEST_F(WirelessMenu, EntryTakesOverOnlyAReportOfTheCurrentConnection) {
    struct Case {
        const char* name;
        void (*before)(WirelessMenu* t);
        bool taken;
        const char* mac1;
    } cases[] = {
        {"report on this connection, WDS on",
         [](WirelessMenu* t) {
             t->connect_module();
             t->report(reported(0));
         },
         true, "0A:1B:2C:3D:4E:5F"},
        {"report on this connection, WDS off: the peer address stays",
         [](WirelessMenu* t) {
             t->connect_module();
             t->report(reported(1));
         },
         true, "11:22:33:44:55:66"},
        {"no connection, no report", [](WirelessMenu*) {}, false, "11:22:33:44:55:66"},
        {"connected, no report yet", [](WirelessMenu* t) { t->connect_module(); }, false,
         "11:22:33:44:55:66"},
        {"report, then the link broke",
         [](WirelessMenu* t) {
             t->connect_module();
             t->report(reported(0));
             vQtnLinkBreak();
         },
         false, "11:22:33:44:55:66"},
        {"report on the connection before this one",
         [](WirelessMenu* t) {
             t->connect_module();
             t->report(reported(0));
             t->connect_module();
         },
         false, "11:22:33:44:55:66"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vQtnLinkClose();
        vWifiStatusResetState();
        store_user_settings();
        c.before(this);
        open_branch(txtest::kTopWireless);
        EXPECT_EQ(stored_text(iGetWirelessSSID), c.taken ? "ModuleSsid" : "MySsid");
        EXPECT_EQ(stored_text(iGetWirelessPassWd), c.taken ? "ModulePass1" : "MyPassphrase");
        EXPECT_EQ(stored_u16(iGetWirelessWdsEnable), c.taken && c.mac1[0] == '0' ? 0 : 1);
        EXPECT_EQ(stored_text(iGetWirelessWdsMac1, 17), c.mac1);
        EXPECT_EQ(lcd_screen(), (Screen{"#Channel freq   ", " SSID          v"}));
        leave();
    }
}

TEST_F(WirelessMenu, AReportedWdsStateWithoutAMeaningIsNotStored) {
    store_user_settings();
    connect_module();
    report(reported(7));
    open_branch(txtest::kTopWireless);
    EXPECT_EQ(stored_text(iGetWirelessSSID), "ModuleSsid");
    EXPECT_EQ(stored_u16(iGetWirelessWdsEnable), 1);
}

TEST_F(WirelessMenu, FrequencyIsSentOnlyWhenItChanges) {
    connect_module();
    ASSERT_EQ(iSetWirelessChannelFreq(2), 0);
    open_entry(kFreq);
    EXPECT_EQ(lcd_screen(), (Screen{"  Channel freq  ", "<   5755 MHz   >"}));
    press(kSelect); // the same code
    EXPECT_TRUE(module_frames().empty());
    EXPECT_EQ(lcd_row(0), "#Channel freq   ");
    press(kSelect);
    press(kRight, 5); // to "DFS" and no further
    EXPECT_EQ(lcd_row(1), "<     DFS       ");
    press(kSelect);
    EXPECT_EQ(stored_u16(iGetWirelessChannelFreq), 4);
    const auto frames = module_frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], unit_frame(QTN_CMD_SET_CHANNEL, {4, 0}));

    // A stored code beyond the list: DFS, stored and sent on opening.
    ASSERT_EQ(iSetWirelessChannelFreq(9), 0);
    press(kSelect);
    EXPECT_EQ(lcd_row(1), "<     DFS       ");
    EXPECT_EQ(stored_u16(iGetWirelessChannelFreq), 4);
    const auto again = module_frames();
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0], unit_frame(QTN_CMD_SET_CHANNEL, {4, 0}));
}

TEST_F(WirelessMenu, TheFirstSsidOfAnUnprovisionedUnitBecomesItsDefaultBlock) {
    connect_module();
    store_text(iSetWirelessSSID, "Cam1");
    open_entry(kSsid);
    EXPECT_EQ(lcd_screen(), (Screen{"      SSID      ", "Cam1            "}));
    press(kRight, 4);
    press(kUp); // "Cam10"
    press(kSelect);
    unsigned char ssid[16], psk[16];
    ASSERT_EQ(iSysParamGetDefaultWifi(ssid, psk), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(ssid), 5), "Cam10");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(psk), 5), "Cam10");
    EXPECT_EQ(stored_text(iGetWirelessSSID), "Cam1");
    EXPECT_TRUE(module_frames().empty());

    // Provisioned now: the next one is stored and sent, 16 bytes from offset 12.
    press(kSelect);
    EXPECT_EQ(lcd_row(1), "Cam1            "); // the stored text, the cursor where it was
    press(kUp);
    press(kSelect);
    const std::string want = stored_text(iGetWirelessSSID);
    EXPECT_EQ(want, "Cam10");
    const auto frames = module_frames();
    ASSERT_EQ(frames.size(), 1u);
    std::vector<std::uint8_t> text(16, 0);
    std::memcpy(text.data(), "Cam10", 5);
    EXPECT_EQ(frames[0], unit_frame(QTN_CMD_SET_SSID, text));
}

TEST_F(WirelessMenu, APassphraseNeedsEightCharacters) {
    connect_module();
    store_text(iSetWirelessPassWd, "abcdefg");
    open_entry(kPassword);
    EXPECT_EQ(lcd_screen(), (Screen{"    Password    ", "abcdefg         "}));
    const std::uint64_t before = platform::clock_us();
    press(kSelect); // 7 characters
    EXPECT_GE(platform::clock_us() - before, 2000000u);
    EXPECT_EQ(stored_text(iGetWirelessPassWd), "abcdefg");
    EXPECT_TRUE(module_frames().empty());
    EXPECT_EQ(lcd_screen(), (Screen{" SSID          ^", "#Password      v"}));

    press(kSelect);
    press(kRight, 7);
    press(kUp); // "abcdefg0"
    press(kSelect);
    EXPECT_EQ(stored_text(iGetWirelessPassWd), "abcdefg0");
    const auto frames = module_frames();
    ASSERT_EQ(frames.size(), 1u);
    std::vector<std::uint8_t> text(16, 0);
    std::memcpy(text.data(), "abcdefg0", 8);
    EXPECT_EQ(frames[0], unit_frame(QTN_CMD_SET_PASSWD, text));
}

TEST_F(WirelessMenu, WdsPeerAddressGoesOutOnlyWithWdsSet) {
    connect_module();
    store_text(iSetWirelessWdsMac1, "0A:1B:2d:3E:4f:59", 17);
    ASSERT_EQ(iSetWirelessWdsEnable(1), 0);
    open_entry(kWdsMac1);
    EXPECT_EQ(lcd_screen(), (Screen{"    WDS MAC1    ", "0A:1B:2d:3E:4f:5"}));
    press(kRight, 11); // index 16, the view scrolled by one
    EXPECT_EQ(lcd_row(1), "A:1B:2d:3E:4f:59");
    press(kUp); // ..:5A
    press(kSelect);
    EXPECT_EQ(stored_text(iGetWirelessWdsMac1, 17), "0A:1B:2d:3E:4f:5A");
    EXPECT_TRUE(module_frames().empty());

    press(kUp); // "WDS"
    press(kSelect);
    EXPECT_EQ(lcd_screen(), (Screen{"    WDS set     ", "     ON/OFF     "}));
    press(kLeft);
    press(kSelect);
    EXPECT_EQ(stored_u16(iGetWirelessWdsEnable), 0);
    const auto frames = module_frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0],
              unit_frame(QTN_CMD_SET_WDS, {0, 0, 0, 0, 0x0A, 0x1B, 0x2D, 0x3E, 0x4F, 0x5A, 0, 0}));
}

// Each page opened and confirmed as it stands changes nothing: nothing goes to
// the module, the settings file is not written, and on a factory unit the
// default Wi-Fi block keeps its key (an SSID confirmed unedited is no first
// SSID). With the module's report taken over on entry, "WDS set" confirmed
// unedited has nothing new to tell the module either.
TEST_F(WirelessMenu, APageConfirmedUneditedChangesAndSendsNothing) {
    struct Module {
        const char* name;
        bool reports;
        std::uint32_t wds;
    } modules[] = {
        {"module reports WDS off", true, 1},
        {"module reports WDS on", true, 0},
        {"no module link", false, 1},
    };
    const char* const pages[] = {"Channel freq", "SSID", "Password", "WDS", "WDS MAC1"};
    for (const Module& m : modules) {
        for (int entry = kFreq; entry <= kWdsMac1; ++entry) {
            SCOPED_TRACE(std::string(m.name) + ", " + pages[entry]);
            // A factory unit.
            ::unlink(box_.path("sysconfig").c_str());
            ::unlink(box_.path(".sysconfig-bak").c_str());
            ASSERT_EQ(iSysParamInit(), 0);
            vQtnLinkClose();
            vWifiStatusResetState();
            if (m.reports) {
                connect_module();
                report(reported(m.wds));
            }
            open_branch(txtest::kTopWireless); // takes the report over
            const std::string settings = txtest::read_file(box_.path("sysconfig"));
            ASSERT_FALSE(settings.empty());
            press(kDown, entry);
            press(kSelect);
            press(kSelect);
            EXPECT_TRUE(module_frames().empty());
            EXPECT_TRUE(txtest::read_file(box_.path("sysconfig")) == settings);
            unsigned char ssid[16], psk[16];
            ASSERT_EQ(iSysParamGetDefaultWifi(ssid, psk), 0);
            EXPECT_EQ(std::string(reinterpret_cast<char*>(ssid), 8), std::string("yie7438\0", 8));
            EXPECT_EQ(std::string(reinterpret_cast<char*>(psk), 10),
                      std::string("472913685\0", 10));
            EXPECT_EQ(LcdManager_currentMenu(), &m_menuWireless);
            EXPECT_EQ(lcd_row(entry == kFreq ? 0 : 1)[0], '#');
            leave();
        }
    }
}

// "WDS set" is how a new peer address reaches the module, so the same state
// confirmed again still goes out when the module does not have it: a peer
// address changed since its report, or no report on this connection yet.
TEST_F(WirelessMenu, WdsSetConfirmedUneditedSendsWhatTheModuleDoesNotHave) {
    struct Case {
        const char* name;
        bool reports;
        std::uint32_t wds;
        bool new_peer; // "WDS MAC1" edited first: 1A:1B:2C:3D:4E:5F
        txtest::Bytes payload;
    } cases[] = {
        {"new peer address, WDS on",
         true,
         0,
         true,
         {0, 0, 0, 0, 0x1A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F, 0, 0}},
        {"no report yet, WDS off",
         false,
         1,
         false,
         {1, 0, 0, 0, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vQtnLinkClose();
        vWifiStatusResetState();
        store_user_settings();
        connect_module();
        if (c.reports)
            report(reported(c.wds));
        if (c.new_peer) {
            open_entry(kWdsMac1);
            press(kUp); // 0A: -> 1A:
            press(kSelect);
            press(kUp); // "WDS"
        } else {
            open_branch(txtest::kTopWireless);
            press(kDown, kWds);
        }
        press(kSelect);
        press(kSelect);
        EXPECT_EQ(stored_u16(iGetWirelessWdsEnable), c.wds);
        const auto frames = module_frames();
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0], unit_frame(QTN_CMD_SET_WDS, c.payload));
        leave();
    }
}

TEST(WirelessMac, TextToBytes) {
    struct Case {
        const char* text;
        std::array<std::uint8_t, 6> bytes;
    } cases[] = {
        {"0A:1B:2d:3E:4f:5A", {0x0A, 0x1B, 0x2D, 0x3E, 0x4F, 0x5A}},
        {"00:00:00:00:00:00", {0, 0, 0, 0, 0, 0}},
        {"ff:FF:a0:09:90:Cc", {0xFF, 0xFF, 0xA0, 0x09, 0x90, 0xCC}},
        {"12-34-56-78-9a-bc", {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC}}, // separators not looked at
    };
    for (const Case& c : cases) {
        std::array<std::uint8_t, 6> mac{};
        covertString2Mac(c.text, mac.data());
        EXPECT_EQ(mac, c.bytes) << c.text;
    }
    std::array<std::uint8_t, 6> untouched{1, 2, 3, 4, 5, 6};
    covertString2Mac(nullptr, untouched.data());
    EXPECT_EQ(untouched, (std::array<std::uint8_t, 6>{1, 2, 3, 4, 5, 6}));
}

class WirelessMenuRealTime : public WirelessMenu {
protected:
    WirelessMenuRealTime() : WirelessMenu(false) {}
};

TEST_F(WirelessMenuRealTime, ATooShortPassphraseIsRefusedForTwoSeconds) {
    store_text(iSetWirelessPassWd, "1234567");
    open_entry(kPassword);
    const auto seen = watch_screens([] { press(kSelect); });
    const long ms = shown_ms(seen, Screen{"     error      ", " Invalid passwd "});
    EXPECT_GE(ms, 1950);
    EXPECT_LE(ms, 3000);
    EXPECT_EQ(lcd_screen(), (Screen{" SSID          ^", "#Password      v"}));
}
