// update KERNEL ARCHIVE through the control API: the System page's own update
// with the files named, its checks before anything is erased, its results, and
// an answer that leaves before the unit reboots.
#include "unit/menu/menu_branch_fixture.h"

#include <string>
#include <unistd.h>

#include "base/journal.h"
#include "menu/lcdmenu_system.h"
#include "support/unix_client.h"
#include "support/update_files.h"
#include "unit/core/api_client.h"

using txtest::api_req;
using txtest::has;
using txtest::kDown;
using txtest::kExit;
using txtest::kSelect;
using txtest::read_file;
using txtest::write_file;

namespace {

// Each test gets an API server on a socket inside the sandbox and one connected client; TearDown
// drops the client before stopping the server.
class ApiUpdate : public txtest::MenuBranchTest {
protected:
    ApiUpdate() : MenuBranchTest(false) {}
    void SetUp() override {
        MenuBranchTest::SetUp();
        // The System list starts at its first row, so the busy test's single kDown lands on the
        // update entry.
        m_menuSystem.state->sel = 0;
        m_menuSystem.state->cursorRow = 0;
        m_menuFirmwareUpdate.state->sel = 1;
        path_ = box_.path("api.sock");
        ASSERT_EQ(iApiServerStartAt(path_.c_str()), 0);
        client_ = txtest::unix_connect(path_);
        ASSERT_TRUE(client_.valid());
    }
    void TearDown() override {
        client_.reset();
        vApiServerStop();
        MenuBranchTest::TearDown();
    }
    // Sends the two paths as the request's arguments; the cases pass "-" for a file not given, and
    // with "-" as the archive no tar command runs.
    std::string update(const std::string& kernel, const std::string& archive) {
        return txtest::api_ask(client_.get(), api_req("update", {kernel, archive}));
    }
    // Commands the update runs are appended to this sandbox file; it reads empty before any
    // command.
    std::string shell_log() const { return read_file(box_.path("shell.log")); }
    // The sandbox file that stands for the kernel partition; the checks compare its start with the
    // image.
    std::string flash() const { return read_file(box_.path("root/dev/mtd4")); }

    std::string path_;
    platform::Fd client_;
};

// Deterministic bytes that vary along the buffer (i=1 gives 16, i=2 gives 32, truncated to a
// char), so a written image can be told apart from an empty or stale partition.
std::string kernel_data(std::size_t n) {
    std::string d(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        d[i] = static_cast<char>((i * 131) >> 3);
    return d;
}

} // namespace

TEST_F(ApiUpdate, TheFilesNamedGoThroughThePagesChecksAndSteps) {
    TX_SKIP_WITHOUT_TAR();
    const std::string image = txtest::uimage(kernel_data(6000));
    std::string corrupt = image;
    // Flips one byte 100 bytes past the 64-byte uImage header, so the header still parses but its
    // data no longer matches, and the update must refuse it before erasing.
    corrupt[64 + 100] ^= 0x55;
    const std::string archive = txtest::gzip(
        txtest::tar_image({{"bin/", "", '5', 0755, ""}, {"bin/app", "new app", '0', 0755, ""}}));
    write_file(box_.path("root/tmp/k.img"), image);
    write_file(box_.path("root/tmp/bad.img"), corrupt);
    write_file(box_.path("root/tmp/fw.tar.gz"), archive);
    // The page's own files are not what the API was asked to install.
    write_file(box_.path("root/tmp/uImage_DM810X_BCH_120_DVR"), corrupt);
    struct Case {
        const char* name;
        const char* kernel;
        const char* archive;
        const char* answer;
        const char* log; // the commands run
        int reboots;
    } cases[] = {
        {"no file", "-", "-", R"("code":"bad_arguments")", "", 0},
        {"relative path", "tmp/k.img", "-", R"("code":"bad_arguments")", "", 0},
        {"a way out", "/tmp/../tmp/k.img", "-", R"("code":"bad_arguments")", "", 0},
        {"a command in the name", "/tmp/k.img;reboot", "-", R"("code":"bad_arguments")", "", 0},
        {"a space in the name", "/tmp/k img", "-", R"("code":"bad_arguments")", "", 0},
        {"no such kernel", "/tmp/none.img", "/tmp/fw.tar.gz",
         R"("error":"Firmware update failed! kernel: no such file; nothing changed","code":"refused")",
         "", 0},
        {"corrupt kernel: nothing at all", "/tmp/bad.img", "/tmp/fw.tar.gz", R"("code":"refused")",
         "", 0},
        {"kernel only: written, no reboot", "/tmp/k.img", "-", R"("ok":true,"result":"kernel")",
         "flash_eraseall /dev/mtd4\nnandwrite /dev/mtd4 -p /tmp/k.img\n", 0},
        {"both: the answer, then the reboot", "/tmp/k.img", "/tmp/fw.tar.gz",
         R"("ok":true,"result":"rebooting")",
         "tar -tzf /tmp/fw.tar.gz\nflash_eraseall /dev/mtd4\nnandwrite /dev/mtd4 -p "
         "/tmp/k.img\ntar -xzf /tmp/fw.tar.gz -C /opt/dvr_rdk/\nreboot\n",
         1},
    };
    // Cases run in order against shared sandbox files, so each one first removes the log, the
    // partition and the installed app and zeroes the reboot count; only its own effects are then
    // checked.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(box_.path("shell.log").c_str());
        ::unlink(box_.path("root/dev/mtd4").c_str());
        ::unlink(box_.path("root/opt/dvr_rdk/bin/app").c_str());
        txtest::g_reboots = 0;
        const std::string a = update(c.kernel, c.archive);
        EXPECT_TRUE(has(a, c.answer)) << a;
        EXPECT_EQ(shell_log(), c.log);
        EXPECT_EQ(txtest::g_reboots, c.reboots);
        // Only the full update reboots; the second screen line at that moment and the unpacked app
        // show it finished before rebooting.
        if (c.reboots == 1) {
            EXPECT_EQ(txtest::g_screen_at_reboot[1], " Rebooting...!  ");
            EXPECT_EQ(read_file(box_.path("root/opt/dvr_rdk/bin/app")), "new app");
        }
        // The partition begins with the image exactly when the expected log includes nandwrite, so
        // every refused case leaves the flash untouched.
        const bool written = has(c.log, "nandwrite");
        EXPECT_EQ(flash().compare(0, image.size(), image) == 0, written);
    }
}

// While the question is open, the API answers busy and runs no command; after the user leaves it,
// the same request writes the kernel.
TEST_F(ApiUpdate, IsRefusedWhileAUserHasTheUpdateQuestionOpen) {
    write_file(box_.path("root/tmp/k.img"), txtest::uimage(kernel_data(3000)));
    open_branch(txtest::kTopSystem);
    press(kDown);
    press(kSelect); // "Firmware update?"
    const std::string before = shell_log();
    EXPECT_TRUE(has(update("/tmp/k.img", "-"), R"("code":"busy")"));
    EXPECT_EQ(shell_log(), before);
    press(kExit);
    EXPECT_TRUE(has(update("/tmp/k.img", "-"), R"("result":"kernel")"));
}
