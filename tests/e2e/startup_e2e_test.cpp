// The unit's first start and a start after the main settings file was damaged,
// seen from outside: settings files, shell log and console of the virtual unit.
#include <gtest/gtest.h>

#include <string>

#include "support/sys_param_util.h"
#include "support/txsim_harness.h"

using txtest::read_file;

namespace {

constexpr int kRunMs = 60000;

// Runs the unit until its supervision loop is reached for the n-th time in
// this sandbox (console.log keeps earlier starts), then stops it.
txtest::TxsimResult run_until_loop(const std::string& dir, int n) {
    txtest::TxsimOptions o;
    o.dir = dir;
    const std::string reached = "[ \"$(grep -c -- '" + std::string(txtest::kLoopReached) +
                                "' console.log 2>/dev/null)\" -ge " + std::to_string(n) + " ]";
    o.cmd = {"sh", "-c",
             "i=0; while ! " + reached + " && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done; " +
                 reached};
    return txtest::run_txsim(o, kRunMs);
}

} // namespace

TEST(StartupE2E, FirstStartWritesFactorySettingsAndConfiguresTheUnit) {
    txtest::TempDir tmp;
    const std::string dir = tmp.file("unit");
    auto r = run_until_loop(dir, 1);
    ASSERT_EQ(r.status, 0) << r.output << read_file(dir + "/console.log");

    const std::string factory = ptest::factory_image(1);
    EXPECT_EQ(read_file(dir + "/sysconfig"), factory);
    EXPECT_EQ(read_file(dir + "/.sysconfig-bak"), factory);
    // The network and codec lines in this order (levels, the queue key file and
    // the saves' "sync" come in between).
    const std::string shell = read_file(dir + "/shell.log");
    const std::size_t ifc = shell.find("ifconfig eth0 192.168.98.112 up\n");
    const std::size_t route = shell.find("route add default  gw 192.168.98.1\n");
    const std::size_t codec = shell.find("./bin/dvr_rdk_demo_mcfw_api.out 2 5 192.168.98.112 &\n");
    EXPECT_NE(ifc, std::string::npos) << shell;
    EXPECT_LT(ifc, route) << shell;
    EXPECT_NE(route, std::string::npos) << shell;
    EXPECT_LT(route, codec) << shell;
    EXPECT_NE(codec, std::string::npos) << shell;
    const std::string console = read_file(dir + "/console.log");
    EXPECT_NE(console.find("\n\r [host] init system parameter ok"), std::string::npos) << console;
    EXPECT_NE(console.find("############gw 192.168.98.1##############"), std::string::npos);
}

TEST(StartupE2E, DamagedMainFileIsRestoredFromTheBackup) {
    txtest::TempDir tmp;
    const std::string dir = tmp.file("unit");
    ASSERT_EQ(run_until_loop(dir, 1).status, 0);

    // Power off, flip a byte of the SSID in the main file, power on again.
    std::string damaged = read_file(dir + "/sysconfig");
    ASSERT_EQ(damaged.size(), 1024u);
    damaged[20] ^= 0x01;
    txtest::write_file(dir + "/sysconfig", damaged);
    auto r = run_until_loop(dir, 2);
    ASSERT_EQ(r.status, 0) << r.output;

    const std::string console = read_file(dir + "/console.log");
    EXPECT_NE(console.find("\n\r [host] Main sysparam chksum err, use bak param."),
              std::string::npos)
        << console;
    EXPECT_NE(console.find("\n\r [host] Bak Sysparam is OK, use bak param"), std::string::npos);
    // The main file is the backup again, saved once more.
    std::string restored = read_file(dir + "/sysconfig");
    EXPECT_EQ(restored, ptest::factory_image(2));
    EXPECT_EQ(read_file(dir + "/.sysconfig-bak"), ptest::factory_image(1));
}
