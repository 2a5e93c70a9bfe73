// The control API's socket in process: settings set through the menus' own
// pages (the same store, codec commands and refusals as the buttons), a page
// open on the panel, and clients that misbehave (too many, a line too long,
// garbage, one that stops reading, one that leaves mid-request). The test
// thread plays the supervision loop: it serves the request queue.
#include "unit/menu/panel_fixture.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <string>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "base/journal.h"
#include "base/web_code.h"
#include "codec/msg_queue.h"
#include "codec/msg_server.h"

#include "core/api_server.h"
#include "hw/led_driver.h"
#include "link/peer_state.h"
#include "link/wifi_status.h"
#include "menu/lcdmenu_intercom.h"
#include "menu/lcdmenu_system.h"
#include "menu/lcdmenu_tally.h"
#include "menu/lcdmenu_top.h"
#include "menu/lcdmenu_video.h"
#include "params/ctrl_sys_param.h"
#include "platform/fd.h"
#include "platform/sim/sim_clock.h"
#include "support/codec_bit_rates.h"
#include "support/journal_probe.h"
#include "support/unix_client.h"
#include "unit/core/api_client.h"

using txtest::kDown;
using txtest::kExit;
using txtest::kLeft;
using txtest::kSelect;
using txtest::read_file;
using Cmd = std::pair<std::uint32_t, int>;

namespace {

// Menu records are globals that outlive a test, so each SetUp puts the top-level menus on their
// first entry and the setting pages on fixed choices. The bit-rate page's 5 is the AUTO choice
// that later press sequences start from.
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

// Local shorthands for the shared client helpers; each waits while serving the request queue, as
// the supervision loop would.
platform::Fd connect_to(const std::string& path) {
    return txtest::unix_connect(path);
}

std::string read_line(int fd, int ms = 3000) {
    return txtest::api_read_line(fd, ms);
}
std::string ask(int fd, const std::string& request) {
    return txtest::api_ask(fd, request);
}
using txtest::has;
std::string req(const std::string& verb, const std::vector<std::string>& args = {}) {
    return txtest::api_req(verb, args);
}

// The panel fixture plus the parameter store, the codec message queue and an API socket at a path
// inside the test's own box.
class ApiServer : public txtest::PanelTest {
protected:
    void SetUp() override {
        PanelTest::SetUp();
        ASSERT_EQ(iSysParamInit(), 0);
        txtest::write_file(box_.path("root/var/msgqueue"), "");
        ASSERT_EQ(iServerMsgQidInit(), 0);
        // Peer, encoder format, shown bit rate and display info are reset before the managers
        // start, so every test begins on the same home screen.
        ClientSocket_connected.store(kPeerNone);
        gVideoEncResolution.store(0);
        m_videoBit.store(5);
        m_menu_display_info.store(0);
        reset_records();
        LcdManager_initialize();
        DisplayManager_init();
        path_ = box_.path("api.sock");
        // The server starts last. The codec commands queued during setup are then thrown away, so
        // each test's sent() sees only its own.
        ASSERT_EQ(iApiServerStartAt(path_.c_str()), 0);
        (void)sent();
    }
    void TearDown() override {
        // The server is stopped before its queue goes. IPC_RMID removes the System V queue so it
        // does not outlive the test, and the id is marked unused.
        vApiServerStop();
        ::msgctl(iServerMsgId.load(), IPC_RMID, nullptr);
        iServerMsgId.store(-1);
        PanelTest::TearDown();
    }

    // Each call collects the codec commands queued since the previous call; that is why results
    // are discarded with (void)sent() to start a fresh count.
    std::vector<Cmd> sent() { return txtest::codec_commands(); }

    std::string path_;
};

// S_ISSOCK makes sure the path is the live socket and not a leftover file. 0660 means read and
// write for owner and group, and nothing for others.
TEST_F(ApiServer, TheSocketIsForItsOwnerAndGroupOnly) {
    struct stat st {};
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0660u);
}

// One set request and what must follow. A null stored means no get is sent afterwards, as for an
// unknown setting.
struct SetCase {
    const char* name;
    const char* value;
    std::uint32_t enc_format; // the format the encoder runs with
    const char* answer;       // part of the answer
    const char* stored;       // what get answers afterwards
};

// The cases run in order on one connection and share the stored values. A refused value keeps the
// previous one: "7" after "AUTO" leaves "auto". Encoder formats 2, 12, 23 and 3 make the refusals:
// format 2 refuses 20 but takes 10, and 12, 23 and 3 refuse baseline with their own texts. Values
// are normalised: "AUTO" is answered "auto" and "DFS" is stored "dfs".
TEST_F(ApiServer, SetTakesWhatTheMenuTakesAndRefusesWhatItRefuses) {
    const SetCase cases[] = {
        {"bitrate", "10", 0, R"("ok":true,"name":"bitrate","value":"10")", "10"},
        {"bitrate", "AUTO", 0, R"("value":"auto")", "auto"},
        {"bitrate", "7", 0, R"("code":"bad_value")", "auto"},
        {"bitrate", "", 0, R"("code":"bad_value")", "auto"},
        {"bitrate", "20", 2, R"("error":"sd video can not support 20M/25M","code":"refused")",
         "auto"},
        {"bitrate", "10", 2, R"("ok":true)", "10"},
        {"profile", "baseline", 12, R"("error":"1080i does not support baseline")", "high"},
        {"profile", "baseline", 23, R"("error":"1080PSF does not support baseline")", "high"},
        {"profile", "baseline", 3, R"("error":"SD does not support baseline")", "high"},
        {"profile", "main", 12, R"("ok":true)", "main"},
        {"profile", "baseline", 16, R"("ok":true)", "baseline"},
        {"audio", "off", 0, R"("ok":true)", "off"},
        {"tally", "link-status", 0, R"("ok":true)", "link-status"},
        {"tally", "link status", 0, R"("code":"bad_value")", "link-status"},
        {"intercom", "on", 0, R"("ok":true)", "on"},
        {"mic-level", "6", 0, R"("ok":true)", "6"},
        {"mic-level", "11", 0, R"("code":"bad_value")", "6"},
        {"phone-level", "0", 0, R"("ok":true)", "0"},
        {"channel-freq", "5230", 0, R"("ok":true,"name":"channel-freq","value":"5230")", "5230"},
        {"channel-freq", "5200", 0, R"("code":"bad_value")", "5230"},
        {"channel-freq", "DFS", 0, R"("ok":true)", "dfs"},
        {"wds", "on", 0, R"("ok":true)", "on"},
        {"wds", "off", 0, R"("ok":true)", "off"},
        {"nosuch", "1", 0, R"("code":"unknown_setting")", nullptr},
    };
    platform::Fd c = connect_to(path_);
    ASSERT_TRUE(c.valid());
    for (const SetCase& k : cases) {
        SCOPED_TRACE(std::string(k.name) + " " + k.value);
        // The encoder format is set before each request because the menu's refusal checks read it
        // at the moment of the set.
        gVideoEncResolution.store(k.enc_format);
        const std::string a = ask(c.get(), req("set", {k.name, k.value}));
        EXPECT_TRUE(has(a, k.answer)) << a;
        if (k.stored != nullptr) {
            const std::string g = ask(c.get(), req("get", {k.name}));
            EXPECT_TRUE(has(g, std::string("\"value\":\"") + k.stored + "\"")) << g;
        }
        // A refused or malformed value sends nothing to the codec process.
        if (!has(a, "\"ok\":true")) {
            // Accepted cases have their commands discarded, so they are not counted against the
            // next case's empty check.
            EXPECT_TRUE(sent().empty());
        } else {
            (void)sent();
        }
    }
    // Nothing of this showed on the panel: the home screen is still there.
    EXPECT_EQ(m_menu_open.load(), 0);
}

// The API's set to 10 is recorded: its commands, the settings file and the shown rate. It is then
// undone with auto, and the same change is made by buttons; everything must match.
TEST_F(ApiServer, ASetLeavesTheSameFileAndCodecCommandsAsTheButtons) {
    platform::Fd c = connect_to(path_);
    ASSERT_TRUE(c.valid());
    ASSERT_TRUE(has(ask(c.get(), req("set", {"bitrate", "10"})), "\"ok\":true"));
    // Captured before the auto set, whose own commands are then discarded.
    const std::vector<Cmd> by_api = sent();
    const std::string file_api = read_file(box_.path("sysconfig"));
    const int shown_api = m_videoBit.load();
    ASSERT_TRUE(has(ask(c.get(), req("set", {"bitrate", "auto"})), "\"ok\":true"));
    (void)sent();

    // Video (top entry 2), bit rate (entry 1), from AUTO three to the left.
    press(kSelect);
    // Select opens the menu and Down 2 reaches Video. Select, then Down 1 reaches bit rate. Select
    // opens the page, Left 3 from AUTO lands on 10, and Select confirms it.
    press(kDown, 2);
    press(kSelect);
    press(kDown, 1);
    press(kSelect);
    press(kLeft, 3);
    press(kSelect);
    EXPECT_EQ(sent(), by_api);
    // The stored code 2 is the same one the user's 10 Mbps gives in the busy test below.
    EXPECT_EQ(by_api, (std::vector<Cmd>{{CODEC_CMD_SET_ENCODE_BITRATE, 2}}));
    // The same record; only the header's save count (bytes 4..7) moved on.
    const std::string file_btn = read_file(box_.path("sysconfig"));
    // Sizes are checked first so the tails compare records of equal length. The size must exceed
    // 8, or substr(8) would throw out_of_range.
    ASSERT_EQ(file_btn.size(), file_api.size());
    ASSERT_GT(file_api.size(), 8u);
    EXPECT_EQ(file_btn.substr(8), file_api.substr(8));
    EXPECT_EQ(m_videoBit.load(), shown_api);
}

// The open page alone makes its setting busy, even before the user confirms anything. After the
// page is left, the same request is taken.
TEST_F(ApiServer, ASetWaitsForNoUserButIsRefusedWhileItsPageIsOpen) {
    platform::Fd c = connect_to(path_);
    ASSERT_TRUE(c.valid());
    // The user has the bit-rate page open and moved to 10 Mbps.
    press(kSelect);
    press(kDown, 2);
    press(kSelect);
    press(kDown, 1);
    press(kSelect);
    press(kLeft, 3);
    EXPECT_TRUE(has(ask(c.get(), req("set", {"bitrate", "3"})), R"("code":"busy")"));
    // Another page's setting goes through and leaves the user's choice alone.
    EXPECT_TRUE(has(ask(c.get(), req("set", {"tally", "link-status"})), "\"ok\":true"));
    // Select confirms the page's choice. The stored 2 shows the refused API set did not overwrite
    // it.
    press(kSelect);
    unsigned short stored = 0;
    ASSERT_EQ(iGetVideoBitRate(&stored), 0);
    EXPECT_EQ(stored, 2); // the user's 10 Mbps
    // Leaving the page lifts the busy rule for the bit rate.
    press(kExit);
    press(kExit);
    EXPECT_TRUE(has(ask(c.get(), req("set", {"bitrate", "3"})), "\"ok\":true"));
}

// A user holds a button on the bit-rate page (the choice steps every 300 ms)
// while a client sets the same setting and another of the same menu: the
// first is refused as busy, the second goes through, and the user's choice,
// confirmed after the release, is what is stored: neither change is lost.
TEST_F(ApiServer, ASetWhileAUserHoldsAButtonInTheSameMenuLosesNeitherChange) {
    // The hold runs 20 polls of 50 ms, so 1 s. The same-setting request goes at round 8, about
    // 0.45 s in, and the other setting at round 12, while the page is stepping.
    platform::Fd c = connect_to(path_);
    ASSERT_TRUE(c.valid());
    press(kSelect);
    press(kDown, 2);
    press(kSelect);
    press(kDown, 1);
    press(kSelect); // Video bit rate, on AUTO
    ASSERT_EQ(m_menuVideoBit.state->sel, 5);
    std::string same, other;
    sim::board_button_set(kLeft, true);
    for (int i = 0; i < 20; ++i) { // 1 s held
        ButtonDriver_poll();
        platform::sleep_us(50000);
        if (i == 8)
            same = ask(c.get(), req("set", {"bitrate", "3"}));
        if (i == 12)
            other = ask(c.get(), req("set", {"profile", "main"}));
    }
    sim::board_button_set(kLeft, false);
    ButtonDriver_poll();
    DisplayManager_pass();
    EXPECT_TRUE(has(same, R"("code":"busy")")) << same;
    EXPECT_TRUE(has(other, "\"ok\":true")) << other;
    // The choice must have stepped at least once below AUTO's 5 and not run down to 0. The stored
    // rate must then equal this index, showing the page's choice wins over the busy request.
    const std::uint8_t chosen = m_menuVideoBit.state->sel;
    EXPECT_LT(chosen, 5) << "the held button stepped the choice";
    EXPECT_GT(chosen, 0);
    press(kSelect);
    unsigned short rate = 0, profile = 0;
    ASSERT_EQ(iGetVideoBitRate(&rate), 0);
    ASSERT_EQ(iGetVideoH264Profile(&profile), 0);
    EXPECT_EQ(rate, chosen);
    EXPECT_EQ(profile, 1); // main
    press(kExit);
    press(kExit);
}

// The id 5 is echoed right after ok. The m_videoFomat value appears as the input code. Help lists
// the usage lines and the bit-rate choices.
TEST_F(ApiServer, StatusHelpEventsAndAlarmsAnswerFromSnapshots) {
    platform::Fd c = connect_to(path_);
    ASSERT_TRUE(c.valid());
    m_videoFomat.store(12);
    const std::string s = ask(c.get(), R"({"v":1,"req":"status","id":5})");
    for (const char* part :
         {R"({"v":1,"ok":true,"id":5,"input":{"code":12)", R"("encoder":{)", R"("bitrate":"auto")",
          R"("peer":{"link":"down")", R"("module":{"link":"down")", R"("tally":{"mode":"remote")",
          R"("alarms":[)", R"("uptime_s":)"})
        EXPECT_TRUE(has(s, part)) << part << " in " << s;
    const std::string h = ask(c.get(), req("help"));
    EXPECT_TRUE(has(h, R"("set NAME VALUE")")) << h;
    EXPECT_TRUE(has(h, R"("bitrate":["3","5","10","20","25","auto"])")) << h;
    // An event is added so "events since 0" has something to list. A non-numeric sequence is
    // refused as bad arguments.
    vJournalAdd(JournalCode::PeerLost, 0, 0, 0, "close");
    const std::string e = ask(c.get(), req("events", {"0"}));
    EXPECT_TRUE(has(e, R"({"v":1,"ok":true,"last":)")) << e;
    EXPECT_TRUE(has(e, "\"events\":[")) << e;
    EXPECT_TRUE(has(ask(c.get(), req("events", {"x"})), R"("code":"bad_arguments")"));
    EXPECT_TRUE(has(ask(c.get(), req("alarms")), R"("alarms":[)"));
}

// The Wi-Fi state is reset at both ends so AUTO's choice from one test cannot leak into another.
TEST_F(ApiServer, StatusShowsWhatAutoChoseTheFanTheUnitAndTheFrequency) {
    platform::Fd c = connect_to(path_);
    ASSERT_TRUE(c.valid());
    vWifiStatusResetState();
    std::string s = ask(c.get(), req("status"));
    // AUTO has chosen nothing yet; no module report: no frequency.
    EXPECT_TRUE(has(s, R"("bitrate":"auto","bitrate_now":"auto")")) << s;
    EXPECT_TRUE(has(s, R"("frequency_mhz":null)")) << s;
    EXPECT_TRUE(has(s, R"("fan":false)")) << s;
    EXPECT_TRUE(has(s, R"("unit":{"model":"QZ-M70 TX","version":"4.7"})")) << s;

    // A report with three bars: the AUTO rule tells the encoder 10 Mbps.
    WifiAllInfo info{};
    info.connected = 1;
    info.channel = 36;
    info.signal = 30;
    vWifiStatusReport(info);
    EXPECT_EQ(sent(), (std::vector<Cmd>{{CODEC_CMD_SET_ENCODE_BITRATE, 2}}));
    LedDriver_initialize();
    Fan_Set();
    s = ask(c.get(), req("status"));
    EXPECT_TRUE(has(s, R"("bitrate":"auto","bitrate_now":"10")")) << s;
    EXPECT_TRUE(has(s, R"("fan":true)")) << s;

    // A fixed rate: what the menu told, and AUTO's choice is forgotten.
    ASSERT_TRUE(has(ask(c.get(), req("set", {"bitrate", "5"})), "\"ok\":true"));
    info.signal = 50;
    vWifiStatusReport(info);
    s = ask(c.get(), req("status"));
    EXPECT_TRUE(has(s, R"("bitrate":"5","bitrate_now":"5")")) << s;
    ASSERT_TRUE(has(ask(c.get(), req("set", {"bitrate", "auto"})), "\"ok\":true"));
    s = ask(c.get(), req("status"));
    EXPECT_TRUE(has(s, R"("bitrate_now":"auto")")) << s;
    vWifiStatusReport(info);
    s = ask(c.get(), req("status"));
    EXPECT_TRUE(has(s, R"("bitrate_now":"25")")) << s;
    Fan_Clear();
    vWifiStatusResetState();
}

// The codes the board's controller shows, as the lcd answer lists them.
std::string shown_codes() {
    // The expected "codes" field built from the simulated controller: 2 rows of 16 character codes
    // as nested arrays, for example [[c0,...,c15],[...]].
    const sim::Hd44780Model m = sim::board_lcd();
    std::string s = "\"codes\":[";
    for (int r = 0; r < 2; ++r) {
        s += r ? ",[" : "[";
        for (int c = 0; c < 16; ++c)
            s += (c ? "," : "") + std::to_string(m.shown(r, c));
        s += "]";
    }
    return s + "]";
}

// The lcd answer is compared with the simulated glass both on the home screen and after a press,
// so its codes follow what the controller actually shows.
TEST_F(ApiServer, LcdAnswersWhatTheGlassShows) {
    platform::Fd c = connect_to(path_);
    ASSERT_TRUE(c.valid());
    std::string a = ask(c.get(), req("lcd"));
    EXPECT_TRUE(has(a, shown_codes())) << a << "\n" << shown_codes();
    EXPECT_TRUE(has(a, R"("rows":["NO_VIDEO_IN WAIT")")) << a;
    press(kSelect);
    a = ask(c.get(), req("lcd"));
    EXPECT_TRUE(has(a, shown_codes())) << a << "\n" << shown_codes();
    EXPECT_TRUE(has(a, R"("rows":[".Wireless setup "," Network setup .")")) << a;
    // The arrow icons are loaded: the down arrow's pattern is known.
    EXPECT_FALSE(has(a, R"("glyphs":[null,null)")) << a;
}

// The supervision loop's part in a press: the queue served, the buttons looked
// at, time going on (the virtual clock), the display thread's passes; until
// the answer comes (bounded).
std::string press_by_api(int fd, const std::string& request) {
    // Unlike api_ask, each round also polls the buttons, lets 10 ms pass and runs a display pass,
    // because a press is carried out along the button path over time. There are at most 2000
    // rounds. The first 5 rounds wait 5 ms per poll and later rounds 1 ms.
    const std::string line = request + "\n";
    if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size()))
        return "send failed";
    std::string got;
    for (int i = 0; i < 2000; ++i) {
        vApiServePending();
        ButtonDriver_poll();
        platform::sleep_us(10000);
        DisplayManager_pass();
        pollfd p{fd, POLLIN, 0};
        // All bytes ready now are read before the next round, so a whole answer is not spread over
        // many 10 ms steps.
        while (::poll(&p, 1, i < 5 ? 5 : 1) > 0) {
            char c = 0;
            if (::recv(fd, &c, 1, 0) <= 0)
                return got.empty() ? "EOF" : got;
            if (c == '\n')
                return got;
            got += c;
        }
    }
    return got;
}

TEST_F(ApiServer, APressTakesThePanelsPathAndAnswersWithTheScreenItLedTo) {
    platform::Fd c = connect_to(path_);
    ASSERT_TRUE(c.valid());
    std::string a = press_by_api(c.get(), req("press", {"select"}));
    // The answer's rows show '.' as the first character where txtest::lcd_row reads '#' for the
    // same screen.
    EXPECT_TRUE(has(a, R"("rows":[".Wireless setup "," Network setup .")")) << a;
    EXPECT_EQ(txtest::lcd_row(0), "#Wireless setup ");
    EXPECT_EQ(m_menu_open.load(), 1);
    // The button name is taken in any case: "DOWN" moves like "down".
    a = press_by_api(c.get(), req("press", {"DOWN"}));
    EXPECT_TRUE(has(a, R"(" Wireless setup ",".Network setup .")")) << a;
    // Held 700 ms: the repeat rule sends it at 300 and 600 ms, not at the release.
    a = press_by_api(c.get(), req("press", {"down", "hold", "700"}));
    // From entry 1 the two repeats make 3.
    EXPECT_EQ(m_menuTop.state->sel, 3) << a;
    // What the panel refuses and what makes no press.
    for (const std::vector<std::string>& bad : {std::vector<std::string>{"sideways"},
                                                {"down", "hold"},
                                                {"down", "hold", "0"},
                                                {"down", "hold", "10001"},
                                                {"down", "for", "100"},
                                                {"down", "hold", "1e3"}}) {
        a = ask(c.get(), req("press", bad));
        EXPECT_TRUE(has(a, R"("code":"bad_arguments")")) << a;
    }
    EXPECT_EQ(m_menuTop.state->sel, 3);
    a = press_by_api(c.get(), req("press", {"exit"}));
    EXPECT_TRUE(has(a, R"("rows":["NO_VIDEO_IN WAIT")")) << a;
    EXPECT_EQ(m_menu_open.load(), 0);
}

// Down 6 on the top menu reaches System, and Select twice opens its first entry's question. The
// busy action is refused. reboot with an argument is refused by its argument check, and the
// question stays open.
TEST_F(ApiServer, ASystemActionIsRefusedWhileAUserHasItsQuestionOpen) {
    platform::Fd c = connect_to(path_);
    ASSERT_TRUE(c.valid());
    // System (top entry 6), Default set (its first entry): "Default set?".
    press(kSelect);
    press(kDown, 6);
    press(kSelect);
    press(kSelect);
    ASSERT_EQ(LcdManager_currentChildMenu(), &m_menuDefaultSet);
    EXPECT_TRUE(has(ask(c.get(), req("default-set")), R"("code":"busy")"));
    EXPECT_TRUE(has(ask(c.get(), req("reboot", {"now"})), R"("code":"bad_arguments")"));
    EXPECT_EQ(LcdManager_currentChildMenu(), &m_menuDefaultSet);
}

TEST_F(ApiServer, GarbageIsAnsweredAndTheClientStays) {
    platform::Fd c = connect_to(path_);
    ASSERT_TRUE(c.valid());
    // A non-JSON line gets an error answer, but the connection is kept for the requests that
    // follow.
    EXPECT_TRUE(has(ask(c.get(), "hello"), R"("ok":false,"error":)"));
    // The explicit length 9 keeps exactly the two control bytes and {"v":1}.
    EXPECT_TRUE(has(ask(c.get(), std::string("\x01\xff{\"v\":1}", 9)), R"("code":"bad_json")"));
    // The id of a well-formed but wrong request is still echoed, and the error text is the
    // request's usage.
    EXPECT_TRUE(has(ask(c.get(), R"({"v":1,"req":"set","args":["bitrate"],"id":3})"),
                    R"("id":3,"error":"set NAME VALUE","code":"bad_arguments")"));
    EXPECT_TRUE(has(ask(c.get(), req("status")), "\"ok\":true"));
}

// 5000 bytes with no newline pass the 4 KiB limit. One too_long answer comes, then the server
// closes the connection, and a new client is still served.
TEST_F(ApiServer, ALineOver4KiBIsRefusedAndTheClientClosed) {
    platform::Fd c = connect_to(path_);
    ASSERT_TRUE(c.valid());
    const std::string big(5000, 'x');
    ASSERT_EQ(::send(c.get(), big.data(), big.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(big.size()));
    EXPECT_TRUE(has(read_line(c.get()), R"("code":"too_long")"));
    EXPECT_EQ(read_line(c.get()), "EOF");
    platform::Fd d = connect_to(path_);
    EXPECT_TRUE(has(ask(d.get(), req("status")), "\"ok\":true"));
}

TEST_F(ApiServer, TheNinthClientIsRefusedWithAClearError) {
    std::vector<platform::Fd> clients;
    // Each client is answered before the next connects, so all are surely accepted before the
    // extra one tries.
    for (std::size_t i = 0; i < kApiClients; ++i) {
        clients.push_back(connect_to(path_));
        ASSERT_TRUE(has(ask(clients.back().get(), req("status")), "\"ok\":true")) << i;
    }
    platform::Fd ninth = connect_to(path_);
    ASSERT_TRUE(ninth.valid());
    EXPECT_TRUE(has(read_line(ninth.get()), R"("code":"too_many_clients")"));
    EXPECT_EQ(read_line(ninth.get()), "EOF");
    // The eight are still served; one leaving makes room.
    EXPECT_TRUE(has(ask(clients[3].get(), req("get", {"bitrate"})), "\"ok\":true"));
    // Connecting is retried up to 50 times because the server may see the closed client a little
    // after the reset.
    clients[3].reset();
    std::string a;
    for (int i = 0; i < 50 && !has(a, "\"ok\":true"); ++i) {
        platform::Fd again = connect_to(path_);
        a = ask(again.get(), req("status"));
    }
    EXPECT_TRUE(has(a, "\"ok\":true")) << a;
}

TEST_F(ApiServer, AClientThatStopsReadingIsDroppedAndTheOthersGoOn) {
    platform::Fd slow = connect_to(path_);
    platform::Fd other = connect_to(path_);
    ASSERT_TRUE(slow.valid() && other.valid());
    // A 4096-byte receive buffer lets unread answers fill the slow client quickly. It keeps
    // sending status requests without reading until the server drops it.
    int small = 4096;
    ASSERT_EQ(::setsockopt(slow.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    const std::string line = req("status") + "\n";
    bool dropped = false;
    for (int i = 0; i < 20000 && !dropped; ++i) {
        pollfd p{slow.get(), POLLOUT, 0};
        if (::poll(&p, 1, 100) <= 0)
            continue;
        // A hang-up or error on the slow client means the server has closed it.
        if (p.revents & (POLLHUP | POLLERR)) {
            dropped = true;
            break;
        }
        const ssize_t n = ::send(slow.get(), line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        // EAGAIN only means the client's own send buffer is full for now; any other send error
        // means the connection is gone.
        dropped = n < 0 && errno != EAGAIN && errno != EWOULDBLOCK;
    }
    EXPECT_TRUE(dropped);
    EXPECT_TRUE(has(ask(other.get(), req("status")), "\"ok\":true"));
}

// The set is taken into the queue, then the client closes before any answer. Serving must still do
// the whole change: the stored code is 1 for "5".
TEST_F(ApiServer, AClientLeavingMidRequestCostsNothing) {
    {
        platform::Fd c = connect_to(path_);
        const std::string line = req("set", {"bitrate", "5"}) + "\n";
        ASSERT_EQ(::send(c.get(), line.data(), line.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(line.size()));
        ::usleep(50000); // taken into the queue
    }
    // Served with nobody to answer: still the menu's whole work.
    for (int i = 0; i < 20; ++i) {
        vApiServePending();
        ::usleep(5000);
    }
    unsigned short stored = 0;
    ASSERT_EQ(iGetVideoBitRate(&stored), 0);
    EXPECT_EQ(stored, 1);
    // Every queue entry is free again: eight clients each with a request.
    std::vector<platform::Fd> clients;
    for (std::size_t i = 0; i < kApiClients; ++i) {
        clients.push_back(connect_to(path_));
        const std::string line = req("get", {"bitrate"}) + "\n";
        ASSERT_EQ(::send(clients.back().get(), line.data(), line.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(line.size()));
    }
    for (std::size_t i = 0; i < kApiClients; ++i)
        EXPECT_TRUE(has(read_line(clients[i].get()), R"("value":"5")")) << i;
}

// Three requests are sent and the write side is shut. The answers still come back in order, and
// EOF follows only after the last.
TEST_F(ApiServer, AHalfClosedClientStillGetsItsLaterAnswers) {
    platform::Fd c = connect_to(path_);
    const std::string lines = req("set", {"tally", "link-status"}) + "\n" + req("get", {"tally"}) +
                              "\n" + req("status") + "\n";
    ASSERT_EQ(::send(c.get(), lines.data(), lines.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(lines.size()));
    ::shutdown(c.get(), SHUT_WR);
    EXPECT_TRUE(has(read_line(c.get()), R"("name":"tally","value":"link-status")"));
    EXPECT_TRUE(has(read_line(c.get()), R"("value":"link-status")"));
    EXPECT_TRUE(has(read_line(c.get()), R"("input":)"));
    EXPECT_EQ(read_line(c.get()), "EOF");
}

// The watch answer comes first, then an initial status push. A peer change pushes a new status.
TEST_F(ApiServer, WatchStreamsStatusChangesAndNewEvents) {
    platform::Fd c = connect_to(path_);
    EXPECT_TRUE(has(ask(c.get(), req("watch")), R"("watching":true)"));
    EXPECT_TRUE(has(read_line(c.get()), R"("watch":"status")"));
    ClientSocket_connected.store(kPeerConnected);
    std::string a = read_line(c.get());
    EXPECT_TRUE(has(a, R"("watch":"status")") && has(a, R"("peer":{"link":"up")")) << a;
    ClientSocket_connected.store(kPeerNone);
    vJournalAdd(JournalCode::PeerLost, 0, 0, 0, "timeout");
    // The status change and the journal event may come in either order, so up to four lines are
    // read until both are seen.
    bool status = false, event = false;
    for (int i = 0; i < 4 && !(status && event); ++i) {
        a = read_line(c.get());
        status = status || has(a, R"("peer":{"link":"down")");
        event = event || (has(a, R"("watch":"event")") && has(a, "timeout"));
    }
    EXPECT_TRUE(status);
    EXPECT_TRUE(event);
    // A watcher that is quiet stays connected (no idle drop on this socket).
    ::usleep(300000);
    EXPECT_TRUE(has(ask(c.get(), req("get", {"tally"})), "\"ok\":true"));
}

// ---- the web console's requests ----------------------------------------------------

nlohmann::json parse(const std::string& line) {
    // Exceptions are off, so a malformed answer gives a discarded value instead of throwing, and
    // the expectations on it fail.
    return nlohmann::json::parse(line, nullptr, false);
}

// The web-code store is forgotten at both ends so each run starts and leaves without a code. Down
// 6 reaches System and Down 4 its last entry.
TEST_F(ApiServer, TheWebAccessPageShowsTheCodeWebCodeAnswersUntilItIsUsed) {
    vWebCodeForget();
    platform::Fd c = connect_to(path_);
    ASSERT_TRUE(c.valid());
    // The System menu's last entry, from the home screen.
    press(kSelect);
    press(kDown, 6);
    press(kSelect);
    press(kDown, 4);
    press(kSelect);
    ASSERT_EQ(LcdManager_currentChildMenu(), &m_menuWebAccess);
    const std::string row1 = txtest::lcd_row(1);
    EXPECT_EQ(txtest::lcd_row(0), "Web access code ");
    // Row 1 is a space, the 6-character code, 4 spaces and the time: 1 + 6 + 4 + 5 = 16.
    ASSERT_EQ(row1.size(), 16u);
    const std::string shown = row1.substr(1, 6);
    EXPECT_EQ(row1, " " + shown + "    10:00");

    // (The LCD's own write timing moves the virtual clock a little.)
    nlohmann::json a = parse(ask(c.get(), req("web-code")));
    EXPECT_EQ(a.value("code", ""), shown) << a;
    EXPECT_GE(a.value("expires_s", -1), 598) << a;
    EXPECT_LE(a.value("expires_s", -1), 600) << a;

    // The page counts down as the loop passes; the answer follows the same clock.
    sim::clock_advance_us(61500000ull);
    MenuSystem_tick();
    const std::string counted = txtest::lcd_row(1);
    EXPECT_EQ(counted.substr(0, 11), " " + shown + "    ");
    const int left = std::stoi(counted.substr(11, 2)) * 60 + std::stoi(counted.substr(14, 2));
    EXPECT_TRUE(left >= 536 && left <= 538) << counted;
    a = parse(ask(c.get(), req("web-code")));
    EXPECT_EQ(a.value("code", ""), shown) << a;
    EXPECT_TRUE(a.value("expires_s", -1) >= left - 1 && a.value("expires_s", -1) <= left) << a;

    std::string wrong = shown;
    // The first character is stepped, with '9' wrapping to '0', so the wrong code always differs
    // from the shown one.
    wrong[0] = wrong[0] == '9' ? '0' : static_cast<char>(wrong[0] + 1);
    for (const std::string& bad : {wrong, shown + "0", std::string("abcdef")}) {
        const std::string r = ask(c.get(), req("web-code-use", {bad}));
        EXPECT_TRUE(has(r, R"("ok":false,"error":"wrong or expired code","code":"refused")")) << r;
    }
    EXPECT_TRUE(has(ask(c.get(), req("web-code-use")), R"("code":"bad_arguments")"));
    // A right code is taken once; the second use of the same code is refused as spent.
    EXPECT_EQ(ask(c.get(), req("web-code-use", {shown})), R"({"v":1,"ok":true})");
    EXPECT_TRUE(has(ask(c.get(), req("web-code-use", {shown})), R"("code":"refused")"));

    // Spent: the open page gives way to a new code with its full time.
    MenuSystem_tick();
    const std::string next = txtest::lcd_row(1);
    EXPECT_NE(next.substr(1, 6), shown);
    EXPECT_EQ(next.substr(7), "    10:00") << next;
    EXPECT_EQ(parse(ask(c.get(), req("web-code"))).value("code", ""), next.substr(1, 6));

    // Enter and Exit both go back to the System list, on its last entry.
    press(kSelect);
    EXPECT_EQ(txtest::lcd_screen(),
              (std::array<std::string, 2>{" Codec reboot  ^", "#Web access     "}));
    press(kSelect);
    press(kExit);
    EXPECT_EQ(LcdManager_currentChildMenu(), nullptr);
    EXPECT_EQ(txtest::lcd_row(1), "#Web access     ");
    // Closed, the page is left alone.
    sim::clock_advance_us(5000000ull);
    MenuSystem_tick();
    EXPECT_EQ(txtest::lcd_row(1), "#Web access     ");
    vWebCodeForget();
}

// One web-note request. A code of None means a refusal is expected and nothing is journaled;
// severity is checked against the journal's code table.
struct WebNoteCase {
    const char* what;
    const char* client;
    JournalCode code; // None: refused
    JournalSeverity severity;
};

// The console's client forms taken are IPv4, bracketed IPv6 and a link-local address with a zone,
// up to 46 characters; 47 is refused. api_req does not escape, so the backslash cases reach the
// parser as JSON escapes. They decode to a newline and to non-ASCII letters before the argument
// check refuses them.
TEST_F(ApiServer, WebNoteJournalsWhatTheConsoleSawAndRefusesTheRest) {
    platform::Fd c = connect_to(path_);
    ASSERT_TRUE(c.valid());
    const std::string longest(46, 'f');
    const WebNoteCase cases[] = {
        {"login_failed", "192.0.2.10", JournalCode::WebLoginFailed, JournalSeverity::Warning},
        {"code_failed", "[2001:db8::1]", JournalCode::WebCodeFailed, JournalSeverity::Warning},
        {"password_set", "fe80::1%eth0", JournalCode::WebPasswordSet, JournalSeverity::Info},
        {"login", "203.0.113.9", JournalCode::WebLogin, JournalSeverity::Info},
        {"login", longest.c_str(), JournalCode::WebLogin, JournalSeverity::Info},
        {"logout", "192.0.2.1", JournalCode::None, JournalSeverity::Info},
        {"LOGIN", "192.0.2.1", JournalCode::None, JournalSeverity::Info},
        {"", "192.0.2.1", JournalCode::None, JournalSeverity::Info},
        {"login", "", JournalCode::None, JournalSeverity::Info},
        {"login", "192.0.2.1 x", JournalCode::None, JournalSeverity::Info},
        {"login", "a\\nb", JournalCode::None, JournalSeverity::Info},
        {"login", "\\u00e9t\\u00e9", JournalCode::None, JournalSeverity::Info},
        {"login", "<script>", JournalCode::None, JournalSeverity::Info},
        {"login", "fffffffffffffffffffffffffffffffffffffffffffffff", JournalCode::None,
         JournalSeverity::Info}, // 47
    };
    for (const WebNoteCase& k : cases) {
        SCOPED_TRACE(std::string(k.what) + " " + k.client);
        // The journal's last sequence number before the request marks where this case's entries
        // begin.
        const std::uint32_t since = uiJournalLastSeq();
        const std::string a = ask(c.get(), req("web-note", {k.what, k.client}));
        const auto seen = txtest::journal_after(since);
        if (k.code == JournalCode::None) {
            EXPECT_TRUE(has(a, R"("code":"bad_arguments")")) << a;
            EXPECT_TRUE(has(a, "web-note WHAT CLIENT")) << a;
            EXPECT_TRUE(seen.empty()) << txtest::journal_dump(since);
            continue;
        }
        EXPECT_EQ(a, R"({"v":1,"ok":true})");
        ASSERT_EQ(seen.size(), 1u) << txtest::journal_dump(since);
        EXPECT_EQ(seen[0].code, k.code);
        // The text room of an event: a longer address is cut, never spilled.
        EXPECT_EQ(seen[0].text, std::string(k.client).substr(0, kJournalTextLen - 1));
        EXPECT_EQ(rJournalCodeInfo(k.code).severity, k.severity);
    }
    // Zero, one and three arguments are each refused; web-note takes exactly two.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, {"login"}, {"login", "192.0.2.1", "x"}})
        EXPECT_TRUE(has(ask(c.get(), req("web-note", args)), R"("code":"bad_arguments")"));
    const std::string h = ask(c.get(), req("help"));
    for (const char* usage :
         {"\"web-code\"", "\"web-code-use CODE\"", "\"web-note WHAT CLIENT\"", "\"counters\""})
        EXPECT_TRUE(has(h, usage)) << usage << " in " << h;
}

// vJournalInit starts a fresh count: web_login reads 0 after the watchdog start. The events object
// has one unsigned count for every code but "none", and unit_started is 1.
TEST_F(ApiServer, CountersMoveWithSavesEventsAndTheStartCause) {
    vJournalInit(JournalResetCause::PowerOn);
    platform::Fd c = connect_to(path_);
    ASSERT_TRUE(c.valid());
    // An empty argument list omits args altogether, so this is the same request as
    // req("counters").
    nlohmann::json before = parse(ask(c.get(), req("counters", {})));
    ASSERT_TRUE(before.is_object()) << before;
    EXPECT_EQ(before.value("start_cause", ""), "power_on");
    EXPECT_EQ(before.value("watchdog_resets", -1), 0);
    EXPECT_GE(before.value("uptime_s", -1), 0);
    const nlohmann::json& ev = before["events"];
    ASSERT_TRUE(ev.is_object());
    // Every code but "none", each a count.
    EXPECT_EQ(ev.size(), static_cast<std::size_t>(JournalCode::Count) - 1);
    for (std::size_t i = 1; i < static_cast<std::size_t>(JournalCode::Count); ++i) {
        const char* name = rJournalCodeInfo(static_cast<JournalCode>(i)).name;
        EXPECT_TRUE(ev.contains(name) && ev[name].is_number_unsigned()) << name;
    }
    EXPECT_EQ(ev.value("unit_started", -1), 1);

    // A setting changed by the API is one save; a note and an update are events.
    EXPECT_TRUE(has(ask(c.get(), req("set", {"bitrate", "10"})), R"("ok":true)"));
    EXPECT_EQ(ask(c.get(), req("web-note", {"login", "192.0.2.5"})), R"({"v":1,"ok":true})");
    vJournalAdd(JournalCode::UpdateAccepted, 0, 0, 0, "archive");
    nlohmann::json after = parse(ask(c.get(), req("counters")));
    EXPECT_EQ(after.value("settings_saves", 0), before.value("settings_saves", 0) + 1) << after;
    // The two fallbacks differ, so a missing save-failure field fails the check instead of
    // matching itself.
    EXPECT_EQ(after.value("settings_save_failures", -1),
              before.value("settings_save_failures", -2));
    EXPECT_EQ(after["events"].value("web_login", 0), ev.value("web_login", 0) + 1);
    EXPECT_EQ(after["events"].value("bit_rate_change", 0), ev.value("bit_rate_change", 0) + 1);
    EXPECT_EQ(after.value("firmware_updates", 0), before.value("firmware_updates", 0) + 1);
    EXPECT_EQ(after["events"].value("update_accepted", 0), after.value("firmware_updates", -1));

    // A start after a watchdog reset says so.
    vJournalInit(JournalResetCause::Watchdog);
    after = parse(ask(c.get(), req("counters")));
    EXPECT_EQ(after.value("start_cause", ""), "watchdog");
    EXPECT_EQ(after.value("watchdog_resets", -1), 1);
    EXPECT_EQ(after["events"].value("web_login", -1), 0);
    EXPECT_TRUE(has(ask(c.get(), req("counters", {"x"})), R"("code":"bad_arguments")"));
    vJournalInit(JournalResetCause::PowerOn);
}

} // namespace
