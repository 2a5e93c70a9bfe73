// The settings store's flash failing under the unit: full (ENOSPC, a flash of
// limited size that something else filled, txsim --flash-size) and refusing
// writes or their flush (EIO, `flash fail` on board.sock). A change made then
// is reported, the unit runs on and the files keep the last good record; once
// the flash works again the next change is saved, and a power cycle starts on
// it.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sstream>
#include <string>
#include <unistd.h>

#include "params/sys_param_record.h"
#include "support/txsim_harness.h"

namespace {

using txtest::count_in_file;
using txtest::read_file;
using txtest::sock_request;

constexpr int kUpMs = 30000;
constexpr int kEventMs = 10000;
constexpr std::size_t kBitRateOff = 208;
constexpr char kWriteFailed[] = "[host] write faile.";

std::uint32_t word(const std::string& img, std::size_t off) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = v << 8 | static_cast<unsigned char>(img[off + static_cast<std::size_t>(i)]);
    return v;
}

// A record the unit would load: magic and the sum of the words at 16..1023.
bool valid(const std::string& img) {
    if (img.size() != 1024 || word(img, 0) != SYS_PARAM_MAGIC)
        return false;
    std::uint32_t sum = 0;
    for (std::size_t i = 16; i < 1024; i += 4)
        sum += word(img, i);
    return sum == word(img, 8);
}

std::string bit_rate(const std::string& img) {
    return img.size() >= kBitRateOff + 2 ? img.substr(kBitRateOff, 2) : std::string();
}

// The video bit rate one step to the left, from the home screen, every press
// waiting for its screen; back at the home screen after it. The lists keep
// their last position, so each is first brought to its top.
bool change_bit_rate(const std::string& board) {
    auto shows = [&](const char* screen) {
        return txtest::wait_until(
            [&] { return sock_request(board, "lcd").find(screen) != std::string::npos; }, kEventMs);
    };
    auto press = [&](const char* button) {
        const bool ok = sock_request(board, std::string("press ") + button).find("\"ok\":true") !=
                        std::string::npos;
        usleep(150 * 1000);
        return ok;
    };
    auto up_to = [&](const char* top) {
        for (int i = 0; i < 10; ++i) {
            if (sock_request(board, "lcd").find(top) != std::string::npos)
                return true;
            if (!press("up"))
                return false;
        }
        return false;
    };
    struct Press {
        const char* button;
        const char* screen;
    } const presses[] = {
        {"down", ".Network setup ."}, {"down", ".Video         ."}, {"select", "H.264 profile"}};
    if (!press("select") || !shows("setup") || !up_to(".Wireless setup"))
        return false;
    for (const Press& p : presses)
        if (!press(p.button) || !shows(p.screen))
            return false;
    return up_to(".H.264 profile") && press("down") && shows(".Video bit rate.") &&
           press("select") && shows(" Video bit rate ") && press("left") && press("select") &&
           shows(".Video bit rate.") && press("exit") && shows(".Video         .") &&
           press("exit") && shows("dB");
}

// Inside the unit (its mount namespace holds the flash): fills the flash,
// changes the bit rate, frees the flash, changes it again; writes what it saw
// to DIR/flash_probe.txt.
int child_full_flash() {
    const std::string dir = std::getenv("TXSIM_DIR") != nullptr ? std::getenv("TXSIM_DIR") : ".";
    const std::string flash = dir + "/flash";
    const std::string board = dir + "/board.sock";
    std::ostringstream out;
    if (!txtest::wait_for_loop(dir, kUpMs))
        return 90;
    const std::string first = read_file(flash + "/sysconfig");
    out << "first_valid=" << valid(first) << "\n";

    // Something else takes every free byte of the flash.
    const std::string filler = flash + "/filler";
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    char block[4096] = {};
    int err = 0;
    for (int i = 0; i < 100000 && fd >= 0; ++i) {
        if (::write(fd, block, sizeof block) < 0) {
            err = errno;
            break;
        }
    }
    if (fd >= 0)
        ::close(fd);
    out << "filled_enospc=" << (err == ENOSPC) << "\n";

    const std::size_t failed = count_in_file(dir + "/console.log", kWriteFailed);
    out << "changed_full=" << change_bit_rate(board) << "\n";
    out << "reported_full="
        << txtest::wait_until(
               [&] { return count_in_file(dir + "/console.log", kWriteFailed) > failed; }, kEventMs)
        << "\n";
    const std::string kept = read_file(flash + "/sysconfig");
    out << "kept_valid=" << valid(kept) << "\n";
    out << "kept_old_rate=" << (bit_rate(kept) == bit_rate(first)) << "\n";
    out << "no_temp_left=" << !txtest::file_exists(flash + "/sysconfig.tmp") << "\n";

    ::unlink(filler.c_str());
    out << "changed_free=" << change_bit_rate(board) << "\n";
    const bool saved = txtest::wait_until(
        [&] { return bit_rate(read_file(flash + "/sysconfig")) != bit_rate(first); }, kEventMs);
    out << "saved_after=" << saved << "\n";
    out << "saved_valid=" << valid(read_file(flash + "/sysconfig")) << "\n";
    txtest::write_file(dir + "/flash_probe.txt", out.str());
    return 0;
}

constexpr txtest::ChildMode kChildModes[] = {{"full", child_full_flash}};
const bool g_child = txtest::run_child_mode(kChildModes, std::size(kChildModes));

TEST(FlashFaults, FullFlashKeepsTheLastGoodRecordAndTheNextChangeIsSavedOnceThereIsRoom) {
    (void)g_child;
    txtest::TempDir tmp;
    txtest::TxsimOptions o = txtest::lab_options(
        tmp.file("unit"), {"--no-camera", "--no-codec", "--no-peer", "--flash-size", "65536"});
    o.cmd = txtest::child_command();
    o.env = {std::string(txtest::kChildModeVar) + "=full"};
    const auto r = txtest::run_txsim(o, 120000);
    ASSERT_EQ(r.status, 0) << r.output;
    const std::string probe = read_file(o.dir + "/flash_probe.txt");
    for (const char* key :
         {"first_valid", "filled_enospc", "changed_full", "reported_full", "kept_valid",
          "kept_old_rate", "no_temp_left", "changed_free", "saved_after", "saved_valid"})
        EXPECT_NE(probe.find(std::string(key) + "=1\n"), std::string::npos)
            << key << "\n"
            << probe << read_file(o.dir + "/console.log");
    // The flash's files come back into the sandbox when the launcher ends.
    EXPECT_TRUE(valid(read_file(o.dir + "/sysconfig")));
    EXPECT_FALSE(txtest::file_exists(o.dir + "/flash/sysconfig")) << "the tmpfs was private";
}

TEST(FlashFaults, FailingWritesAndFlushesAreReportedAndTheFilesKeepTheLastGoodRecord) {
    txtest::TempDir tmp;
    txtest::TxsimOptions o =
        txtest::lab_options(tmp.file("unit"), {"--no-camera", "--no-codec", "--no-peer"});
    txtest::Txsim run(o);
    const std::string board = o.dir + "/board.sock";
    const std::string console = o.dir + "/console.log";
    ASSERT_TRUE(txtest::wait_for_loop(o.dir, kUpMs)) << run.output();
    const std::string first = read_file(o.dir + "/sysconfig");
    ASSERT_TRUE(valid(first));

    for (const char* failure : {"write", "fsync"}) {
        SCOPED_TRACE(failure);
        ASSERT_NE(sock_request(board, std::string("flash fail ") + failure).find("\"ok\":true"),
                  std::string::npos);
        const std::size_t failed = count_in_file(console, kWriteFailed);
        ASSERT_TRUE(change_bit_rate(board)) << sock_request(board, "lcd");
        EXPECT_TRUE(txtest::wait_until(
            [&] { return count_in_file(console, kWriteFailed) > failed; }, kEventMs))
            << read_file(console);
        const std::string kept = read_file(o.dir + "/sysconfig");
        EXPECT_EQ(kept, first) << "the last good record stays";
        EXPECT_FALSE(txtest::file_exists(o.dir + "/sysconfig.tmp"));
    }
    ASSERT_NE(sock_request(board, "flash fail off").find("\"ok\":true"), std::string::npos);
    ASSERT_TRUE(change_bit_rate(board));
    ASSERT_TRUE(txtest::wait_until(
        [&] { return bit_rate(read_file(o.dir + "/sysconfig")) != bit_rate(first); }, kEventMs));
    const std::string saved = read_file(o.dir + "/sysconfig");
    EXPECT_TRUE(valid(saved));

    // A power cycle starts on what was saved.
    const std::size_t loops = count_in_file(console, txtest::kLoopReached);
    const std::size_t defaults = count_in_file(console, "restore factory settings");
    ASSERT_NE(sock_request(o.dir + "/txsim.sock", "power cycle").find("\"ok\":true"),
              std::string::npos);
    ASSERT_TRUE(txtest::wait_until(
        [&] { return count_in_file(console, txtest::kLoopReached) > loops; }, kUpMs));
    EXPECT_EQ(bit_rate(read_file(o.dir + "/sysconfig")), bit_rate(saved));
    EXPECT_EQ(count_in_file(console, "restore factory settings"), defaults) << read_file(console);
}

TEST(FlashFaults, FlashSizeOutOfRangeIsABadCommandLine) {
    for (const char* bad : {"", "4095", "1073741825", "-4096", "64k", "0x1000"}) {
        SCOPED_TRACE(bad);
        txtest::TempDir tmp;
        txtest::TxsimOptions o;
        o.dir = tmp.file("unit");
        o.args = {"--flash-size"};
        if (bad[0] != '\0')
            o.args.emplace_back(bad);
        o.cmd = {"true"};
        const auto r = txtest::run_txsim(o, 20000);
        EXPECT_EQ(r.status, 2) << r.output;
        EXPECT_NE(r.output.find("--flash-size needs a size in bytes"), std::string::npos)
            << r.output;
    }
}

} // namespace
