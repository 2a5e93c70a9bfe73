#pragma once
// The virtual unit with its watchdog: a unit with the peer, the Wi-Fi module
// and the camera, its launcher's watchdog timeout chosen by the test, and the
// steps that hang a thread and watch the unit come back.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "support/board_journal.h"
#include "support/txsim_harness.h"

namespace wdtest {

using nlohmann::json;
using txtest::count_in_file;
using txtest::read_file;
using txtest::sock_request;

constexpr int kUpMs = 30000;
// A watchdog reset must come within the timeout and this much more (the
// stuck thread's bound and the check's pace).
constexpr int kResetSlackMs = 5000;

class WatchdogUnit : public ::testing::Test {
protected:
    void start(unsigned timeout_s) {
        timeout_s_ = timeout_s;
        txtest::TxsimOptions o;
        o.dir = tmp_.file("unit");
        o.no_emulators = false;
        o.args = {"--no-codec"};
        // With a command the launcher goes on when the daemon ends by itself.
        o.cmd = {"sleep", "3600"};
        if (timeout_s != 15)
            o.args.insert(o.args.end(), {"--watchdog", std::to_string(timeout_s)});
        dir_ = o.dir;
        run_ = std::make_unique<txtest::Txsim>(o);
        ASSERT_TRUE(txtest::wait_for_loop(dir_, kUpMs)) << run_->output();
        ASSERT_TRUE(links_up(0, 0)) << read_file(file("peer.log"));
    }
    std::string file(const std::string& rel) const { return dir_ + "/" + rel; }
    std::string board(const std::string& line) const {
        return sock_request(file("board.sock"), line);
    }
    json state() const {
        return json::parse(sock_request(file("txsim.sock"), "state"), nullptr, false);
    }
    long resets() const {
        const json s = state();
        return s.is_object() && s["watchdog_resets"].is_number() ? s["watchdog_resets"].get<long>()
                                                                 : -1;
    }
    // The peer has greeted the unit more than hellos times, and the module has
    // been asked for its status more than polls times.
    bool links_up(std::size_t hellos, std::size_t polls) const {
        return txtest::wait_for_another(file("peer.log"), "rx 187 ServerHello", hellos, kUpMs) &&
               txtest::wait_for_another(file("wifi.log"), "rx 17 GetStatus", polls, kUpMs);
    }
    // The panel answers: the first key opens the top menu, exit closes it.
    void panel_works() const {
        bool open = false;
        for (int i = 0; i < 4 && !open; ++i) {
            (void)board("press select");
            open = txtest::wait_until(
                [&] { return board("lcd").find("Wireless setup") != std::string::npos; }, 2500);
        }
        EXPECT_TRUE(open) << board("lcd");
        (void)board("home");
        EXPECT_TRUE(txtest::wait_until(
            [&] { return board("lcd").find("Wireless setup") == std::string::npos; }, 5000));
    }

    // Every event the journal holds now (board.sock `events`, page by page).
    json events() const { return txtest::board_events(file("board.sock")); }
    // The journal after a watchdog reset: the run before named the thread
    // (kept in its tail), this run starts with the watchdog's reset.
    void journal_names(const std::string& name) const {
        const json ev = events();
        bool named = false, reset = false, started = false;
        for (const json& e : ev) {
            const std::string code = e.value("code", "");
            if (code == "watchdog_thread_stuck" && e.value("text", "") == name &&
                e.value("boot", -1) == 1)
                named = true;
            if (code == "watchdog_reset" && e.value("boot", -1) == 0)
                reset = true;
            if (code == "unit_started" && e.value("boot", -1) == 0 &&
                e.value("text", "").find("watchdog") == 0)
                started = true;
        }
        EXPECT_TRUE(named) << ev.dump();
        EXPECT_TRUE(reset) << ev.dump();
        EXPECT_TRUE(started) << ev.dump();
    }

    // Hangs thread `name` for good and waits for the watchdog's reset: the
    // time it took from the fault (ms), or -1 when none came in time.
    long hang_until_reset(const std::string& name) {
        const long before = resets();
        EXPECT_GE(before, 0);
        const auto t0 = std::chrono::steady_clock::now();
        const std::string a = board("hang " + name);
        EXPECT_TRUE(txtest::answer_ok(a)) << a;
        if (name == "display") {
            // Idle, the display thread waits for an effect to step: a key
            // opens the menu, whose effects wake it into its hang point.
            (void)board("press select nowait");
        }
        const int limit_ms = static_cast<int>(timeout_s_) * 1000 + kResetSlackMs;
        // Looked at past the limit too, to tell a late reset from none.
        if (!txtest::wait_until([&] { return resets() > before; }, limit_ms + 10000))
            return -1;
        return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - t0)
                                     .count());
    }

    // One hang fault from fault to the unit back at work.
    void hang_row(const std::string& name) {
        SCOPED_TRACE(name);
        const std::size_t hellos = count_in_file(file("peer.log"), "rx 187 ServerHello");
        const std::size_t polls = count_in_file(file("wifi.log"), "rx 17 GetStatus");
        const std::size_t loops = count_in_file(file("console.log"), txtest::kLoopReached);
        const std::size_t named =
            count_in_file(file("console.log"), "watchdog: thread " + name + " stuck for ");
        const std::size_t back =
            count_in_file(file("console.log"), "restarted after a watchdog reset");
        const std::size_t all_named = count_in_file(file("console.log"), "watchdog: thread ");
        const long before = resets();
        const long took = hang_until_reset(name);
        ASSERT_GE(took, 0) << "no watchdog reset\n" << run_->output();
        // The figure for docs/reliability.md.
        std::printf("watchdog: %s hung, reset after %ld ms (timeout %u s)\n", name.c_str(), took,
                    timeout_s_);
        EXPECT_LE(took, static_cast<long>(timeout_s_) * 1000 + kResetSlackMs);
        EXPECT_EQ(resets(), before + 1);
        // Named before the reset, and the next start knows why it came.
        EXPECT_EQ(count_in_file(file("console.log"), "watchdog: thread " + name + " stuck for "),
                  named + 1)
            << read_file(file("console.log"));
        EXPECT_EQ(count_in_file(file("console.log"), "watchdog: thread "), all_named + 1)
            << "only the hung thread is named";
        ASSERT_TRUE(
            txtest::wait_for_another(file("console.log"), txtest::kLoopReached, loops, kUpMs));
        EXPECT_GT(count_in_file(file("console.log"), "restarted after a watchdog reset"), back);
        journal_names(name);
        EXPECT_TRUE(links_up(hellos, polls)) << read_file(file("peer.log"));
        panel_works();
    }

    txtest::TempDir tmp_;
    std::string dir_;
    unsigned timeout_s_ = 15;
    std::unique_ptr<txtest::Txsim> run_;
};

} // namespace wdtest
