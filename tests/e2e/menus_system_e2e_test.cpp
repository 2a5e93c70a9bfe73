// The system menu in the running unit: "Default set" restores the factory
// settings, tells the Wi-Fi module and power-cycles the unit; a firmware update
// with valid files in root/tmp writes the flash and power-cycles, with a
// corrupt kernel image it writes nothing and the unit stays up.
#include "menu_panel_e2e.h"

#include <sys/stat.h>

#include "support/update_files.h"

namespace {

using txtest::read_file;
using txtest::Rows;

const Rows kSystemList = {".Default set    ", " Firmware updat."};
const Rows kSystemAtUpdate = {" Default set    ", ".Firmware updat."};

class MenusSystemE2E : public txtest::PanelUnitE2E {
protected:
    // From the home screen to the System list, wherever the top menu was left.
    ::testing::AssertionResult to_system() {
        auto r = press("select");
        if (r)
            r = press("up", 6);
        if (r)
            r = shows(txtest::kTopFirst);
        if (r)
            r = press("down", 6);
        if (r)
            r = press_until("select", kSystemList);
        return r;
    }
    std::string reboots() const { return read_file(file("reboots")); }

    // Update files in the sandbox's /tmp before the unit starts.
    void put_update_files(bool corrupt) {
        ::mkdir(dir().c_str(), 0755);
        ::mkdir(file("root").c_str(), 0755);
        ::mkdir(file("root/tmp").c_str(), 0755);
        std::string data(20000, '\0');
        for (std::size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<char>((i * 131) >> 3);
        image_ = txtest::uimage(data);
        std::string img = image_;
        if (corrupt)
            img[64 + 100] ^= 0x55;
        txtest::write_file(file("root/tmp/uImage_DM810X_BCH_120_DVR"), img);
        txtest::write_file(
            file("root/tmp/ti810x_update_tx.tar.gz"),
            txtest::gzip(txtest::tar_image(
                {{"bin/", "", '5', 0755, ""}, {"bin/update-stamp", "new", '0', 0644, ""}})));
    }

    std::string image_;
};

} // namespace

TEST_F(MenusSystemE2E, DefaultSetRestoresFactorySettingsTellsTheModuleAndPowerCycles) {
    start();
    ASSERT_TRUE(module_reported());
    constexpr std::size_t kTally = offsetof(SysParam, strTally.usMode);
    // A setting away from its factory value: tally mode "Link status".
    ASSERT_TRUE(press_until("select", txtest::kTopFirst));
    ASSERT_TRUE(press("down", 3));
    ASSERT_TRUE(press("select"));
    ASSERT_TRUE(press("select"));
    ASSERT_TRUE(press("right"));
    ASSERT_TRUE(press_until("select", {".Tally mode     ", "                "}));
    ASSERT_EQ(settings_at(kTally, 2), std::string("\x01\x00", 2));
    ASSERT_TRUE(press("exit", 2));

    ASSERT_TRUE(to_system());
    ASSERT_TRUE(press_until("select", {"  Default set?  ", "    Yes/No      "}));
    ASSERT_TRUE(press("left"));
    ASSERT_TRUE(press_nowait("select"));
    ASSERT_TRUE(txtest::wait_until([&] { return reboots() == "1\n" || reboots() == "1"; },
                                   txtest::kUnitUpMs))
        << run_->output() << reboots();
    EXPECT_NE(read_file(file("wifi.log")).find("cmd=4 SetDefault ip=192.168.98.100"),
              std::string::npos)
        << read_file(file("wifi.log"));
    EXPECT_EQ(settings_at(kTally, 2), std::string("\0\0", 2));
    EXPECT_NE(read_file(file("shell.log")).find("reboot\n"), std::string::npos);
    // The unit comes up again.
    EXPECT_TRUE(txtest::wait_until(
        [&] { return txtest::count_in_file(file("console.log"), txtest::kLoopReached) >= 2; },
        txtest::kUnitUpMs));
}

TEST_F(MenusSystemE2E, FirmwareUpdateWithValidFilesWritesTheFlashAndPowerCycles) {
    put_update_files(false);
    start();
    ASSERT_TRUE(to_system());
    ASSERT_TRUE(press("down"));
    ASSERT_TRUE(press_until("select", {"Firmware update?", "    Yes/No      "}));
    ASSERT_TRUE(press("left"));
    ASSERT_TRUE(press_nowait("select"));
    ASSERT_TRUE(txtest::wait_until([&] { return !reboots().empty(); }, txtest::kUnitUpMs))
        << run_->output();
    EXPECT_EQ(std::stoi(reboots()), 1);
    const std::string flash = read_file(file("root/dev/mtd4"));
    EXPECT_EQ(flash.compare(0, image_.size(), image_), 0);
    EXPECT_EQ(read_file(file("root/opt/dvr_rdk/bin/update-stamp")), "new");
}

TEST_F(MenusSystemE2E, FirmwareUpdateWithACorruptImageWritesNothingAndTheUnitStaysUp) {
    put_update_files(true);
    start();
    const std::string pid = read_file(file("daemon.pid"));
    ASSERT_TRUE(to_system());
    ASSERT_TRUE(press("down"));
    ASSERT_TRUE(press_until("select", {"Firmware update?", "    Yes/No      "}));
    ASSERT_TRUE(press("left"));
    ASSERT_TRUE(press_nowait("select"));
    ASSERT_TRUE(shows({"Firmware update ", "    failed!     "}, 3000));
    ASSERT_TRUE(shows(kSystemAtUpdate, 5000));
    EXPECT_FALSE(txtest::file_exists(file("root/dev/mtd4")));
    EXPECT_FALSE(txtest::file_exists(file("root/opt/dvr_rdk/bin/update-stamp")));
    EXPECT_FALSE(txtest::file_exists(file("reboots")));
    EXPECT_EQ(read_file(file("shell.log")).find("flash_eraseall"), std::string::npos);
    EXPECT_EQ(read_file(file("daemon.pid")), pid);
    EXPECT_NE(console().find("Firmware update aborted"), std::string::npos);
    // Still answering the panel.
    ASSERT_TRUE(press_until("exit", {" Status        .", ".System         "}));
}

// A FIFO at the kernel image's path (a good archive beside it): the update is
// refused at once instead of waiting for a writer with the buttons dead and
// the LCD frozen; nothing is erased or unpacked and the unit stays up.
TEST_F(MenusSystemE2E, FirmwareUpdateRefusesAFifoAndThePanelKeepsAnswering) {
    put_update_files(false);
    const std::string kernel = file("root/tmp/uImage_DM810X_BCH_120_DVR");
    txtest::put_not_a_file(kernel, txtest::NotAFile::Fifo);
    start();
    const std::string pid = read_file(file("daemon.pid"));
    ASSERT_TRUE(to_system());
    ASSERT_TRUE(press("down"));
    ASSERT_TRUE(press_until("select", {"Firmware update?", "    Yes/No      "}));
    ASSERT_TRUE(press("left"));
    txtest::FifoRelease release(kernel, 10000); // ends a wait that should not be
    ASSERT_TRUE(press_nowait("select"));
    ASSERT_TRUE(shows({"Firmware update ", "    failed!     "}, 3000));
    ASSERT_TRUE(shows(kSystemAtUpdate, 5000));
    EXPECT_NE(console().find("a FIFO, not a regular file"), std::string::npos);
    EXPECT_FALSE(txtest::file_exists(file("root/dev/mtd4")));
    EXPECT_FALSE(txtest::file_exists(file("root/opt/dvr_rdk/bin/update-stamp")));
    EXPECT_FALSE(txtest::file_exists(file("reboots")));
    EXPECT_EQ(read_file(file("daemon.pid")), pid);
    ASSERT_TRUE(press_until("exit", {" Status        .", ".System         "}));
}
