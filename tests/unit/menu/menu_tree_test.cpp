// The front panel after start-up, driven by button presses: the home screen
// and its fields, home and menu states, the top menu, and the video, tally and
// intercom menus storing their settings and telling the codec process, with
// the profile and bit-rate refusals.
#include "panel_fixture.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <thread>
#include <utility>
#include <vector>

#include "base/main_state.h"
#include "codec/msg_queue.h"
#include "codec/msg_server.h"
#include "core/supervision.h"
#include "hw/led_driver.h"
#include "hw/led_monitor.h"
#include "link/peer_commands.h"
#include "link/peer_state.h"
#include "menu/lcdmenu_display.h"
#include "menu/lcdmenu_intercom.h"
#include "menu/lcdmenu_network.h"
#include "menu/lcdmenu_status.h"
#include "menu/lcdmenu_system.h"
#include "menu/lcdmenu_tally.h"
#include "menu/lcdmenu_top.h"
#include "menu/lcdmenu_video.h"
#include "menu/lcdmenu_wireless.h"
#include "params/ctrl_sys_param.h"
#include "platform/sim/devices/board_model.h"
#include "support/codec_bit_rates.h"
#include "support/peer_wire.h"

using txtest::kDown;
using txtest::kExit;
using txtest::kLeft;
using txtest::kRight;
using txtest::kSelect;
using txtest::kUp;
using txtest::lcd_row;
using txtest::lcd_screen;
using txtest::read_file;
using Screen = std::array<std::string, 2>;
// A codec command as queued: its code and the first payload byte.
using Cmd = std::pair<std::uint32_t, int>;

namespace {

const Screen kHomeAtStart = {"NO_VIDEO_IN WAIT", "       0M    0dB"};
const Screen kTopAtStart = {"#Wireless setup ", " Network setup v"};

// The records as the program starts: every list at its first entry, every
// picker at its initial choice.
void reset_records() {
    for (const LcdMenu* m : {&m_menuTop, &m_menuVideo, &m_menuTally, &m_menuIntercom}) {
        m->state->sel = 0;
        m->state->cursorRow = 0;
    }
    m_menuVideoProfile.state->sel = 2;
    m_menuVideoBit.state->sel = 5;
    m_menuEmbeddedAudio.state->sel = 0;
    m_menuTallyMode.state->sel = 0;
    m_menuIntercomStatus.state->sel = 1;
    m_menuMicLevel.state->sel = 10;
    m_menuPhoneLevel.state->sel = 10;
}

class MenuTree : public txtest::PanelTest {
protected:
    MenuTree() = default;
    explicit MenuTree(bool virtual_clock) : PanelTest(virtual_clock) {}

    void SetUp() override {
        PanelTest::SetUp();
        ASSERT_EQ(iSysParamInit(), 0);
        txtest::write_file(box_.path("root/var/msgqueue"), "");
        ASSERT_EQ(iServerMsgQidInit(), 0);
        ClientSocket_connected.store(kPeerNone);
        gVideoEncResolution.store(0);
        m_videoBit.store(5);
        m_menu_display_info.store(0);
        reset_records();
        console_.take();
        // Start-up's order: the menus draw, then the effects table is reset.
        LcdManager_initialize();
        DisplayManager_init();
        start_console_ = console_.take();
    }
    void TearDown() override {
        ::msgctl(iServerMsgId.load(), IPC_RMID, nullptr);
        iServerMsgId.store(-1);
        PanelTest::TearDown();
    }

    // Every command queued for the codec process since the last call.
    std::vector<Cmd> sent() { return txtest::codec_commands(); }

    // The mixer commands the unit ran (the saves' "sync" left out).
    std::string mixer_log() const {
        const std::string log = read_file(box_.path("shell.log"));
        std::string out;
        for (std::size_t pos = 0, nl; pos < log.size(); pos = nl + 1) {
            nl = log.find('\n', pos);
            if (nl == std::string::npos)
                nl = log.size();
            if (log.compare(pos, 13, "amixer-volume") == 0)
                out += log.substr(pos, nl - pos) + "\n";
        }
        return out;
    }

    // From the home screen into a second-level list: the top menu's entry
    // (2 Video, 3 Tally, 4 Intercom), then the list's entry.
    static void to_child(int top_entry, int entry) {
        press(kSelect); // opens the top menu
        press(kDown, top_entry);
        press(kSelect);
        press(kDown, entry);
        press(kSelect);
    }

    std::string start_console_;
};

} // namespace

TEST_F(MenuTree, RightAfterStartUpTheHomeScreenShowsNoInputAndNoPeer) {
    EXPECT_EQ(lcd_screen(), kHomeAtStart);
    EXPECT_EQ(m_menu_open.load(), 0);
    EXPECT_EQ(m_videoFomat.load(), 255);
    EXPECT_EQ(start_console_, "Enter Menu Top\nLcd Manager Initialize\n");
    EXPECT_FALSE(sim::board_lcd().cursor_on());
    // Exit on the home screen changes nothing.
    press(kExit);
    EXPECT_EQ(lcd_screen(), kHomeAtStart);
    EXPECT_EQ(m_menu_open.load(), 0);
}

TEST_F(MenuTree, AnyKeyButExitOpensTheTopMenuWithoutBeingCarriedOut) {
    for (int key : {kUp, kDown, kLeft, kRight, kSelect}) {
        press(key);
        EXPECT_EQ(lcd_screen(), kTopAtStart) << "key " << key;
        EXPECT_EQ(m_menu_open.load(), 1);
        press(kExit);
        EXPECT_EQ(lcd_screen(), kHomeAtStart) << "key " << key;
        EXPECT_EQ(m_menu_open.load(), 0);
    }
    press(kDown);
    press(kDown); // now it moves
    EXPECT_EQ(lcd_screen(), (Screen{" Wireless setup ", "#Network setup v"}));
}

TEST_F(MenuTree, TopMenuListsItsSevenEntriesWithArrowsAtBothEnds) {
    press(kDown);
    const Screen walk[] = {
        {" Wireless setup ", "#Network setup v"}, {" Network setup ^", "#Video         v"},
        {" Video         ^", "#Tally         v"}, {" Tally         ^", "#Intercom      v"},
        {" Intercom      ^", "#Status        v"}, {" Status        ^", "#System         "},
    };
    for (const Screen& s : walk) {
        press(kDown);
        EXPECT_EQ(lcd_screen(), s);
    }
    press(kDown); // the seventh press changes nothing
    EXPECT_EQ(lcd_screen(), walk[5]);
    press(kUp);
    EXPECT_EQ(lcd_screen(), (Screen{"#Status        ^", " System         "}));
}

TEST_F(MenuTree, EveryEntryOfTheTopMenuOpensItsBranchAndExitComesBack) {
    const LcdMenu* branches[] = {&m_menuWireless, &m_menuEthernet, &m_menuVideo, &m_menuTally,
                                 &m_menuIntercom, &m_menuStatus,   &m_menuSystem};
    press(kSelect);
    for (int entry = 0; entry < 7; ++entry) {
        SCOPED_TRACE(entry);
        press(kSelect);
        EXPECT_EQ(LcdManager_currentMenu(), branches[entry]);
        EXPECT_EQ(lcd_row(0)[0], '#');
        press(kExit);
        EXPECT_EQ(LcdManager_currentMenu(), &m_menuTop);
        EXPECT_EQ(m_menuTop.state->sel, entry);
        press(kDown);
    }
}

TEST_F(MenuTree, LeavingTheTopMenuAndComingBackReopensItAtTheLastEntry) {
    press(kSelect);
    press(kDown, 3);
    press(kExit);
    EXPECT_EQ(lcd_screen(), kHomeAtStart);
    press(kLeft);
    EXPECT_EQ(lcd_screen(), (Screen{" Video         ^", "#Tally         v"}));
    // Into the Video list and back: the top menu keeps its entry too.
    press(kUp);
    press(kSelect);
    EXPECT_EQ(lcd_screen(), (Screen{"#H.264 profile  ", " Video bit ratev"}));
    press(kExit);
    EXPECT_EQ(lcd_screen(), (Screen{"#Video         ^", " Tally         v"}));
}

TEST_F(MenuTree, VideoBitRateConfirmedIsStoredSentAndShownOnTheHomeScreen) {
    to_child(2, 1);
    EXPECT_EQ(lcd_screen(), (Screen{" Video bit rate ", "<     AUTO      "}));
    press(kLeft, 3);
    EXPECT_EQ(lcd_row(1), "<   10 Mbps    >");
    EXPECT_TRUE(sent().empty());
    press(kSelect);
    EXPECT_EQ(lcd_screen(), (Screen{" H.264 profile  ", "#Video bit ratev"}));
    unsigned short stored = 0;
    ASSERT_EQ(iGetVideoBitRate(&stored), 0);
    EXPECT_EQ(stored, 2);
    EXPECT_EQ(sent(), (std::vector<Cmd>{{CODEC_CMD_SET_ENCODE_BITRATE, 2}}));
    EXPECT_EQ(m_videoBit.load(), 2);

    // With a peer and an input the home screen shows the new rate.
    ClientSocket_connected.store(kPeerConnected);
    m_videoFomat.store(12);
    m_linkSpeed.store(54);
    press(kExit);
    press(kExit);
    EXPECT_EQ(lcd_screen(), (Screen{"1080i/50     54M", "      10M    0dB"}));
    ClientSocket_connected.store(kPeerNone);
}

TEST_F(MenuTree, CancelledPickersLeaveTheSettingAndTheirChoiceAsTheyWere) {
    ASSERT_EQ(iSetVideoH264Profile(1), 0);
    to_child(2, 0);
    EXPECT_EQ(lcd_screen(), (Screen{" H.264 profile  ", "<     Main     >"}));
    press(kRight);
    EXPECT_EQ(lcd_row(1), "<     High      ");
    press(kExit);
    EXPECT_EQ(lcd_screen(), (Screen{"#H.264 profile  ", " Video bit ratev"}));
    unsigned short stored = 9;
    ASSERT_EQ(iGetVideoH264Profile(&stored), 0);
    EXPECT_EQ(stored, 1);
    EXPECT_EQ(m_menuVideoProfile.state->sel, 1);
    EXPECT_TRUE(sent().empty());
}

TEST_F(MenuTree, EachPickerStoresItsChoiceAndAppliesIt) {
    struct Case {
        const char* name;
        int top_entry, entry;
        std::vector<int> keys;
        int (*get)(unsigned short*);
        unsigned short stored;
        std::vector<Cmd> commands;
    } cases[] = {
        {"profile", 2, 0, {kLeft}, iGetVideoH264Profile, 1, {{CODEC_CMD_SET_ENCODE_PROFILE, 1}}},
        {"baseline before any encoding",
         2,
         0,
         {kLeft, kLeft},
         iGetVideoH264Profile,
         0,
         {{CODEC_CMD_SET_ENCODE_PROFILE, 0}}},
        {"25 Mbps before any encoding",
         2,
         1,
         {kLeft},
         iGetVideoBitRate,
         4,
         {{CODEC_CMD_SET_ENCODE_BITRATE, 4}}},
        {"embedded audio",
         2,
         2,
         {kRight},
         iGetVideoEmbeddedAudio,
         1,
         {{CODEC_CMD_SET_SDI_AUDIO, 1}}},
        {"tally mode", 3, 0, {kRight}, iGetTallyMode, 1, {}},
        {"phone level", 4, 2, {kLeft, kLeft}, iGetIntercomPhoneLevel, 6, {}},
    };
    for (const Case& c : cases) {
        to_child(c.top_entry, c.entry);
        for (int k : c.keys)
            press(k);
        press(kSelect);
        unsigned short v = 99;
        ASSERT_EQ(c.get(&v), 0) << c.name;
        EXPECT_EQ(v, c.stored) << c.name;
        EXPECT_EQ(sent(), c.commands) << c.name;
        // Back on the list the child came from.
        EXPECT_EQ(lcd_row(c.entry == 0 ? 0 : 1)[0], '#') << c.name;
        EXPECT_EQ(LcdManager_currentChildMenu(), nullptr) << c.name;
        press(kExit, 2);
        reset_records();
    }
}

// The lamp follows a new tally mode at once: in "Remote" the last value the
// peer sent (sent while the lamp showed the link, so never shown yet), off when
// it sent none; in "Link status" LED1 as the link monitor left it.
TEST_F(MenuTree, TallyLampFollowsAChangedModeAtOnce) {
    LedDriver_initialize();
    constexpr int kNone = -1;
    struct Case {
        const char* name;
        unsigned from;  // stored mode before: 0 Remote, 1 Link status
        int peer_value; // tally frame the peer sent before the change (1 is off)
        int led_state;  // the link monitor's state: 4 peer connected, 3 off
        int lamp_before;
        int lamp_after;
    } cases[] = {
        {"to Remote, no tally yet: the link's light goes out", 1, kNone, 4, 1, 0},
        {"to Remote, the peer asked for off", 1, 1, 4, 1, 0},
        {"to Remote, the peer asked for on air", 1, 0, 3, 0, 1},
        {"to Remote, any value but 1 is on air", 1, 7, 3, 0, 1},
        {"to Link status, LED1 lit", 0, 1, 4, 0, 1},
        {"to Link status, LED1 dark", 0, 0, 3, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        iPeerTallyValue.store(kNone);
        Tally_Clear();
        ASSERT_EQ(iSetTallyMode(c.from), 0);
        if (c.peer_value != kNone)
            vNetServerMsgExecute(
                txtest::peer_frame(PEER_CMD_TALLY, static_cast<std::uint8_t>(c.peer_value)));
        monitor_update_led(c.led_state, static_cast<int>(c.from));
        ASSERT_EQ(Tally_Read(), c.lamp_before);

        to_child(3, 0);
        press(c.from == 0 ? kRight : kLeft);
        press(kSelect);
        unsigned short mode = 9;
        ASSERT_EQ(iGetTallyMode(&mode), 0);
        ASSERT_EQ(mode, c.from == 0 ? 1 : 0);
        // No supervision pass and no tally frame in between.
        EXPECT_EQ(Tally_Read(), c.lamp_after);
        press(kExit, 2);
        reset_records();
    }
    iPeerTallyValue.store(kNone);
}

TEST_F(MenuTree, RefusedChoicesOfTheVirtualClockStoreAndSendNothing) {
    struct Case {
        std::uint32_t encoder;
        int entry;
        std::vector<int> keys;
        const char* console;
    } cases[] = {
        {22, 0, {kLeft, kLeft}, "\n\n ####1080PSF isn't support baseline,don't changed####\n"},
        {27, 0, {kLeft, kLeft}, "\n\n ####1080PSF isn't support baseline,don't changed####\n"},
        {21, 0, {kLeft, kLeft}, "\n\n ####1080i isn't support baseline,don't changed####\n"},
        {2, 0, {kLeft, kLeft}, "\n\n ####SD  isn't support baseline,don't changed####\n"},
        {3, 1, {kLeft}, "\n\n ####sd video  isn't support 20M/25M,don't changed####\n"},
        {2, 1, {kLeft, kLeft}, "\n\n ####sd video  isn't support 20M/25M,don't changed####\n"},
    };
    for (const Case& c : cases) {
        gVideoEncResolution.store(c.encoder);
        to_child(2, c.entry);
        for (int k : c.keys)
            press(k);
        console_.take();
        const std::uint64_t before = platform::clock_us();
        press(kSelect);
        EXPECT_GE(platform::clock_us() - before, 2000000u) << c.encoder;
        const std::string out = console_.take();
        EXPECT_EQ(out.find(c.console), 0u) << out;
        unsigned short profile = 9, bitrate = 9;
        ASSERT_EQ(iGetVideoH264Profile(&profile), 0);
        ASSERT_EQ(iGetVideoBitRate(&bitrate), 0);
        EXPECT_EQ(profile, 2) << c.encoder;
        EXPECT_EQ(bitrate, 5) << c.encoder;
        EXPECT_TRUE(sent().empty()) << c.encoder;
        // The picker was reloaded from the stored setting; the Video list shows.
        EXPECT_EQ(m_menuVideoProfile.state->sel, 2);
        EXPECT_EQ(m_menuVideoBit.state->sel, 5);
        EXPECT_EQ(lcd_row(c.entry)[0], '#') << c.encoder;
        EXPECT_EQ(m_videoBit.load(), 5);
        press(kExit, 2);
        reset_records();
    }
    // Other rates stay allowed on SD input, and Main or High with any input.
    gVideoEncResolution.store(3);
    to_child(2, 1);
    press(kLeft, 3); // 10 Mbps
    press(kSelect);
    EXPECT_EQ(sent(), (std::vector<Cmd>{{CODEC_CMD_SET_ENCODE_BITRATE, 2}}));
    press(kUp);
    press(kSelect);
    press(kLeft);
    press(kSelect);
    EXPECT_EQ(sent(), (std::vector<Cmd>{{CODEC_CMD_SET_ENCODE_PROFILE, 1}}));
}

// A level picker plays each level it moves to (a press that cannot move plays
// the level again); once it closes, the device plays the stored level: the old
// one after a cancel, the confirmed one after a confirmation. No codec command.
TEST_F(MenuTree, LevelPickersPreviewAndLeaveTheDeviceAtTheStoredLevel) {
    struct Picker {
        const char* name;
        int entry; // in the intercom list
        const char* control;
        int (*percent)(unsigned short);
        int (*get)(unsigned short*);
        int (*set)(unsigned int);
        void (*play)(unsigned short);
    } pickers[] = {
        {"mic", 1, "PGA Capture Volume", iMicLevelPercent, iGetIntercomMicLevel,
         iSetIntercomMicLevel, vSetDevMicLevel},
        {"phone", 2, "PCM Playback Volume", iPhoneLevelPercent, iGetIntercomPhoneLevel,
         iSetIntercomPhoneLevel, vSetDevPhoneLevel},
    };
    struct Case {
        const char* name;
        unsigned short stored;
        std::vector<int> moves;
        int close; // kExit or kSelect
        std::vector<int> played;
        unsigned short stored_after;
    } cases[] = {
        {"moved, cancelled", 5, {kRight}, kExit, {6, 5}, 5},
        {"moved twice, cancelled", 5, {kRight, kRight}, kExit, {6, 7, 5}, 5},
        {"moved and back, cancelled", 5, {kRight, kLeft}, kExit, {6, 5}, 5},
        {"not moved, cancelled", 5, {}, kExit, {}, 5},
        {"moved, confirmed", 5, {kLeft}, kSelect, {4}, 4},
        {"not moved, confirmed", 5, {}, kSelect, {}, 5},
        {"at the top, pressed on, cancelled", 10, {kRight}, kExit, {10}, 10},
        {"at the bottom, moved up, cancelled", 0, {kRight}, kExit, {1, 0}, 0},
    };
    for (const Picker& p : pickers) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(p.name) + ": " + c.name);
            ASSERT_EQ(p.set(c.stored), 0);
            p.play(c.stored); // as start-up leaves the device
            const std::string before = mixer_log();
            to_child(4, p.entry);
            for (int key : c.moves)
                press(key);
            press(c.close);
            std::string want;
            for (int level : c.played) {
                const std::string pc =
                    std::to_string(p.percent(static_cast<unsigned short>(level)));
                want += "amixer-volume name='" + std::string(p.control) + "' " + pc + "%," + pc +
                        "%&\n";
            }
            EXPECT_EQ(mixer_log().substr(before.size()), want);
            unsigned short stored = 99;
            ASSERT_EQ(p.get(&stored), 0);
            EXPECT_EQ(stored, c.stored_after);
            EXPECT_EQ(LcdManager_currentMenu(), &m_menuIntercom);
            EXPECT_EQ(lcd_row(1)[0], '#'); // the list, on the picker's entry
            EXPECT_TRUE(sent().empty());
            press(kExit, 2);
            reset_records();
        }
    }
}

TEST_F(MenuTree, IntercomEntryNamesTheStoredStateAndFollowsAConfirmedChange) {
    ASSERT_EQ(iSetIntercomEnableFlag(0), 0);
    press(kSelect);
    press(kDown, 4);
    press(kSelect);
    EXPECT_EQ(console_.take().find("Enter Intercom Menu\n"), 0u);
    EXPECT_EQ(lcd_screen(), (Screen{"#Intercom:ON    ", " Mic level     v"}));
    press(kSelect);
    EXPECT_EQ(lcd_screen(), (Screen{"    Intercom    ", "     ON/OFF     "}));
    press(kRight);
    press(kSelect);
    unsigned short flag = 0;
    ASSERT_EQ(iGetIntercomEnableFlag(&flag), 0);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(sent(), (std::vector<Cmd>{{CODEC_CMD_SET_INTERCOM_STATUS, 1}}));
    EXPECT_EQ(lcd_row(0), "#Intercom:OFF   ");
}

TEST_F(MenuTree, HomeScreenFields) {
    struct Case {
        const char* name;
        int format, link;
        std::uint16_t speed;
        int bars, bit;
        float snr;
        Screen shown;
    } cases[] = {
        {"link 54", 24, kPeerConnected, 54, 0, 0, 25.0f, {"1080p/25     54M", "       3M   25dB"}},
        {"link 300", 9, kPeerConnected, 300, 0, 5, 7.0f, {"720p/60     300M", "      AUTO   7dB"}},
        {"link 0", 10, kPeerConnected, 0, 0, 1, 9.5f, {"720p/50       0M", "       5M  9.5dB"}},
        {"link 1000",
         10,
         kPeerConnected,
         1000,
         0,
         3,
         100.0f,
         {"720p/50         ", "      20M       "}},
        {"snr below 0",
         28,
         kPeerConnected,
         999,
         0,
         4,
         -1.0f,
         {"3G-B1080p60 999M", "      25M       "}},
        {"unknown format",
         5,
         kPeerHeard,
         54,
         0,
         2,
         12.5f,
         {"NOT_SUPPORT WAIT", "       0M 12.5dB"}},
        {"no input", 255, kPeerConnected, 54, 0, 2, 0.0f, {"NO_VIDEO_IN  54M", "       0M    0dB"}},
        {"refused SD rate",
         64,
         kPeerConnected,
         54,
         0,
         3,
         0.0f,
         {"ERROR        54M", "      20M    0dB"}},
        {"refused profile",
         65,
         kPeerNone,
         54,
         0,
         3,
         0.0f,
         {"PROFILE_ERR WAIT", "       0M    0dB"}},
    };
    for (const Case& c : cases) {
        m_videoFomat.store(c.format);
        ClientSocket_connected.store(c.link);
        m_linkSpeed.store(c.speed);
        m_sinal.store(c.bars);
        m_videoBit.store(c.bit);
        m_snr.store(c.snr);
        console_.take();
        ASSERT_EQ(MenuDisplay_redrawIfHome(), 0);
        EXPECT_EQ(lcd_screen(), c.shown) << c.name;
        EXPECT_EQ(console_.take(),
                  c.speed >= 1000 && c.link == kPeerConnected ? "Invalid link speed\n" : "")
            << c.name;
    }
    ClientSocket_connected.store(kPeerNone);
}

TEST_F(MenuTree, SignalBarsAreTheBarIconsOfIncreasingHeight) {
    for (int bars = 0; bars <= 6; ++bars) {
        m_sinal.store(bars);
        ASSERT_EQ(MenuDisplay_redrawIfHome(), 0);
        std::string want;
        for (int i = 0; i < 6; ++i)
            want += bars <= 5 && i < bars ? static_cast<char>(3 + i) : ' ';
        EXPECT_EQ(txtest::lcd_codes(1, 0, 6), want) << bars;
    }
}

TEST_F(MenuTree, TheHomeScreenIsNeverRedrawnOverAnOpenMenu) {
    press(kSelect);
    m_videoFomat.store(12);
    EXPECT_EQ(MenuDisplay_redrawIfHome(), -1);
    EXPECT_EQ(MenuDisplay_refreshIfIdle(), -1);
    EXPECT_EQ(lcd_screen(), kTopAtStart);
    press(kExit);
    EXPECT_EQ(lcd_row(0), "1080i/50    WAIT");
    // While the supervision loop draws its own, the status refresh stays off.
    m_menu_display_info.store(1);
    m_videoFomat.store(10);
    EXPECT_EQ(MenuDisplay_refreshIfIdle(), -1);
    EXPECT_EQ(lcd_row(0), "1080i/50    WAIT");
    m_menu_display_info.store(0);
    EXPECT_EQ(MenuDisplay_refreshIfIdle(), 0);
    EXPECT_EQ(lcd_row(0), "720p/50     WAIT");
}

TEST_F(MenuTree, AStatusRefreshRacingAMenuOpeningNeverDrawsOverIt) {
    // The wireless-status thread's refresh starts while the main thread is in
    // the middle of its work with the UI lock held, and a key then opens the
    // menu. The refresh must look at the menu flag only once it has the lock:
    // had it looked before, it would now draw the home screen over the menu.
    m_videoFomat.store(12);
    LcdDriver_lock();
    std::atomic<int> result{1};
    std::thread status([&] { result.store(MenuDisplay_refreshIfIdle()); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    press(kSelect);
    LcdDriver_unlock();
    status.join();
    EXPECT_EQ(result.load(), -1);
    DisplayManager_pass();
    EXPECT_EQ(lcd_screen(), kTopAtStart);
    EXPECT_EQ(m_menu_open.load(), 1);
}

TEST_F(MenuTree, BaselineNoticeNamesTheKindOfInputForTwoSeconds) {
    struct Case {
        int code;
        const char* row0;
    } cases[] = {{22, "1080PSF does not"}, {27, "1080PSF does not"}, {12, " 1080i does not "},
                 {21, " 1080i does not "}, {2, "  SD does not   "},  {3, "  SD does not   "},
                 {10, "                "}};
    press(kSelect); // shown whatever is on the LCD, a menu too
    for (const Case& c : cases) {
        const std::uint64_t before = platform::clock_us();
        MenuDisplay_string(c.code);
        EXPECT_GE(platform::clock_us() - before, 2000000u);
        effect_steps(2); // no effect of the menu below writes over it
        EXPECT_EQ(lcd_screen(), (Screen{c.row0, "support baseline"})) << c.code;
    }
    press(kDown); // the next key redraws the menu
    EXPECT_EQ(lcd_screen(), (Screen{" Wireless setup ", "#Network setup v"}));
}

// The refusal notices in real time: shown for 2 s, then the Video list.
class MenuTreeRealTime : public MenuTree {
protected:
    MenuTreeRealTime() : MenuTree(false) {}
};

TEST_F(MenuTreeRealTime, RefusalNoticesStayTwoSecondsThenTheVideoListFollows) {
    struct Case {
        std::uint32_t encoder;
        int entry;
        std::vector<int> keys;
        Screen notice;
    } cases[] = {
        {12, 0, {kLeft, kLeft}, {" 1080i does not ", "support baseline"}},
        {3, 1, {kLeft, kLeft}, {"sd video can not", "support 20M/25M "}},
    };
    for (const Case& c : cases) {
        gVideoEncResolution.store(c.encoder);
        to_child(2, c.entry);
        for (int k : c.keys)
            press(k);
        // Watches the LCD while the main thread is inside the notice.
        std::vector<std::pair<Screen, std::chrono::steady_clock::time_point>> seen;
        std::atomic<bool> done{false};
        std::thread watch([&] {
            for (int i = 0; i < 1000 && !done.load(); ++i) {
                Screen s = lcd_screen();
                if (seen.empty() || seen.back().first != s)
                    seen.emplace_back(s, std::chrono::steady_clock::now());
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        press(kSelect);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        done.store(true);
        watch.join();
        std::size_t at = seen.size();
        for (std::size_t i = 0; i < seen.size(); ++i)
            if (seen[i].first == c.notice)
                at = i;
        ASSERT_LT(at + 1, seen.size()) << c.encoder;
        const auto shown_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  seen[at + 1].second - seen[at].second)
                                  .count();
        EXPECT_GE(shown_ms, 1950) << c.encoder;
        EXPECT_LE(shown_ms, 3000) << c.encoder;
        EXPECT_EQ(lcd_row(c.entry)[0], '#') << c.encoder;
        EXPECT_TRUE(sent().empty());
        press(kExit, 2);
        reset_records();
    }
}
