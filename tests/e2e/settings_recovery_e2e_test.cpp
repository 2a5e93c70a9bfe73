// A unit whose settings files are unusable still comes up: on factory
// settings, with its front panel and network, keeping the unusable main file
// as "sysconfig.bad".
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>

#include "support/sys_param_util.h"
#include "support/txsim_harness.h"

using txtest::read_file;

namespace {

constexpr int kEventMs = 15000;

// A saved record that is not the factory one (own address 10.1.2.3, bit rate
// "5 Mbps"), with one byte damaged so that its checksum no longer fits.
std::string damaged_settings() {
    std::string img = ptest::factory_image(7);
    std::memset(&img[172], 0, 16);
    ptest::put_text(img, 172, "010.001.002.003");
    ptest::put_u16(img, 208, 1);
    ptest::seal(img);
    img[300] = static_cast<char>(img[300] ^ 0x04);
    return img;
}

// Starts the unit in dir and waits for its supervision loop; then checks that
// it runs on the factory settings: network, codec launch and front panel.
void expect_up_on_factory_settings(const std::string& dir) {
    txtest::TxsimOptions o;
    o.dir = dir;
    txtest::Txsim run(o);
    ASSERT_TRUE(txtest::wait_for_loop(dir, kEventMs))
        << run.output() << read_file(dir + "/console.log");

    const std::string console = read_file(dir + "/console.log");
    EXPECT_NE(console.find("\n\r [host] init system parameter ok"), std::string::npos) << console;
    const std::string shell = read_file(dir + "/shell.log");
    EXPECT_NE(shell.find("ifconfig eth0 192.168.98.112 up\n"), std::string::npos) << shell;
    EXPECT_NE(shell.find("route add default  gw 192.168.98.1\n"), std::string::npos) << shell;
    EXPECT_NE(shell.find("./bin/dvr_rdk_demo_mcfw_api.out 2 5 192.168.98.112 &\n"),
              std::string::npos)
        << shell;
    // The front panel answers, its LCD written without a lost write, and the
    // fan runs.
    const std::string sock = dir + "/board.sock";
    const std::string lcd = txtest::sock_request(sock, "lcd");
    EXPECT_EQ(lcd.rfind("{\"rows\":[", 0), 0u) << lcd;
    EXPECT_NE(lcd.find("\"lost\":0}"), std::string::npos) << lcd;
    EXPECT_NE(txtest::sock_request(sock, "leds").find("\"fan\":1"), std::string::npos);

    EXPECT_EQ(read_file(dir + "/sysconfig"), ptest::factory_image(1));
    EXPECT_EQ(read_file(dir + "/.sysconfig-bak"), ptest::factory_image(1));
}

bool is_fifo(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
}

} // namespace

TEST(SettingsRecoveryE2E, DamagedMainFileWithoutBackupStartsOnFactorySettingsAndIsKept) {
    txtest::TempDir tmp;
    const std::string dir = tmp.file("unit");
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    const std::string damaged = damaged_settings();
    txtest::write_file(dir + "/sysconfig", damaged);

    expect_up_on_factory_settings(dir);
    EXPECT_EQ(read_file(dir + "/sysconfig.bad"), damaged);
    EXPECT_NE(read_file(dir + "/console.log")
                  .find("\n\r [host] siSysParamInit: unusable sysconfig kept as sysconfig.bad.\n"),
              std::string::npos);
}

// A FIFO where the settings file belongs: the start-up does not wait on it;
// the save replaces it with a regular file.
TEST(SettingsRecoveryE2E, FifoAsMainFileDoesNotHoldTheStartUp) {
    txtest::TempDir tmp;
    const std::string dir = tmp.file("unit");
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    ASSERT_EQ(::mkfifo((dir + "/sysconfig").c_str(), 0644), 0);

    expect_up_on_factory_settings(dir);
    EXPECT_FALSE(is_fifo(dir + "/sysconfig"));
    EXPECT_FALSE(txtest::file_exists(dir + "/sysconfig.bad")) << "a FIFO holds nothing to keep";
}
