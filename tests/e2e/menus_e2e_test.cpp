// The front panel's branches in the running unit, driven only by presses on
// board.sock: every top menu entry opens its branch, the status pages show the
// model and the Wi-Fi module's channel, and a new SSID reaches the module and
// the settings file.
#include "menu_panel_e2e.h"

#include <cstring>

namespace {

using txtest::Rows;

class MenusE2E : public txtest::PanelUnitE2E {};

} // namespace

TEST_F(MenusE2E, BranchesStatusPagesAndANewSsid) {
    start();
    ASSERT_TRUE(module_reported());

    ASSERT_TRUE(press_until("select", txtest::kTopFirst));
    const Rows branches[] = {
        {".Channel freq   ", " SSID          ."}, {".IP address     ", " Netmask       ."},
        {".H.264 profile  ", " Video bit rate."}, {".Tally mode     ", "                "},
        {".Intercom:ON    ", " Mic level     ."}, {".About          ", " Wireless Info ."},
        {".Default set    ", " Firmware updat."},
    };
    for (int i = 0; i < 7; ++i) {
        SCOPED_TRACE(i);
        if (i > 0) {
            ASSERT_TRUE(press("down"));
        }
        ASSERT_TRUE(press_until("select", branches[i]));
        ASSERT_TRUE(press("exit"));
    }

    // Status: About, then the wireless info frequency page (module on 149).
    ASSERT_TRUE(press("up"));
    ASSERT_TRUE(press_until("select", branches[5]));
    ASSERT_TRUE(press_until("select", {"Model: QZ-M70 TX", "Version: 4.7    "}));
    ASSERT_TRUE(press_until("exit", branches[5]));
    ASSERT_TRUE(press("down"));
    ASSERT_TRUE(press_until("select", {".Link status    ", " Channel freq  ."}));
    ASSERT_TRUE(press_until("select", {"Link status:    ", "       Connect  "}));
    ASSERT_TRUE(press("exit"));
    ASSERT_TRUE(press("down"));
    ASSERT_TRUE(press_until("select", {"Frequency:      ", "5755            "}));
    ASSERT_TRUE(press("exit", 3)); // the list, Status, the top menu at Status

    // Wireless setup: the SSID editor starts from the module's SSID. The first
    // SSID of a unit still on its factory Wi-Fi block becomes that block; the
    // next one goes to the module.
    ASSERT_TRUE(press("up", 5));
    ASSERT_TRUE(press_until("select", branches[0]));
    ASSERT_TRUE(press("down"));
    ASSERT_TRUE(press_until("select", {"      SSID      ", "yie7438         "}));
    ASSERT_TRUE(press_until("up", {"      SSID      ", "zie7438         "}));
    ASSERT_TRUE(press_until("select", {" Channel freq   ", ".SSID          ."}));
    EXPECT_EQ(txtest::count_in_file(file("wifi.log"), "rx 11 "), 0u);
    ASSERT_TRUE(press_until("select", {"      SSID      ", "yie7438         "}));
    ASSERT_TRUE(press_until("up", {"      SSID      ", "zie7438         "}));
    ASSERT_TRUE(press_until("select", {" Channel freq   ", ".SSID          ."}));
    ASSERT_TRUE(txtest::wait_for_text(file("wifi.log"), "rx 11 SetSsid ssid=zie7438", 5000))
        << txtest::read_file(file("wifi.log"));
    constexpr std::size_t kSsid = offsetof(SysParam, strWireless.ucSSID);
    std::string want(16, '\0');
    std::memcpy(&want[0], "zie7438", 7);
    EXPECT_EQ(settings_at(kSsid, 16), want);
    EXPECT_NE(txtest::sock_request(file("wifi.sock"), "state").find("\"ssid\":\"zie7438\""),
              std::string::npos);
}

// A factory unit: every Wireless page opened and confirmed as it stands sends
// the module nothing and leaves the settings file alone; a later "Default set"
// still gives the module the factory SSID and key, not the SSID as its key.
TEST_F(MenusE2E, WirelessPagesConfirmedUneditedChangeNothing) {
    start();
    ASSERT_TRUE(module_reported());
    ASSERT_TRUE(press_until("select", txtest::kTopFirst));
    ASSERT_TRUE(press_until("select", {".Channel freq   ", " SSID          ."}));
    const std::string settings = txtest::read_file(file("sysconfig"));
    ASSERT_FALSE(settings.empty());
    const Rows pages[] = {
        {"  Channel freq  ", "    5190 MHz   ."}, {"      SSID      ", "yie7438         "},
        {"    Password    ", "472913685       "}, {"    WDS set     ", "     ON/OFF     "},
        {"    WDS MAC1    ", "00:00:00:00:00:0"},
    };
    // The list after each confirmation, on the page's entry.
    const Rows lists[] = {
        {".Channel freq   ", " SSID          ."}, {" Channel freq   ", ".SSID          ."},
        {" SSID          .", ".Password      ."}, {" Password      .", ".WDS           ."},
        {" WDS           .", ".WDS MAC1       "},
    };
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        if (i > 0) {
            ASSERT_TRUE(press("down"));
        }
        ASSERT_TRUE(press_until("select", pages[i]));
        ASSERT_TRUE(press_until("select", lists[i]));
    }
    const std::string log = txtest::read_file(file("wifi.log"));
    for (const char* cmd : {"rx 7 ", "rx 11 ", "rx 12 ", "rx 16 "})
        EXPECT_EQ(log.find(cmd), std::string::npos) << cmd << "\n" << log;
    EXPECT_TRUE(txtest::read_file(file("sysconfig")) == settings);

    // System > Default set: the module gets the factory block.
    ASSERT_TRUE(press("exit"));
    ASSERT_TRUE(press("down", 6));
    ASSERT_TRUE(press_until("select", {".Default set    ", " Firmware updat."}));
    ASSERT_TRUE(press_until("select", {"  Default set?  ", "    Yes/No      "}));
    ASSERT_TRUE(press("left"));
    ASSERT_TRUE(press_nowait("select"));
    ASSERT_TRUE(txtest::wait_for_text(file("wifi.log"), "SetDefault", txtest::kUnitUpMs));
    const std::string after = txtest::read_file(file("wifi.log"));
    EXPECT_NE(after.find("ssid=yie7438 psk=472913685"), std::string::npos) << after;
}

TEST_F(MenusE2E, EachPressAnswersWithItsScreenDrawnAndHomeLeavesAnyDepth) {
    start();
    // The LCD is read straight after each answer, with no wait: the press is
    // answered once the unit has carried it out and its screen is whole.
    const auto request = [&](const char* line) { return txtest::sock_request(sock_, line); };
    struct Step {
        const char* line;
        const char* answer;
        Rows screen; // an empty row is not checked
    } steps[] = {
        {"press select", "\"home\":false", txtest::kTopFirst},
        {"press down", "\"home\":false", {" Wireless setup ", ".Network setup ."}},
        {"press down", "\"home\":false", {" Network setup .", ".Video         ."}},
        {"press select", "\"home\":false", {".H.264 profile  ", " Video bit rate."}},
        {"press down", "\"home\":false", {" H.264 profile  ", ".Video bit rate."}},
        {"press select", "\"home\":false", {" Video bit rate ", ""}},
        {"wait", "\"home\":false", {" Video bit rate ", ""}},
        {"home", "\"exits\":3", {"NO_VIDEO_IN", ""}},
        {"home", "\"exits\":0", {"NO_VIDEO_IN", ""}},
        // The top menu kept its entry.
        {"press select", "\"home\":false", {" Network setup .", ".Video         ."}},
        {"home", "\"exits\":1", {"NO_VIDEO_IN", ""}},
    };
    for (const Step& st : steps) {
        const std::string answer = request(st.line);
        EXPECT_NE(answer.find("\"ok\":true"), std::string::npos) << st.line << ": " << answer;
        EXPECT_NE(answer.find(st.answer), std::string::npos) << st.line << ": " << answer;
        const Rows now = txtest::read_rows(sock_);
        for (int row = 0; row < 2; ++row) {
            const std::string& want = st.screen[static_cast<std::size_t>(row)];
            EXPECT_EQ(now[static_cast<std::size_t>(row)].substr(0, want.size()), want)
                << st.line << ", row " << row;
        }
    }
}
