// txctl against a running virtual unit (txctl --dir DIR ...): a session of
// status, settings and events, its answers checked against the settings the
// unit stored, the codec emulator's state and the board's front panel; the
// exit status and message when the unit refuses or cannot be reached.
#include "menu_panel_e2e.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <regex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <vector>

#include "support/lab_unit.h"
#include "support/unix_client.h"
#include "support/update_files.h"

namespace {

using nlohmann::json;
using txtest::TxsimResult;

class TxctlE2E : public txtest::PanelUnitE2E {
protected:
    void start_with_codec() {
        txtest::TxsimOptions o;
        o.dir = dir();
        o.no_emulators = false;
        o.args = {"--no-peer", "--no-camera"};
        run_.reset(new txtest::Txsim(o));
        sock_ = dir() + "/board.sock";
        ASSERT_TRUE(txtest::wait_for_loop(dir(), txtest::kUnitUpMs)) << run_->output() << console();
    }
    TxsimResult txctl(std::vector<std::string> args) {
        std::vector<std::string> argv = {TX_TXCTL, "--dir", dir()};
        argv.insert(argv.end(), args.begin(), args.end());
        return txtest::run_program(argv, 15000);
    }
    TxsimResult r_;
    json codec_state() {
        return json::parse(txtest::sock_request(dir() + "/codec.sock", "state"), nullptr, false);
    }
};

TEST_F(TxctlE2E, ASessionOfStatusSettingsAndEventsMatchesWhatTheUnitDid) {
    start_with_codec();
    ASSERT_TRUE(module_reported());

    TxsimResult r = txctl({"status"});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("encoder.bitrate: auto"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("module.address: 192.168.98.100"), std::string::npos) << r.output;

    r = txctl({"--json", "status"});
    ASSERT_EQ(r.status, 0) << r.output;
    const json st = json::parse(r.output, nullptr, false);
    ASSERT_FALSE(st.is_discarded()) << r.output;
    EXPECT_EQ(st["v"], 1);
    EXPECT_EQ(st["ok"], true);
    EXPECT_EQ(st["peer"]["link"], "down");

    // The bit rate: stored, sent to the codec process, as the video menu does.
    r = txctl({"set", "bitrate", "10"});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("value: 10"), std::string::npos) << r.output;
    ASSERT_TRUE(txtest::wait_until(
        [&] {
            const json c = codec_state();
            return !c.is_discarded() && c.contains("bitrate") && c["bitrate"] == 2;
        },
        5000))
        << codec_state().dump();
    // The record's video part starts at byte 204; the bit rate is its third word.
    EXPECT_EQ(settings_at(204 + offsetof(SysParamVideo, usBitRate), 2), std::string("\x02\x00", 2));

    r = txctl({"get", "bitrate"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.output.find("value: 10"), std::string::npos) << r.output;

    // A refusal: its reason and code on stderr, status 1, nothing changed.
    r = txctl({"set", "bitrate", "12"});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("txctl: bitrate: one of 3, 5, 10, 20, 25, auto (bad_value)"),
              std::string::npos)
        << r.output;
    EXPECT_EQ(codec_state()["bitrate"], 2);

    // None of it opened a menu on the panel.
    r = txctl({"--json", "status"});
    EXPECT_EQ(json::parse(r.output, nullptr, false)["menu_open"], false) << r.output;
    EXPECT_EQ(txtest::read_rows(sock_)[0].find("setup"), std::string::npos);

    // Through the menu: Video, its list as the glass shows it, the same as the
    // board's own LCD; a bad button is refused before anything is pressed.
    r = txctl({"press", "select", "down", "down", "select"});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("rows: .H.264 profile  ,  Video bit rate."), std::string::npos)
        << r.output;
    EXPECT_EQ(txtest::read_rows(sock_)[1], " Video bit rate.") << r.output;
    r = txctl({"press", "sideways"});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("(bad_arguments)"), std::string::npos) << r.output;
    // A set on a page the user does not have open goes through meanwhile.
    r = txctl({"set", "tally", "link-status"});
    EXPECT_EQ(r.status, 0) << r.output;
    r = txctl({"press", "exit", "exit"});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(txtest::read_rows(sock_)[0].find("setup"), std::string::npos);

    // The SSID as the wireless page takes it: a factory unit keeps its first
    // one as its default Wi-Fi block, a later one goes to the module, which
    // then reports it.
    r = txctl({"set", "ssid", "Studio7"});
    EXPECT_EQ(r.status, 0) << r.output;
    r = txctl({"set", "ssid", "Studio8"});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("value: Studio8"), std::string::npos) << r.output;
    EXPECT_TRUE(txtest::wait_until(
        [&] {
            const json w =
                json::parse(txtest::sock_request(dir() + "/wifi.sock", "state"), nullptr, false);
            return !w.is_discarded() && w.contains("ssid") && w["ssid"] == "Studio8";
        },
        5000));
    EXPECT_TRUE(txtest::wait_until(
        [&] {
            const json s = json::parse(txctl({"--json", "status"}).output, nullptr, false);
            return !s.is_discarded() && s["module"]["ssid"] == "Studio8";
        },
        10000));
    r = txctl({"set", "passphrase", "short"});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("txctl: Invalid passwd (refused)"), std::string::npos) << r.output;
    // An update of files that are not there changes nothing.
    r = txctl({"update", "/tmp/none.img", "-"});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("kernel: no such file"), std::string::npos) << r.output;

    r = txctl({"events"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("unit_started"), std::string::npos) << r.output;
    r = txctl({"alarms"});
    EXPECT_EQ(r.status, 0) << r.output;
}

// A watcher on the API socket sees the peer go silent (its status line and
// the journal's event once the heartbeat gives it up) and come back, driven
// through the peer emulator's own socket.
TEST_F(TxctlE2E, WatchFollowsAPeerLossAndItsReturn) {
    run_.reset(new txtest::Txsim(txtest::lab_options(dir(), {"--no-codec", "--no-camera"})));
    sock_ = dir() + "/board.sock";
    ASSERT_TRUE(txtest::wait_for_loop(dir(), txtest::kUnitUpMs)) << run_->output() << console();
    ASSERT_TRUE(txtest::wait_for_text(file("peer.log"), txtest::kPeerGreeted, txtest::kUnitUpMs))
        << txtest::read_file(file("peer.log"));
    platform::Fd w = txtest::unix_connect(file("root/var/run/txctrl.sock"), 1);
    ASSERT_TRUE(w.valid());
    const std::string req = "{\"v\":1,\"req\":\"watch\"}\n";
    ASSERT_EQ(::send(w.get(), req.data(), req.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(req.size()));
    // Lines until one holds every part in turn (each part may be in a later
    // line than the one before), or 45 s (the heartbeat gives a peer 25 s).
    std::string seen;
    auto follow = [&](std::vector<std::string> parts) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(45);
        std::string line;
        std::size_t next = 0;
        while (next < parts.size() && std::chrono::steady_clock::now() < end) {
            char c = 0;
            const ssize_t n = ::recv(w.get(), &c, 1, 0);
            if (n == 0)
                return false;
            if (n < 0)
                continue; // the 1 s receive timeout; the deadline bounds it
            if (c != '\n') {
                line += c;
                continue;
            }
            seen += line + "\n";
            if (line.find(parts[next]) != std::string::npos)
                ++next;
            line.clear();
        }
        return next == parts.size();
    };
    ASSERT_TRUE(follow({R"("watching":true)", R"("peer":{"link":"up")"})) << seen;
    seen.clear();
    // The peer goes silent: no heartbeat, its connection abandoned.
    ASSERT_TRUE(txtest::answer_ok(txtest::sock_request(file("peer.sock"), "heartbeat off")));
    ASSERT_TRUE(txtest::answer_ok(txtest::sock_request(file("peer.sock"), "tcp abandon")));
    EXPECT_TRUE(follow({R"("peer":{"link":"down")"})) << seen;
    // The event may come before or after the status line.
    EXPECT_TRUE(seen.find(R"("code":"peer_lost")") != std::string::npos ||
                follow({R"("code":"peer_lost")"}))
        << seen;
    seen.clear();
    ASSERT_TRUE(txtest::answer_ok(txtest::sock_request(file("peer.sock"), "heartbeat on")));
    ASSERT_TRUE(txtest::answer_ok(txtest::sock_request(file("peer.sock"), "tcp connect")));
    EXPECT_TRUE(follow({R"("peer":{"link":"up")"})) << seen;
    EXPECT_TRUE(seen.find(R"("code":"peer_connected")") != std::string::npos ||
                follow({R"("code":"peer_connected")"}))
        << seen;
}

TEST_F(TxctlE2E, RebootAnswersFirstThenTheUnitRestartsAsFromItsMenu) {
    start();
    r_ = txctl({"reboot"});
    ASSERT_EQ(r_.status, 0) << r_.output;
    EXPECT_NE(r_.output.find("action: reboot"), std::string::npos) << r_.output;
    ASSERT_TRUE(txtest::wait_until(
        [&] { return txtest::count_in_file(file("console.log"), txtest::kLoopReached) >= 2; },
        txtest::kUnitUpMs))
        << console();
    EXPECT_NE(console().find("System reboot\n"), std::string::npos);
    // The new run says why it restarted.
    ASSERT_TRUE(txtest::wait_until([&] { return txctl({"events"}).status == 0; }, 5000));
    r_ = txctl({"events"});
    EXPECT_NE(r_.output.find("ordered by menu"), std::string::npos) << r_.output;
}

// txctl update: the System page's update with the files named, its answer
// out before the unit restarts.
TEST_F(TxctlE2E, AnUpdateIsAnsweredThenTheUnitRestartsWithIt) {
    TX_SKIP_WITHOUT_TAR();
    start();
    ::mkdir(file("root/tmp").c_str(), 0755);
    txtest::write_file(
        file("root/tmp/fw.tar.gz"),
        txtest::gzip(txtest::tar_image(
            {{"bin/", "", '5', 0755, ""}, {"bin/update-stamp", "new", '0', 0644, ""}})));
    r_ = txctl({"update", "/tmp/fw.tar.gz", "-"});
    EXPECT_EQ(r_.status, 1) << r_.output; // not a kernel image
    EXPECT_NE(r_.output.find("kernel: "), std::string::npos) << r_.output;
    EXPECT_FALSE(txtest::file_exists(file("root/opt/dvr_rdk/bin/update-stamp")));
    r_ = txctl({"update", "-", "/tmp/fw.tar.gz"});
    ASSERT_EQ(r_.status, 0) << r_.output;
    EXPECT_NE(r_.output.find("result: rebooting"), std::string::npos) << r_.output;
    EXPECT_EQ(txtest::read_file(file("root/opt/dvr_rdk/bin/update-stamp")), "new");
    EXPECT_TRUE(txtest::wait_until(
        [&] { return txtest::count_in_file(file("console.log"), txtest::kLoopReached) >= 2; },
        txtest::kUnitUpMs))
        << console();
}

// The web console's code: txctl prints the code the System menu's last page
// shows, counting down on the glass; its one good use spends it, and the
// console's notes count in the counters.
TEST_F(TxctlE2E, WebCodeIsTheCodeTheWebAccessPageShowsAndItsUseSpendsIt) {
    start();
    TxsimResult r = txctl({"web-code"});
    ASSERT_EQ(r.status, 0) << r.output;
    std::smatch m;
    ASSERT_TRUE(
        std::regex_match(r.output, m, std::regex("code: ([0-9]{6})\nexpires_s: ([0-9]+)\n")))
        << r.output;
    const std::string code = m[1];
    EXPECT_GE(std::stoi(m[2]), 590);
    EXPECT_LE(std::stoi(m[2]), 600);

    ASSERT_TRUE(press("select"));
    ASSERT_TRUE(press("down", 6));
    ASSERT_TRUE(press("select"));
    ASSERT_TRUE(press("down", 4));
    ASSERT_TRUE(press("select"));
    txtest::Rows rows = txtest::read_rows(sock_);
    EXPECT_EQ(rows[0], "Web access code ");
    EXPECT_EQ(rows[1].substr(0, 11), " " + code + "    ") << rows[1];
    // The time left goes down on the glass as it passes.
    const std::string first = rows[1];
    EXPECT_TRUE(txtest::wait_until([&] { return txtest::read_rows(sock_)[1] != first; }, 3000))
        << first;

    r = txctl({"web-code-use", code == "000000" ? "000001" : "000000"});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("txctl: wrong or expired code (refused)"), std::string::npos)
        << r.output;
    r = txctl({"web-code-use", code});
    EXPECT_EQ(r.status, 0) << r.output;
    r = txctl({"web-code-use", code});
    EXPECT_EQ(r.status, 1) << r.output;
    // The page shows the next code at once.
    EXPECT_TRUE(
        txtest::wait_until([&] { return txtest::read_rows(sock_)[1].substr(1, 6) != code; }, 3000));

    r = txctl({"web-note", "login_failed", "192.0.2.44"});
    EXPECT_EQ(r.status, 0) << r.output;
    r = txctl({"counters"});
    ASSERT_EQ(r.status, 0) << r.output;
    for (const char* line : {"start_cause: power_on\n", "events.web_login_failed: 1\n",
                             "events.unit_started: 1\n", "watchdog_resets: 0\n"})
        EXPECT_NE(r.output.find(line), std::string::npos) << line << " in " << r.output;
    r = txctl({"events"});
    EXPECT_NE(r.output.find("192.0.2.44"), std::string::npos) << r.output;
}

TEST_F(TxctlE2E, WithoutAUnitOrWithBadUsageItSaysSoAndFails) {
    TxsimResult r = txctl({"status"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.output.find("txctl: cannot reach the unit at"), std::string::npos) << r.output;
    r = txtest::run_program({TX_TXCTL}, 5000);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.output.find("usage: txctl"), std::string::npos);
    r = txtest::run_program({TX_TXCTL, "--help"}, 5000);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.output.find("set NAME VALUE"), std::string::npos);
    r = txtest::run_program({TX_TXCTL, "--bogus", "status"}, 5000);
    EXPECT_EQ(r.status, 2);
}

} // namespace
