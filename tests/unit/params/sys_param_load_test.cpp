// Every way the loader can find the two settings files at start, and what it
// makes of them: use the main file, fall back to the backup, restore the
// defaults, or refuse to start.
#include "support/sys_param_util.h"

#include <cerrno>
#include <unistd.h>
#include <vector>

namespace {

using ptest::first_diff;

enum class FileState { Missing, Empty, Short, Long, Good, BadMagic, BadChecksum, Unreadable };
enum class Outcome { UseMain, UseBak, Defaults, Fail };

const char* state_name(FileState s) {
    switch (s) {
    case FileState::Missing:
        return "missing";
    case FileState::Empty:
        return "empty";
    case FileState::Short:
        return "1023 bytes";
    case FileState::Long:
        return "1100 bytes";
    case FileState::Good:
        return "good";
    case FileState::BadMagic:
        return "bad magic";
    case FileState::BadChecksum:
        return "bad checksum";
    case FileState::Unreadable:
        return "unreadable";
    }
    return "?";
}

// A valid image that differs from the factory settings, including the
// information block (which only a restore of defaults writes).
std::string custom_image(const char* ssid, std::uint16_t tally, std::uint32_t counter) {
    std::string img = ptest::factory_image(counter);
    std::memset(&img[20], 0, 16);
    ptest::put_text(img, 20, ssid);
    ptest::put_u16(img, 216, tally);
    ptest::put_u16(img, 250, 3);
    ptest::put_text(img, 256, "Version:9.9");
    ptest::put_text(img, 370, "Provisioned");
    ptest::seal(img);
    return img;
}

std::string file_for(FileState s, const std::string& good) {
    std::string img = good;
    switch (s) {
    case FileState::Missing:
    case FileState::Empty:
        return "";
    case FileState::Short:
        return good.substr(0, 1023);
    case FileState::Long:
        return good + std::string(76, 'x');
    case FileState::Good:
    case FileState::Unreadable:
        return good;
    case FileState::BadMagic:
        img[0] = 'Q';
        return img;
    case FileState::BadChecksum:
        img[300] = static_cast<char>(img[300] ^ 0x10);
        return img;
    }
    return img;
}

// File operations that refuse to read one named file (it opens, and its size
// is known, but every read fails).
const char* g_unreadable_name = nullptr;
int g_unreadable_fd = -1;

int open_refusing(const char* path, params::ParamOpenMode mode) {
    int fd = params::param_io_posix().open(path, mode);
    if (fd >= 0 && g_unreadable_name != nullptr && std::strcmp(path, g_unreadable_name) == 0)
        g_unreadable_fd = fd;
    return fd;
}

long read_refusing(int fd, void* buf, std::size_t len) {
    if (fd == g_unreadable_fd) {
        errno = EIO;
        return -1;
    }
    return params::param_io_posix().read(fd, buf, len);
}

int close_refusing(int fd) {
    if (fd == g_unreadable_fd)
        g_unreadable_fd = -1;
    return params::param_io_posix().close(fd);
}

params::ParamIo refusing_io() {
    params::ParamIo io = params::param_io_posix();
    io.open = open_refusing;
    io.read = read_refusing;
    io.close = close_refusing;
    return io;
}

struct LoadCase {
    FileState main;
    FileState bak;
    Outcome outcome;
    const char* main_line; // what the loader says about the main file
    const char* bak_line;  // and about the backup ("" when nothing)
};

constexpr FileState kAllBackups[] = {FileState::Good,     FileState::Short,
                                     FileState::BadMagic, FileState::BadChecksum,
                                     FileState::Missing,  FileState::Unreadable};

std::vector<LoadCase> load_cases() {
    std::vector<LoadCase> cases;
    // The main file alone decides; the backup is not looked at.
    for (FileState bak : kAllBackups) {
        cases.push_back({FileState::Missing, bak, Outcome::Defaults,
                         "\n\r [host] siSysParamInit: Open r sysconfig failed.it's not exist.\n",
                         ""});
        cases.push_back({FileState::Empty, bak, Outcome::Defaults,
                         "\n\r [host] siSysParamInit: iFileSize  0.\n", ""});
        cases.push_back({FileState::Short, bak, Outcome::Defaults,
                         "\n\r [host] siSysParamInit: iFileSize  1023.\n", ""});
        cases.push_back(
            {FileState::Good, bak, Outcome::UseMain, "\n\r [host] Main sysparam OK.", ""});
        cases.push_back(
            {FileState::Long, bak, Outcome::UseMain, "\n\r [host] Main sysparam OK.", ""});
        cases.push_back({FileState::Unreadable, bak, Outcome::Fail,
                         "\n\r [host] siSysParamInit: Read sysconfig failed.\n", ""});
    }
    // A rejected main file hands over to the backup.
    const struct {
        FileState main;
        const char* line;
    } rejected[] = {
        {FileState::BadMagic, "\n\r [host] Main sysparam head err, use bak param."},
        {FileState::BadChecksum, "\n\r [host] Main sysparam chksum err, use bak param."},
    };
    for (const auto& r : rejected) {
        cases.push_back({r.main, FileState::Good, Outcome::UseBak, r.line,
                         "\n\r [host] Bak Sysparam is OK, use bak param"});
        cases.push_back({r.main, FileState::Short, Outcome::Defaults, r.line, ""});
        cases.push_back({r.main, FileState::BadMagic, Outcome::Defaults, r.line,
                         "\n\r [host] Bak Sysparam head no fit, use default param"});
        cases.push_back({r.main, FileState::BadChecksum, Outcome::Defaults, r.line,
                         "\n\r [host] Bak Sysparam ChkSum no fit, use default param"});
        cases.push_back({r.main, FileState::Missing, Outcome::Fail, r.line,
                         "\n\r [host] iLoadBakSysParam: Open .sysconfig-bak failed.\n"});
        cases.push_back({r.main, FileState::Unreadable, Outcome::Fail, r.line,
                         "\n\r [host] iLoadBakSysParam: Read .sysconfig-bak failed.\n"});
    }
    return cases;
}

TEST(SysParamLoad, EveryCombinationOfMainAndBackup) {
    const std::string main_good = custom_image("MainNet", 1, 40);
    const std::string bak_good = custom_image("BakNet", 0, 12);
    const params::ParamIo io = refusing_io();

    for (const LoadCase& c : load_cases()) {
        SCOPED_TRACE(std::string("main ") + state_name(c.main) + ", backup " + state_name(c.bak));
        txtest::TempSandbox sandbox;
        std::memset(&g_strSysParam, 0, sizeof g_strSysParam);
        const std::string main_in = file_for(c.main, main_good);
        const std::string bak_in = file_for(c.bak, bak_good);
        if (c.main != FileState::Missing)
            txtest::write_file(sandbox.path("sysconfig"), main_in);
        if (c.bak != FileState::Missing)
            txtest::write_file(sandbox.path(".sysconfig-bak"), bak_in);
        g_unreadable_name = c.main == FileState::Unreadable  ? "sysconfig"
                            : c.bak == FileState::Unreadable ? ".sysconfig-bak"
                                                             : nullptr;
        params::param_io_set(&io);

        int rc = 0;
        const std::string out = ptest::console_of([&] { rc = iSysParamInit(); });
        params::param_io_set(nullptr);
        g_unreadable_name = nullptr;

        EXPECT_NE(out.find(c.main_line), std::string::npos) << out;
        if (*c.bak_line != '\0') {
            EXPECT_NE(out.find(c.bak_line), std::string::npos) << out;
        }

        const std::string main_out = txtest::read_file(sandbox.path("sysconfig"));
        const std::string bak_out = txtest::read_file(sandbox.path(".sysconfig-bak"));
        const bool bak_exists = txtest::file_exists(sandbox.path(".sysconfig-bak"));
        switch (c.outcome) {
        case Outcome::UseMain:
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(first_diff(ptest::record_image(), main_good), -1);
            EXPECT_NE(out.find("default SSID: Provisioned\ndefault PSK: 472913685\n"),
                      std::string::npos);
            EXPECT_EQ(main_out, main_in) << "nothing is written";
            EXPECT_EQ(bak_out, bak_in);
            break;
        case Outcome::UseBak: {
            EXPECT_EQ(rc, 0);
            // The backup, saved once more as the main file: counter one higher,
            // checksum the same. The backup itself is left alone.
            std::string expected = bak_good;
            ptest::put_u32(expected, 4, ptest::get_u32(bak_good, 4) + 1);
            EXPECT_EQ(first_diff(main_out, expected), -1);
            EXPECT_EQ(first_diff(ptest::record_image(), expected), -1);
            EXPECT_EQ(bak_out, bak_in);
            break;
        }
        case Outcome::Defaults:
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(first_diff(main_out, ptest::factory_image(1)), -1);
            EXPECT_EQ(first_diff(bak_out, ptest::factory_image(1)), -1);
            EXPECT_EQ(first_diff(ptest::record_image(), ptest::factory_image(1)), -1);
            break;
        case Outcome::Fail:
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(main_out, main_in);
            EXPECT_EQ(bak_exists, c.bak != FileState::Missing);
            EXPECT_EQ(bak_out, bak_in);
            break;
        }
        // Whatever happened, no temporary file is left behind.
        EXPECT_FALSE(txtest::file_exists(sandbox.path("sysconfig.tmp")));
        EXPECT_FALSE(txtest::file_exists(sandbox.path(".sysconfig-bak.tmp")));
    }
    std::memset(&g_strSysParam, 0, sizeof g_strSysParam);
}

// A return-video change from the peer: the setter saves the main file, then a
// save with backup writes both; the main file's counter rises by two, the
// backup's by one.
using ptest::StoreTest;

TEST_F(StoreTest, SaveWithBackupAfterSetter) {
    ASSERT_EQ(load(), 0);
    const std::uint32_t before = ptest::get_u32(main_file(), 4);
    ptest::console_of([] {
        ASSERT_EQ(iSetVideoReturnFlag(1), 0);
        ASSERT_EQ(iSaveSysParamToDevice(1), 0);
    });
    EXPECT_EQ(ptest::get_u32(main_file(), 4), before + 2);
    EXPECT_EQ(first_diff(bak_file(), main_file()), -1);
    EXPECT_EQ(ptest::get_u16(bak_file(), 210), 1);
    // The files are images of the record, which reloads unchanged.
    const std::string img = main_file();
    std::memset(&g_strSysParam, 0, sizeof g_strSysParam);
    ASSERT_EQ(load(), 0);
    EXPECT_EQ(first_diff(ptest::record_image(), img), -1);
}

} // namespace
