// The virtual unit's watchdog with its default timeout: a hung thread resets
// the unit within 15 s and 5 s; an orderly stop (SIGTERM, the power switched
// off) is no reset; a daemon that dies without the magic close is reset as
// the board's watchdog would; a healthy unit is never reset.
#include <csignal>
#include <thread>

#include "watchdog_e2e.h"

namespace {

using txtest::count_in_file;
using txtest::read_file;
using txtest::sock_request;
using wdtest::json;

class Watchdog : public wdtest::WatchdogUnit {
protected:
    long daemon_pid() const {
        const json s = state();
        return s.is_object() && s["pid"].is_number() ? s["pid"].get<long>() : 0;
    }
};

TEST_F(Watchdog, WithTheDefaultTimeoutAHungLoopIsResetAndAHealthyUnitIsNot) {
    start(15);
    json s = state();
    EXPECT_EQ(s["watchdog"], "armed") << s.dump();
    EXPECT_EQ(s["watchdog_resets"], 0);
    EXPECT_NE(read_file(file("console.log")).find("watchdog started, timeout 15 s"),
              std::string::npos);
    // Up and busy for longer than the timeout: no reset.
    for (int i = 0; i < 4; ++i) {
        (void)board(i % 2 == 0 ? "sdi 12" : "sdi 10");
        std::this_thread::sleep_for(std::chrono::seconds(5));
    }
    EXPECT_EQ(resets(), 0);
    // Past the last input change's encoder restart (its 5 s wait is kicked
    // for by the guard), so that the hang takes at the loop's next pass.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    hang_row("main");
}

TEST_F(Watchdog, AnOrderlyStopIsNoResetAndADeathWithoutTheMagicCloseIs) {
    start(8);
    const long wait_ms = 8000 + wdtest::kResetSlackMs;
    struct Case {
        const char* how;
        bool reset;
    };
    for (const Case c : {Case{"power off", false}, Case{"SIGTERM", false}, Case{"SIGKILL", true}}) {
        SCOPED_TRACE(c.how);
        const long before = resets();
        const std::size_t loops = count_in_file(file("console.log"), txtest::kLoopReached);
        const long pid = daemon_pid();
        ASSERT_GT(pid, 0);
        if (std::string(c.how) == "power off") {
            ASSERT_TRUE(txtest::answer_ok(sock_request(file("txsim.sock"), "power off")));
        } else {
            ASSERT_EQ(::kill(static_cast<pid_t>(pid), c.reset ? SIGKILL : SIGTERM), 0);
        }
        const bool came = txtest::wait_until([&] { return resets() > before; }, wait_ms);
        EXPECT_EQ(came, c.reset) << read_file(file("console.log"));
        if (!c.reset) {
            EXPECT_EQ(state()["watchdog"], "idle") << state().dump();
            // Back on through the switch: the launcher does not restart a
            // daemon that ended by itself.
            const bool off = std::string(c.how) == "power off";
            ASSERT_TRUE(txtest::answer_ok(
                sock_request(file("txsim.sock"), off ? "power on" : "power cycle")));
        }
        ASSERT_TRUE(txtest::wait_for_another(file("console.log"), txtest::kLoopReached, loops,
                                             wdtest::kUpMs));
    }
}

TEST_F(Watchdog, WithoutAWatchdogTheUnitRunsOnAndAHangIsNoReset) {
    start(0);
    EXPECT_EQ(state()["watchdog"], "off") << state().dump();
    EXPECT_NE(read_file(file("console.log")).find("watchdog unavailable"), std::string::npos);
    ASSERT_TRUE(txtest::answer_ok(board("hang wifi")));
    EXPECT_FALSE(txtest::wait_until([&] { return resets() != 0; }, 8000 + wdtest::kResetSlackMs));
    // The rest of the unit goes on: the guard still names the thread.
    EXPECT_NE(read_file(file("console.log")).find("watchdog: thread wifi stuck for "),
              std::string::npos);
    panel_works();
}

} // namespace
