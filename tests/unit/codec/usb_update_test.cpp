// Firmware update: image and archive checks, and the update sequence against the
// virtual unit's flash, tar and reboot emulations.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <sys/stat.h>
#include <zlib.h>

#include "codec/usb_update.h"
#include "codec_console.h"
#include "platform/platform.h"
#include "platform/sim/sim_shell.h"
#include "support/journal_probe.h"
#include "support/sandbox.h"
#include "support/update_files.h"

using ConsoleCapture = txtest::CodecConsole;
using txtest::file_exists;
using txtest::read_file;
using txtest::TarEntry;
using txtest::write_file;

namespace {

// Counts the calls the emulated shell makes to the reboot hook. SetUp resets it, and tests that
// build their own sandbox inside a loop reset it themselves.
int g_reboots = 0;
// Holds the reboot count at the moment the rebooting screen was shown. It stays -1 if the screen
// was never shown, so 0 means the screen came before any reboot.
int g_reboots_when_screen_shown = -1;
void count_reboot() {
    ++g_reboots;
}
void show_rebooting_screen() {
    g_reboots_when_screen_shown = g_reboots;
}

// Builds a deterministic, non-constant payload so that a changed byte alters the CRC. For example,
// i=1 gives 131>>3 = 16 and i=2 gives 262>>3 = 32; the narrowing to char keeps only the low byte.
std::string kernel_data(std::size_t n) {
    std::string d(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        d[i] = static_cast<char>((i * 131) >> 3);
    return d;
}

// Fixture for the whole update sequence. Each test gets a fresh sandbox in box_, and the reboot
// hook is installed before the test and removed after it. TearDown also clears any forced command
// failure, so a failing assert cannot leak that state into the next test.
class Update : public ::testing::Test {
protected:
    void SetUp() override {
        g_reboots = 0;
        g_reboots_when_screen_shown = -1;
        sim::shell_set_reboot_hook(count_reboot);
    }
    void TearDown() override {
        sim::shell_set_reboot_hook(nullptr);
        sim::shell_set_failing(nullptr);
    }

    // Paths under the sandbox's root/ directory stand for the unit's absolute paths: the code
    // under test is given "/tmp/uImage_DM810X_BCH_120_DVR", and the test writes the same file at
    // root/tmp/... in the sandbox.
    std::string kernel_path() const { return box_.path("root/tmp/uImage_DM810X_BCH_120_DVR"); }
    std::string archive_path() const { return box_.path("root/tmp/ti810x_update_tx.tar.gz"); }
    std::string flash() const { return read_file(box_.path("root/dev/mtd4")); }
    // shell.log collects one line for each command the emulated shell runs. A test that expects ""
    // or checks that the file is absent is asserting that no command ran at all.
    std::string shell_log() const { return read_file(box_.path("shell.log")); }

    void put_kernel(const std::string& bytes) { write_file(kernel_path(), bytes); }
    void put_archive(const std::string& bytes) { write_file(archive_path(), bytes); }
    // The archive holds a directory entry ('5') and a regular file ('0'). Once it is unpacked, the
    // file appears at root/opt/dvr_rdk/bin/dvr_rdk_demo_mcfw_api.out.
    void put_good_archive() {
        put_archive(txtest::gzip(txtest::tar_image({
            {"bin/", "", '5', 0755, ""},
            {"bin/dvr_rdk_demo_mcfw_api.out", "new codec", '0', 0755, ""},
        })));
    }
    // A partition holding an older kernel, as on a unit in service.
    void put_old_flash() {
        // Fills the partition with 0xff and places a 5000-byte image at its start: 4936 bytes of
        // data plus the 64-byte header. The later tests compare against old_flash_ to prove the
        // partition was left untouched.
        old_flash_ = std::string(sim::kMtdSize, '\xff');
        old_flash_.replace(0, 5000, txtest::uimage(kernel_data(5000 - 64)));
        write_file(box_.path("root/dev/mtd4"), old_flash_);
    }

    // Runs the full update with the console captured while cap is alive. The output is handed back
    // only when the caller asks for it.
    UsbUpdateResult run(std::string* console = nullptr) {
        ConsoleCapture cap;
        UsbUpdateResult r = iUsbUpdateRun(show_rebooting_screen);
        if (console != nullptr)
            *console = cap.take();
        return r;
    }

    txtest::TempSandbox box_;
    std::string old_flash_;
};

TEST(UpdateCrc, MatchesTheStandardCrc32) {
    // 0xCBF43926 is the standard CRC-32 check value for "123456789".
    EXPECT_EQ(uiUpdateCrc32(0, "123456789", 9), 0xCBF43926u);
    const std::string data = kernel_data(100000);
    const auto want = static_cast<std::uint32_t>(
        ::crc32(0L, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
    // The same result as zlib's crc32 over 100000 bytes shows that the polynomial, initial value
    // and final inversion all match.
    EXPECT_EQ(uiUpdateCrc32(0, data.data(), data.size()), want);
    // Continued over pieces.
    EXPECT_EQ(
        uiUpdateCrc32(uiUpdateCrc32(0, data.data(), 777), data.data() + 777, data.size() - 777),
        want);
}

TEST_F(Update, KernelImageCheck) {
    const std::string good = txtest::uimage(kernel_data(10000));
    auto with = [&](std::size_t at, char byte) {
        std::string s = good;
        s[at] = byte;
        return s;
    };
    // The header below claims 12288 data bytes while the file carries only 10000. Its header CRC
    // is recomputed, so only the size check can reject it.
    std::string size_too_big = good; // header claims more data than the file has
    std::string head = good.substr(0, 64);
    head[12] = 0;
    head[13] = 0;
    // Bytes 12..15 hold the data size most significant byte first, here 0x00003000.
    head[14] = 0x30; // 12288 bytes
    head[15] = 0;
    // The CRC field at bytes 4..7 is zeroed before the header CRC is computed over all 64 bytes.
    // The result is then stored back in network byte order.
    head[4] = head[5] = head[6] = head[7] = 0;
    const auto hcrc =
        static_cast<std::uint32_t>(::crc32(0L, reinterpret_cast<const Bytef*>(head.data()), 64));
    const std::uint32_t be = htonl(hcrc);
    std::memcpy(&head[4], &be, 4);
    size_too_big.replace(0, 64, head);

    struct Case {
        const char* why;
        std::string bytes;
        int result;
    };
    const Case cases[] = {
        {"valid", good, 0},
        {"valid, longer than its size", good + std::string(3000, '\xff'), 0},
        {"bad magic", with(0, 0x28), -1},
        {"header byte changed", with(40, 'X'), -1},
        {"header CRC changed", with(7, static_cast<char>(good[7] ^ 1)), -1},
        {"data byte changed", with(64 + 5000, static_cast<char>(good[64 + 5000] ^ 0x80)), -1},
        {"last data byte changed", with(good.size() - 1, static_cast<char>(good.back() ^ 1)), -1},
        {"truncated data", good.substr(0, good.size() - 1), -1},
        {"only the header", good.substr(0, 64), -1},
        {"shorter than a header", good.substr(0, 63), -1},
        {"empty", "", -1},
        {"size beyond the file", size_too_big, -1},
        {"no data", txtest::uimage(""), -1},
        {"not Linux (os 2, NetBSD)", txtest::uimage(kernel_data(10000), "k", {2, 2, 2}), -1},
        {"not ARM (arch 3, x86)", txtest::uimage(kernel_data(10000), "k", {5, 3, 2}), -1},
        {"not ARM (arch 22, ARM64)", txtest::uimage(kernel_data(10000), "k", {5, 22, 2}), -1},
        {"not a kernel (type 3, ramdisk)", txtest::uimage(kernel_data(10000), "k", {5, 2, 3}), -1},
        {"not a kernel (type 6, script)", txtest::uimage(kernel_data(10000), "k", {5, 2, 6}), -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        put_kernel(c.bytes);
        std::string out;
        {
            ConsoleCapture cap;
            EXPECT_EQ(iCheckKernelImage("/tmp/uImage_DM810X_BCH_120_DVR"), c.result);
            out = cap.take();
        }
        // Only a rejection must print the message. The valid cases are not checked for output.
        if (c.result != 0) {
            EXPECT_NE(out.find("Kernel image /tmp/uImage_DM810X_BCH_120_DVR rejected"),
                      std::string::npos)
                << out;
        }
    }
    // The capture only keeps the message for a missing file off the test's output.
    ConsoleCapture quiet;
    EXPECT_EQ(iCheckKernelImage("/tmp/none"), -1);
    // Checking an image must never go through the shell; the log would exist if any command had
    // run.
    EXPECT_FALSE(file_exists(box_.path("shell.log"))); // a check runs nothing
}

TEST_F(Update, NeitherFilePresentOnlyReports) {
    std::string out;
    const std::uint32_t since = uiJournalLastSeq();
    EXPECT_EQ(run(&out), USB_UPDATE_NOTHING);
    // Exactly one refusal entry is expected since the sequence number taken before the run.
    const auto refused = txtest::journal_of(since, JournalCode::UpdateRefused);
    ASSERT_EQ(refused.size(), 1u) << txtest::journal_dump(since);
    EXPECT_EQ(refused[0].text, "no update files");
    EXPECT_EQ(shell_log(), "");
    EXPECT_NE(out.find("/tmp/uImage_DM810X_BCH_120_DVR does not exist"), std::string::npos) << out;
    EXPECT_NE(out.find("/tmp/ti810x_update_tx.tar.gz does not exist"), std::string::npos) << out;
    EXPECT_EQ(g_reboots, 0);
}

TEST_F(Update, OnlyKernelIsWrittenWithoutReboot) {
    put_old_flash();
    // 7000 data bytes plus the 64-byte header give 7064 bytes.
    const std::string image = txtest::uimage(kernel_data(7000)); // 7064 bytes: 4 pages
    put_kernel(image);
    EXPECT_EQ(run(), USB_UPDATE_KERNEL);
    EXPECT_EQ(shell_log(), "flash_eraseall /dev/mtd4\n"
                           "nandwrite /dev/mtd4 -p /tmp/uImage_DM810X_BCH_120_DVR\n");
    const std::string f = flash();
    ASSERT_EQ(f.size(), sim::kMtdSize);
    EXPECT_EQ(f.substr(0, image.size()), image);
    // Everything after the new image stays 0xff, so nothing was written past the image's own
    // length.
    EXPECT_EQ(f.substr(image.size()), std::string(sim::kMtdSize - image.size(), '\xff'));
    EXPECT_EQ(g_reboots, 0);
    // A kernel-only update neither reboots nor shows the rebooting screen.
    EXPECT_EQ(g_reboots_when_screen_shown, -1);
}

TEST_F(Update, OnlyArchiveIsUnpackedThenTheUnitReboots) {
    TX_SKIP_WITHOUT_TAR();
    put_old_flash();
    put_good_archive();
    EXPECT_EQ(run(), USB_UPDATE_REBOOTING);
    EXPECT_EQ(shell_log(), "tar -tzf /tmp/ti810x_update_tx.tar.gz\n"
                           "tar -xzf /tmp/ti810x_update_tx.tar.gz -C /opt/dvr_rdk/\n"
                           "reboot\n");
    EXPECT_EQ(read_file(box_.path("root/opt/dvr_rdk/bin/dvr_rdk_demo_mcfw_api.out")), "new codec");
    // Comparing with == inside EXPECT_TRUE keeps a failure from printing two whole 4 MiB
    // partitions.
    EXPECT_TRUE(flash() == old_flash_); // kernel partition untouched
    EXPECT_EQ(g_reboots, 1);
    // 0 means the screen callback ran while the reboot count was still zero, that is, before the
    // reboot hook.
    EXPECT_EQ(g_reboots_when_screen_shown, 0); // the screen comes before the reboot
}

TEST_F(Update, BothFilesAreCheckedThenKernelWrittenArchiveUnpackedAndRebooted) {
    TX_SKIP_WITHOUT_TAR();
    // The image is exactly 2048 bytes, header included.
    const std::string image = txtest::uimage(kernel_data(2048 - 64));
    put_kernel(image);
    put_good_archive();
    const std::uint32_t since = uiJournalLastSeq();
    EXPECT_EQ(run(), USB_UPDATE_REBOOTING);
    const auto accepted = txtest::journal_of(since, JournalCode::UpdateAccepted);
    ASSERT_EQ(accepted.size(), 1u) << txtest::journal_dump(since);
    EXPECT_EQ(accepted[0].text, "kernel, archive");
    EXPECT_EQ(txtest::journal_of(since, JournalCode::UpdateRefused).size(), 0u);
    // The archive listing comes before the erase, so both files are checked before anything is
    // written. The kernel is written before the archive is unpacked.
    EXPECT_EQ(shell_log(), "tar -tzf /tmp/ti810x_update_tx.tar.gz\n"
                           "flash_eraseall /dev/mtd4\n"
                           "nandwrite /dev/mtd4 -p /tmp/uImage_DM810X_BCH_120_DVR\n"
                           "tar -xzf /tmp/ti810x_update_tx.tar.gz -C /opt/dvr_rdk/\n"
                           "reboot\n");
    EXPECT_EQ(flash().substr(0, image.size()), image);
    EXPECT_TRUE(file_exists(box_.path("root/opt/dvr_rdk/bin/dvr_rdk_demo_mcfw_api.out")));
    EXPECT_EQ(g_reboots, 1);
}

TEST_F(Update, BadFileChangesNothing) {
    const std::string good_image = txtest::uimage(kernel_data(9000));
    std::string bad_data = good_image;
    bad_data[100] = static_cast<char>(bad_data[100] ^ 0x01);
    // A valid archive, so that in the mixed cases the kernel alone causes the refusal.
    const std::string good_gz = txtest::gzip(txtest::tar_image({{"bin/new", "x", '0', 0755, ""}}));
    struct Case {
        const char* why;
        std::string kernel; // empty: no file
        std::string archive;
        // Matched as a prefix, since the full reason may carry further detail.
        const char* told; // the start of the journal's reason
    };
    const Case cases[] = {
        {"corrupt kernel alone", bad_data, "", "kernel: data CRC mismatch"},
        {"corrupt kernel with a good archive", bad_data, good_gz, "kernel: data CRC mismatch"},
        {"truncated kernel with a good archive", good_image.substr(0, 4000), good_gz,
         "kernel: file shorter"},
        {"kernel that is no image", std::string(9000, 'k'), good_gz, "kernel: bad magic"},
        {"corrupt archive with a good kernel", good_image, good_gz.substr(0, good_gz.size() / 2),
         "archive: listing failed"},
        {"archive that is no gzip", good_image, "plain text", "archive: listing failed"},
        {"archive leaving its directory", good_image,
         txtest::gzip(txtest::tar_image({{"../../etc/evil", "x", '0', 0644, ""}})),
         "archive: member outside"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        // All cases share the fixture's sandbox, so each one first restores the old partition and
        // removes the files and shell log left by the previous case.
        put_old_flash();
        ::unlink(kernel_path().c_str());
        ::unlink(archive_path().c_str());
        ::unlink(box_.path("shell.log").c_str());
        // An empty kernel or archive string means that file is absent for the case.
        if (!c.kernel.empty())
            put_kernel(c.kernel);
        if (!c.archive.empty())
            put_archive(c.archive);
        std::string out;
        const std::uint32_t since = uiJournalLastSeq();
        EXPECT_EQ(run(&out), USB_UPDATE_FAILED);
        const auto refused = txtest::journal_of(since, JournalCode::UpdateRefused);
        ASSERT_EQ(refused.size(), 1u) << txtest::journal_dump(since);
#ifdef TX_SIM_NO_ARCHIVE
        // Without the tar emulation every archive's listing fails: the
        // refusal still comes before anything is written.
        const char* told = c.archive.empty() || std::strncmp(c.told, "kernel", 6) == 0
                               ? c.told
                               : "archive: listing failed";
#else
        // Without TX_SIM_NO_ARCHIVE, the case's own expected reason is used unchanged.
        const char* told = c.told;
#endif
        // rfind(told, 0) == 0 is a starts-with test: it finds the prefix only at position 0.
        EXPECT_EQ(refused[0].text.rfind(told, 0), 0u) << refused[0].text;
        EXPECT_EQ(txtest::journal_of(since, JournalCode::UpdateAccepted).size(), 0u);
        const std::string log = shell_log();
        // The listing command may appear in the log. Erase, write, unpack and reboot must not.
        EXPECT_EQ(log.find("flash_eraseall"), std::string::npos) << log;
        EXPECT_EQ(log.find("nandwrite"), std::string::npos) << log;
        EXPECT_EQ(log.find("tar -xzf"), std::string::npos) << log;
        EXPECT_EQ(log.find("reboot"), std::string::npos) << log;
        EXPECT_TRUE(flash() == old_flash_);
        EXPECT_FALSE(file_exists(box_.path("root/opt/dvr_rdk/bin/new")));
        EXPECT_EQ(g_reboots, 0);
        EXPECT_EQ(g_reboots_when_screen_shown, -1);
        EXPECT_NE(out.find("Firmware update aborted"), std::string::npos) << out;
    }
}

// The whole file must fit the partition before it is erased: an image one byte
// too big leaves the old kernel in place; one that fills it exactly is written.
TEST_F(Update, KernelMustFitThePartitionBeforeItIsErased) {
    // Used for the smaller 1 MiB partition case.
    constexpr std::size_t kMiB = 1024 * 1024;
    struct Case {
        const char* why;
        // With 0, a directory stands where the partition file would be, so its size cannot be read
        // as a file's.
        std::size_t partition; // size of the file standing for it; 0: a directory
        std::size_t image;     // bytes of the whole image file
        bool written;
        const char* console;
    };
    const Case cases[] = {
        {"one byte too big", sim::kMtdSize, sim::kMtdSize + 1, false,
         "4194305 bytes do not fit /dev/mtd4 (4194304 bytes)"},
        {"exact fit", sim::kMtdSize, sim::kMtdSize, true, "Kernel image written"},
        {"one byte too big for a smaller partition", kMiB, kMiB + 1, false,
         "1048577 bytes do not fit /dev/mtd4 (1048576 bytes)"},
        {"partition that cannot be examined", 0, 5000, false, "kernel partition size unknown"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        // Each case needs a partition of its own size, so it builds a separate sandbox instead of
        // using the fixture's box_.
        txtest::TempSandbox box;
        const std::string mtd = box.path("root/dev/mtd4");
        std::string old_flash(c.partition, '\xff');
        if (c.partition == 0) {
            ASSERT_EQ(::mkdir(mtd.c_str(), 0755), 0);
        } else {
            old_flash.replace(0, 5000, txtest::uimage(kernel_data(5000 - 64)));
            write_file(mtd, old_flash);
        }
        // The data length is c.image minus the 64-byte header, so the whole file is exactly
        // c.image bytes. The assert below confirms this.
        const std::string image = txtest::uimage(kernel_data(c.image - 64));
        ASSERT_EQ(image.size(), c.image);
        write_file(box.path("root/tmp/uImage_DM810X_BCH_120_DVR"), image);
        std::string out;
        {
            ConsoleCapture cap;
            EXPECT_EQ(iUsbUpdateRun(show_rebooting_screen),
                      c.written ? USB_UPDATE_KERNEL : USB_UPDATE_FAILED);
            out = cap.take();
        }
        EXPECT_NE(out.find(c.console), std::string::npos) << out;
        const std::string log = read_file(box.path("shell.log"));
        if (c.written) {
            EXPECT_EQ(log, "flash_eraseall /dev/mtd4\n"
                           "nandwrite /dev/mtd4 -p /tmp/uImage_DM810X_BCH_120_DVR\n");
            EXPECT_TRUE(read_file(mtd) == image);
        } else {
            // A refused image must run no command at all, not even the erase.
            EXPECT_EQ(log, "");
            // A directory has no contents to compare with the old flash.
            if (c.partition != 0) {
                EXPECT_TRUE(read_file(mtd) == old_flash);
            }
            EXPECT_NE(out.find("Firmware update aborted"), std::string::npos) << out;
        }
        EXPECT_EQ(g_reboots, 0);
    }
}

// The unit itself reads the archive's listing: a member named outside the
// application directory refuses the whole update, whatever the tar that would
// unpack it makes of it; names that only look alike pass.
TEST_F(Update, ArchiveMembersMustStayInTheApplicationDirectory) {
    TX_SKIP_WITHOUT_TAR();
    const TarEntry good{"bin/new", "new codec", '0', 0755, ""};
    struct Case {
        TarEntry member;
        const char* listed;
        bool accepted;
    };
    const Case cases[] = {
        {{"/etc/x", "x", '0', 0644, ""}, "/etc/x", false},
        {{"../x", "x", '0', 0644, ""}, "../x", false},
        {{"a/../../x", "x", '0', 0644, ""}, "a/../../x", false},
        {{"a/..", "", '5', 0755, ""}, "a/..", false},
        {{"x", "x", '0', 0644, ".."}, "../x", false}, // ".." in the ustar prefix
        {{"./ok", "ok", '0', 0644, ""}, "./ok", true},
        {{"a..b", "ok", '0', 0644, ""}, "a..b", true},
        {{"..a/b..", "ok", '0', 0644, ""}, "..a/b..", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.listed);
        txtest::TempSandbox box;
        // Every case runs inside the same fixture instance, so the reboot count and old_flash_ are
        // reset for each one.
        g_reboots = 0;
        old_flash_ = std::string(sim::kMtdSize, '\xff');
        write_file(box.path("root/dev/mtd4"), old_flash_);
        const std::string image = txtest::uimage(kernel_data(3000));
        write_file(box.path("root/tmp/uImage_DM810X_BCH_120_DVR"), image);
        write_file(box.path("root/tmp/ti810x_update_tx.tar.gz"),
                   txtest::gzip(txtest::tar_image({good, c.member})));
        std::string out;
        {
            ConsoleCapture cap;
            EXPECT_EQ(iUsbUpdateRun(show_rebooting_screen),
                      c.accepted ? USB_UPDATE_REBOOTING : USB_UPDATE_FAILED);
            out = cap.take();
        }
        const std::string log = read_file(box.path("shell.log"));
        const bool unpacked = file_exists(box.path("root/opt/dvr_rdk/bin/new"));
        if (c.accepted) {
            EXPECT_TRUE(unpacked);
            EXPECT_EQ(g_reboots, 1);
            // The kernel is written along with the archive before the reboot.
            EXPECT_EQ(read_file(box.path("root/dev/mtd4")).substr(0, image.size()), image);
            continue;
        }
        // Refusal happens right after the listing, before the kernel is erased or written.
        EXPECT_EQ(log, "tar -tzf /tmp/ti810x_update_tx.tar.gz\n");
        EXPECT_NE(
            out.find(std::string("member ") + c.listed + " would be written outside /opt/dvr_rdk/"),
            std::string::npos)
            << out;
        EXPECT_NE(out.find("Firmware update aborted"), std::string::npos) << out;
        EXPECT_FALSE(unpacked);
        // Not even the good member's directory is created, so no part of the archive was unpacked.
        EXPECT_FALSE(file_exists(box.path("root/opt/dvr_rdk/bin")));
        EXPECT_FALSE(file_exists(box.path("root/etc/x")));
        EXPECT_FALSE(file_exists(box.path("root/opt/x")));
        EXPECT_TRUE(read_file(box.path("root/dev/mtd4")) == old_flash_);
        EXPECT_EQ(g_reboots, 0);
        EXPECT_EQ(g_reboots_when_screen_shown, -1);
    }
}

TEST_F(Update, FailingCommandStopsTheSequence) {
    TX_SKIP_WITHOUT_TAR();
    struct Case {
        const char* why;
        const char* failing; // the command the shell makes fail
        // Takes the sandbox directory. A null pointer means the case needs no setup, and the
        // capture-less lambda below converts to this pointer type.
        void (*prepare)(const std::string& dir);
        const char* last_command;
    };
    const Case cases[] = {
        {"erase fails", "flash_eraseall", nullptr, "flash_eraseall /dev/mtd4\n"},
        {"write fails", "nandwrite", nullptr,
         "nandwrite /dev/mtd4 -p /tmp/uImage_DM810X_BCH_120_DVR\n"},
        {"unpack fails: no application directory", nullptr,
         [](const std::string& dir) { ::rmdir((dir + "/root/opt/dvr_rdk").c_str()); },
         "tar -xzf /tmp/ti810x_update_tx.tar.gz -C /opt/dvr_rdk/\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        txtest::TempSandbox box;
        write_file(box.path("root/tmp/uImage_DM810X_BCH_120_DVR"),
                   txtest::uimage(kernel_data(3000)));
        write_file(box.path("root/tmp/ti810x_update_tx.tar.gz"),
                   txtest::gzip(txtest::tar_image({{"bin/new", "x", '0', 0755, ""}})));
        if (c.prepare != nullptr)
            c.prepare(box.dir());
        // The emulated shell makes the named command fail; nullptr makes none fail.
        sim::shell_set_failing(c.failing);
        std::string out;
        {
            ConsoleCapture cap;
            EXPECT_EQ(iUsbUpdateRun(show_rebooting_screen), USB_UPDATE_FAILED);
            out = cap.take();
        }
        // Cleared right after the run so the next case starts with no forced failure.
        sim::shell_set_failing(nullptr);
        const std::string log = read_file(box.path("shell.log"));
        // Guards the substr below: if the log were shorter than the command, the start position
        // would wrap to a huge value and substr would throw.
        ASSERT_GE(log.size(), std::strlen(c.last_command));
        // The failing command must be the last one logged, so nothing after it ran.
        EXPECT_EQ(log.substr(log.size() - std::strlen(c.last_command)), c.last_command) << log;
        EXPECT_EQ(log.find("reboot"), std::string::npos);
        EXPECT_EQ(g_reboots, 0);
        EXPECT_NE(out.find("failed, exit status"), std::string::npos) << out;
    }
}

// Once the archive is unpacked (and the kernel written) the update is in place:
// a "reboot" that fails does not undo it, so the result says installed, and
// the console says that it applies at the next start.
TEST_F(Update, ARebootThatFailsLeavesTheUpdateInstalled) {
    TX_SKIP_WITHOUT_TAR();
    const std::string image = txtest::uimage(kernel_data(3000));
    for (bool with_kernel : {false, true}) {
        SCOPED_TRACE(with_kernel ? "kernel and archive" : "archive only");
        put_old_flash();
        ::unlink(kernel_path().c_str());
        if (with_kernel)
            put_kernel(image);
        put_good_archive();
        sim::shell_set_failing("reboot");
        std::string out;
        EXPECT_EQ(run(&out), USB_UPDATE_INSTALLED);
        sim::shell_set_failing(nullptr);
        // The old partition starts with a different 5000-byte image, so a match here shows the
        // kernel was written only when it was present.
        EXPECT_EQ(flash().compare(0, image.size(), image) == 0, with_kernel);
        EXPECT_EQ(read_file(box_.path("root/opt/dvr_rdk/bin/dvr_rdk_demo_mcfw_api.out")),
                  "new codec");
        // A failing reboot command never reaches the reboot hook.
        EXPECT_EQ(g_reboots, 0);
        EXPECT_NE(out.find("'reboot' failed, exit status 1"), std::string::npos) << out;
        EXPECT_NE(out.find("installed, but the reboot failed"), std::string::npos) << out;
    }
}

TEST_F(Update, StepsCheckTheirOwnInput) {
    TX_SKIP_WITHOUT_TAR();
    put_old_flash();
    // Keeps only 2000 bytes of a 3064-byte image, so the stated size exceeds the file.
    put_kernel(txtest::uimage(kernel_data(3000)).substr(0, 2000));
    put_archive("not an archive");
    ConsoleCapture quiet;
    EXPECT_EQ(iUpdateKernel("/tmp/uImage_DM810X_BCH_120_DVR"), -1);
    EXPECT_EQ(iUpdateFS("/tmp/ti810x_update_tx.tar.gz"), -1);
    // The kernel step refused without running any command. The archive step ran only its listing
    // before refusing.
    EXPECT_EQ(shell_log(), "tar -tzf /tmp/ti810x_update_tx.tar.gz\n");
    EXPECT_TRUE(flash() == old_flash_);

    put_kernel(txtest::uimage(kernel_data(3000)));
    put_good_archive();
    EXPECT_EQ(iUpdateKernel("/tmp/uImage_DM810X_BCH_120_DVR"), 0);
    EXPECT_EQ(iUpdateFS("/tmp/ti810x_update_tx.tar.gz"), 0);
    // Calling iReboot directly reaches the reboot hook once.
    EXPECT_EQ(iReboot("update"), 0);
    EXPECT_EQ(g_reboots, 1);
}

} // namespace
