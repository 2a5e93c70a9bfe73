// The launcher's power switch, DIR/txsim.sock: a power cycle cuts the power at
// once (SIGKILL to the daemon's whole group, no shutdown code) and counts a
// reboot; off and on; the state it reports; requests it refuses.
#include <gtest/gtest.h>

#include <csignal>
#include <nlohmann/json.hpp>
#include <string>

#include "support/txsim_harness.h"

namespace {

using nlohmann::json;
using txtest::file_exists;
using txtest::read_file;

constexpr int kWaitMs = 15000;

// A stand-in daemon: leaves a child in its group (as the codec process is),
// and would note a SIGTERM, which a cut of the power must not send.
constexpr char kDaemon[] = "#!/bin/sh\n"
                           "trap 'echo term >> \"$PWD/term.log\"; exit 0' TERM\n"
                           "sleep 300 &\n"
                           "echo $! > \"$PWD/child.$$\"\n"
                           "for i in $(seq 600); do sleep 0.5; done\n";

class PowerSwitch : public ::testing::Test {
protected:
    void SetUp() override {
        txtest::TxsimOptions o;
        o.dir = tmp_.file("unit");
        o.env = {"TXSIM_DAEMON=" + txtest::write_script(tmp_.file("daemon.sh"), kDaemon)};
        unit_ = tmp_.file("unit");
        txsim_ = std::make_unique<txtest::Txsim>(o);
        ASSERT_TRUE(txtest::wait_until([&] { return state().is_object(); }, kWaitMs))
            << txsim_->output();
    }

    json ask(const std::string& line) const {
        return json::parse(txtest::sock_request(unit_ + "/txsim.sock", line), nullptr, false);
    }
    json state() const { return ask("state"); }
    long pid() const {
        json s = state();
        return s.is_object() && s["pid"].is_number() ? s["pid"].get<long>() : 0;
    }
    // The pid of the stand-in's background child, once it has written it.
    long child_of(long daemon) const {
        const std::string path = unit_ + "/child." + std::to_string(daemon);
        long child = 0;
        txtest::wait_until(
            [&] {
                child = std::atol(read_file(path).c_str());
                return child > 0;
            },
            kWaitMs);
        return child;
    }

    txtest::TempDir tmp_;
    std::string unit_;
    std::unique_ptr<txtest::Txsim> txsim_;
};

TEST_F(PowerSwitch, CycleKillsTheWholeUnitAtOnceAndCountsAReboot) {
    json s = state();
    EXPECT_EQ(s["power"], "on");
    EXPECT_EQ(s["starts"], 1);
    EXPECT_EQ(s["reboots"], 0);
    const long old_pid = pid();
    ASSERT_GT(old_pid, 0);
    EXPECT_EQ(read_file(unit_ + "/daemon.pid"), std::to_string(old_pid) + "\n");
    const long child = child_of(old_pid);
    ASSERT_GT(child, 0);

    json a = ask("power cycle");
    ASSERT_EQ(a["ok"], true) << a.dump();
    ASSERT_TRUE(a["pid"].is_number()) << a.dump();
    const long new_pid = a["pid"].get<long>();
    EXPECT_NE(new_pid, old_pid);

    // The old daemon and what it started are gone, without its shutdown code.
    EXPECT_FALSE(txtest::pid_exists(static_cast<pid_t>(old_pid)));
    EXPECT_FALSE(txtest::pid_exists(static_cast<pid_t>(child)));
    EXPECT_FALSE(file_exists(unit_ + "/term.log")) << read_file(unit_ + "/term.log");

    s = state();
    EXPECT_EQ(s["power"], "on");
    EXPECT_EQ(s["pid"], new_pid);
    EXPECT_EQ(s["starts"], 2);
    EXPECT_EQ(s["reboots"], 1);
    EXPECT_EQ(read_file(unit_ + "/reboots"), "1\n");
    EXPECT_EQ(read_file(unit_ + "/daemon.pid"), std::to_string(new_pid) + "\n");
    EXPECT_TRUE(txtest::pid_exists(static_cast<pid_t>(new_pid)));
    EXPECT_NE(txsim_->output().find("txsim: power cycle 1"), std::string::npos) << txsim_->output();

    // A second cycle counts on.
    ASSERT_EQ(ask("power cycle")["ok"], true);
    EXPECT_EQ(state()["reboots"], 2);
    EXPECT_EQ(txsim_->wait(0), -1) << "the launcher ended: " << txsim_->output();
}

TEST_F(PowerSwitch, OffKeepsTheLauncherUpUntilOn) {
    const long old_pid = pid();
    const long child = child_of(old_pid);
    json a = ask("power off");
    ASSERT_EQ(a["ok"], true) << a.dump();
    EXPECT_TRUE(a["pid"].is_null());
    EXPECT_FALSE(txtest::pid_exists(static_cast<pid_t>(old_pid)));
    EXPECT_FALSE(txtest::pid_exists(static_cast<pid_t>(child)));
    EXPECT_FALSE(file_exists(unit_ + "/term.log"));

    json s = state();
    EXPECT_EQ(s["power"], "off");
    EXPECT_TRUE(s["pid"].is_null());
    // Switched off, the unit stays off: the launcher does not take the
    // daemon's end for one of its own, and a cycle needs the power on.
    EXPECT_FALSE(txtest::wait_until([&] { return txsim_->wait(0) != -1; }, 1000))
        << txsim_->output();
    EXPECT_EQ(ask("power off")["ok"], true);
    a = ask("power cycle");
    EXPECT_EQ(a["ok"], false);
    EXPECT_EQ(a["error"], "power is off");

    a = ask("power on");
    ASSERT_EQ(a["ok"], true) << a.dump();
    ASSERT_TRUE(a["pid"].is_number());
    s = state();
    EXPECT_EQ(s["power"], "on");
    EXPECT_EQ(s["starts"], 2);
    EXPECT_EQ(s["reboots"], 0) << "off and on is not a reboot";
    EXPECT_EQ(read_file(unit_ + "/daemon.pid"), std::to_string(a["pid"].get<long>()) + "\n");
    EXPECT_EQ(ask("power on")["pid"], a["pid"]) << "on when on changes nothing";
}

TEST_F(PowerSwitch, StateNamesTheEmulatorsAndBadRequestsAreRefused) {
    json s = state();
    ASSERT_TRUE(s["emulators"].is_object()) << s.dump();
    EXPECT_EQ(s["emulators"]["codec"], false); // left out: --no-codec
    EXPECT_FALSE(s["emulators"].contains("peer")) << s.dump();

    for (const char* bad : {"", "power", "power sideways", "state now", "reboot", "power on on"}) {
        json a = ask(bad);
        EXPECT_EQ(a["ok"], false) << "'" << bad << "': " << a.dump();
        EXPECT_TRUE(a["error"].is_string()) << "'" << bad << "': " << a.dump();
    }
    const std::string too_long(300, 'x');
    EXPECT_EQ(ask(too_long)["error"], "request too long");
    EXPECT_EQ(state()["power"], "on") << "the switch still answers";
}

TEST_F(PowerSwitch, StoppingTheLauncherRemovesTheSocket) {
    ASSERT_TRUE(file_exists(unit_ + "/txsim.sock"));
    txsim_->signal(SIGTERM);
    EXPECT_EQ(txsim_->wait(kWaitMs), 0) << txsim_->output();
    EXPECT_FALSE(file_exists(unit_ + "/txsim.sock"));
}

} // namespace
