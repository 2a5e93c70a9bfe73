// Every way the loader can find the two settings files at start, and what it
// makes of them: use the main file, fall back to the backup, restore the
// defaults (keeping an unusable main file as "sysconfig.bad"), or refuse to
// start without writing anything.
#include "support/sys_param_util.h"

#include "support/journal_probe.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using ptest::first_diff;

enum class FileState {
    Missing,
    Empty,
    Short,
    Long,
    Good,
    BadMagic,
    BadChecksum,
    Unreadable, // opens, but every read fails with EIO
    OpenEio,    // a good file whose open fails with EIO
    OpenEacces, // ... with EACCES
    OpenEmfile, // ... with EMFILE
    Fifo,
    Directory,
};

constexpr FileState kAllStates[] = {
    FileState::Missing,   FileState::Empty,      FileState::Short,       FileState::Long,
    FileState::Good,      FileState::BadMagic,   FileState::BadChecksum, FileState::Unreadable,
    FileState::OpenEio,   FileState::OpenEacces, FileState::OpenEmfile,  FileState::Fifo,
    FileState::Directory,
};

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
    case FileState::OpenEio:
        return "open EIO";
    case FileState::OpenEacces:
        return "open EACCES";
    case FileState::OpenEmfile:
        return "open EMFILE";
    case FileState::Fifo:
        return "FIFO";
    case FileState::Directory:
        return "directory";
    }
    return "?";
}

int open_errno(FileState s) {
    switch (s) {
    case FileState::OpenEio:
        return EIO;
    case FileState::OpenEacces:
        return EACCES;
    case FileState::OpenEmfile:
        return EMFILE;
    default:
        return 0;
    }
}

bool is_read_error(FileState s) {
    return s == FileState::Unreadable || open_errno(s) != 0;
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

// Puts the file for state s at path. The files that fail to open or read hold
// a good image: the point is that the loader cannot know.
void make_file(const std::string& path, FileState s, const std::string& good) {
    std::string img = good;
    switch (s) {
    case FileState::Missing:
        return;
    case FileState::Fifo:
        ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
        return;
    case FileState::Directory:
        ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
        return;
    case FileState::Empty:
        img.clear();
        break;
    case FileState::Short:
        img.resize(1023);
        break;
    case FileState::Long:
        img += std::string(76, 'x');
        break;
    case FileState::BadMagic:
        img[0] = 'Q';
        break;
    case FileState::BadChecksum:
        img[300] = static_cast<char>(img[300] ^ 0x10);
        break;
    default:
        break;
    }
    txtest::write_file(path, img);
}

// What stands at a path, without ever opening a FIFO: "<missing>", "<fifo>",
// "<directory>" or the file's bytes.
std::string snapshot(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return "<missing>";
    if (S_ISFIFO(st.st_mode))
        return "<fifo>";
    if (S_ISDIR(st.st_mode))
        return "<directory>";
    return txtest::read_file(path);
}

// File operations with faults on named files: an open that fails with a given
// errno, or reads that all fail with EIO.
struct Fault {
    const char* name = nullptr;
    FileState state = FileState::Good;
    int fd = -1;
};
Fault g_faults[2];

Fault* fault_for_path(const char* path) {
    for (Fault& f : g_faults)
        if (f.name != nullptr && std::strcmp(path, f.name) == 0)
            return &f;
    return nullptr;
}

int open_faulty(const char* path, params::ParamOpenMode mode) {
    Fault* f = fault_for_path(path);
    if (f != nullptr && mode == params::ParamOpenMode::Read && open_errno(f->state) != 0)
        return -open_errno(f->state);
    int fd = params::param_io_posix().open(path, mode);
    if (fd >= 0 && f != nullptr && f->state == FileState::Unreadable)
        f->fd = fd;
    return fd;
}

long read_faulty(int fd, void* buf, std::size_t len) {
    for (const Fault& f : g_faults) {
        if (f.fd >= 0 && f.fd == fd) {
            errno = EIO;
            return -1;
        }
    }
    return params::param_io_posix().read(fd, buf, len);
}

int close_faulty(int fd) {
    for (Fault& f : g_faults)
        if (f.fd == fd)
            f.fd = -1;
    return params::param_io_posix().close(fd);
}

params::ParamIo faulty_io() {
    params::ParamIo io = params::param_io_posix();
    io.open = open_faulty;
    io.read = read_faulty;
    io.close = close_faulty;
    return io;
}

// A loader that opens a FIFO for reading the blocking way would wait for a
// writer for good. While the load runs, this opens the given FIFOs' write ends
// once it has waited too long, which frees such an open, and remembers that it
// had to: every wait ends.
class FifoWatchdog {
public:
    explicit FifoWatchdog(std::vector<std::string> fifos) : fifos_(std::move(fifos)) {
        if (!fifos_.empty())
            thread_ = std::thread([this] { watch(); });
    }
    ~FifoWatchdog() { finish(); }

    // Call when the load has returned; true when it had to be freed.
    bool finish() {
        {
            std::lock_guard<std::mutex> hold(lock_);
            done_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable())
            thread_.join();
        return freed_.load();
    }

private:
    void watch() {
        std::unique_lock<std::mutex> hold(lock_);
        if (cv_.wait_for(hold, std::chrono::seconds(2), [this] { return done_; }))
            return;
        freed_.store(true);
        // Bounded: 300 rounds of 10 ms. A non-blocking write open succeeds
        // only while a reader waits in open.
        for (int round = 0; round < 300 && !done_; ++round) {
            for (const std::string& f : fifos_) {
                int fd = ::open(f.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (fd >= 0)
                    ::close(fd);
            }
            cv_.wait_for(hold, std::chrono::milliseconds(10), [this] { return done_; });
        }
    }

    std::vector<std::string> fifos_;
    std::thread thread_;
    std::mutex lock_;
    std::condition_variable cv_;
    bool done_ = false;
    std::atomic<bool> freed_{false};
};

enum class Outcome { UseMain, UseBak, Defaults, Fail };

struct LoadCase {
    FileState main;
    FileState bak;
    Outcome outcome;
    bool kept; // the main file ends up as "sysconfig.bad"
};

// The main file decides first; the backup is looked at only when the main
// file is not usable, and a file that exists but cannot be read is never
// overwritten unless a valid copy was found.
std::vector<LoadCase> load_cases() {
    auto usable = [](FileState s) { return s == FileState::Good || s == FileState::Long; };
    // Files with bytes worth keeping when they are replaced.
    auto damaged = [](FileState s) {
        return s == FileState::Short || s == FileState::BadMagic || s == FileState::BadChecksum;
    };
    std::vector<LoadCase> cases;
    for (FileState main : kAllStates) {
        for (FileState bak : kAllStates) {
            if (usable(main))
                cases.push_back({main, bak, Outcome::UseMain, false});
            else if (usable(bak))
                cases.push_back({main, bak, Outcome::UseBak, damaged(main) || is_read_error(main)});
            else if (is_read_error(main) || is_read_error(bak))
                cases.push_back({main, bak, Outcome::Fail, false});
            else
                cases.push_back({main, bak, Outcome::Defaults, damaged(main)});
        }
    }
    return cases;
}

// What the loader says about the main file.
std::string main_line(FileState s) {
    const std::string p = "\n\r [host] ";
    switch (s) {
    case FileState::Missing:
        return p + "siSysParamInit: Open r sysconfig failed.it's not exist.\n";
    case FileState::Empty:
        return p + "siSysParamInit: iFileSize  0.\n";
    case FileState::Short:
        return p + "siSysParamInit: iFileSize  1023.\n";
    case FileState::Long:
    case FileState::Good:
        return p + "Main sysparam OK.";
    case FileState::BadMagic:
        return p + "Main sysparam head err, use bak param.";
    case FileState::BadChecksum:
        return p + "Main sysparam chksum err, use bak param.";
    case FileState::Unreadable:
        return p + "siSysParamInit: Read sysconfig failed.\n";
    case FileState::OpenEio:
    case FileState::OpenEacces:
    case FileState::OpenEmfile:
        return p + "siSysParamInit: Open r sysconfig failed: " + std::strerror(open_errno(s)) +
               ".\n";
    case FileState::Fifo:
    case FileState::Directory:
        return p + "siSysParamInit: sysconfig is not a regular file.\n";
    }
    return "?";
}

// And about the backup, when it is looked at ("" when it says nothing).
std::string bak_line(FileState s) {
    const std::string p = "\n\r [host] ";
    switch (s) {
    case FileState::Missing:
    case FileState::OpenEio:
    case FileState::OpenEacces:
    case FileState::OpenEmfile:
        return p + "iLoadBakSysParam: Open .sysconfig-bak failed.\n";
    case FileState::Empty:
    case FileState::Short:
        return "";
    case FileState::Long:
    case FileState::Good:
        return p + "Bak Sysparam is OK, use bak param";
    case FileState::BadMagic:
        return p + "Bak Sysparam head no fit, use default param";
    case FileState::BadChecksum:
        return p + "Bak Sysparam ChkSum no fit, use default param";
    case FileState::Unreadable:
        return p + "iLoadBakSysParam: Read .sysconfig-bak failed.\n";
    case FileState::Fifo:
    case FileState::Directory:
        return p + "iLoadBakSysParam: .sysconfig-bak is not a regular file.\n";
    }
    return "?";
}

constexpr char kKeptLine[] =
    "\n\r [host] siSysParamInit: unusable sysconfig kept as sysconfig.bad.\n";

TEST(SysParamLoad, EveryCombinationOfMainAndBackup) {
    const std::string main_good = custom_image("MainNet", 1, 40);
    const std::string bak_good = custom_image("BakNet", 0, 12);
    const params::ParamIo io = faulty_io();

    for (const LoadCase& c : load_cases()) {
        SCOPED_TRACE(std::string("main ") + state_name(c.main) + ", backup " + state_name(c.bak));
        txtest::TempSandbox sandbox;
        const std::string main_path = sandbox.path("sysconfig");
        const std::string bak_path = sandbox.path(".sysconfig-bak");
        const std::string bad_path = sandbox.path("sysconfig.bad");
        std::memset(&g_strSysParam, 0, sizeof g_strSysParam);
        make_file(main_path, c.main, main_good);
        make_file(bak_path, c.bak, bak_good);
        ASSERT_FALSE(HasFatalFailure());
        const std::string main_in = snapshot(main_path);
        const std::string bak_in = snapshot(bak_path);
        g_faults[0] = {"sysconfig", c.main, -1};
        g_faults[1] = {".sysconfig-bak", c.bak, -1};
        std::vector<std::string> fifos;
        if (c.main == FileState::Fifo)
            fifos.push_back(main_path);
        if (c.bak == FileState::Fifo)
            fifos.push_back(bak_path);
        params::param_io_set(&io);

        int rc = 0;
        std::string out;
        const std::uint32_t since = uiJournalLastSeq();
        {
            FifoWatchdog watchdog(fifos);
            out = ptest::console_of([&] { rc = iSysParamInit(); });
            EXPECT_FALSE(watchdog.finish()) << "the load blocked in opening a FIFO";
        }
        params::param_io_set(nullptr);
        g_faults[0] = {};
        g_faults[1] = {};

        EXPECT_NE(out.find(main_line(c.main)), std::string::npos) << out;
        if (c.outcome != Outcome::UseMain) {
            EXPECT_NE(out.find(bak_line(c.bak)), std::string::npos) << out;
        } else {
            EXPECT_EQ(out.find("iLoadBakSysParam"), std::string::npos) << out;
        }
        EXPECT_EQ(out.find(kKeptLine) != std::string::npos, c.kept) << out;

        const std::string main_out = snapshot(main_path);
        const std::string bak_out = snapshot(bak_path);
        // A directory cannot be replaced by a save; the unit then runs on the
        // record in memory.
        const bool main_stays = c.main == FileState::Directory;
        const bool bak_stays = c.bak == FileState::Directory;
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
            EXPECT_EQ(first_diff(ptest::record_image(), expected), -1);
            if (main_stays) {
                EXPECT_EQ(main_out, "<directory>");
            } else {
                EXPECT_EQ(first_diff(main_out, expected), -1);
            }
            EXPECT_EQ(bak_out, bak_in);
            break;
        }
        case Outcome::Defaults:
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(first_diff(ptest::record_image(), ptest::factory_image(1)), -1);
            if (main_stays) {
                // The save stops at the main file, before the backup.
                EXPECT_EQ(main_out, "<directory>");
                EXPECT_EQ(bak_out, bak_in);
                EXPECT_NE(out.find("\n\r [host] write faile."), std::string::npos) << out;
            } else {
                EXPECT_EQ(first_diff(main_out, ptest::factory_image(1)), -1);
                if (bak_stays) {
                    EXPECT_EQ(bak_out, "<directory>");
                } else {
                    EXPECT_EQ(first_diff(bak_out, ptest::factory_image(1)), -1);
                }
            }
            break;
        case Outcome::Fail:
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(main_out, main_in) << "nothing is written";
            EXPECT_EQ(bak_out, bak_in);
            break;
        }
        if (c.kept) {
            EXPECT_EQ(snapshot(bad_path), main_in);
        } else {
            EXPECT_EQ(snapshot(bad_path), "<missing>");
        }
        // Whatever happened, no temporary file is left behind.
        EXPECT_FALSE(txtest::file_exists(sandbox.path("sysconfig.tmp")));
        EXPECT_FALSE(txtest::file_exists(sandbox.path(".sysconfig-bak.tmp")));

        // The journal: the backup used, the main file kept, the defaults put
        // in place (not at a first start, where there was nothing to lose).
        using txtest::journal_of;
        EXPECT_EQ(journal_of(since, JournalCode::SettingsFromBackup).size(),
                  c.outcome == Outcome::UseBak ? 1u : 0u)
            << txtest::journal_dump(since);
        EXPECT_EQ(journal_of(since, JournalCode::SettingsBadKept).size(), c.kept ? 1u : 0u)
            << txtest::journal_dump(since);
        const bool first_start = c.main == FileState::Missing && c.bak == FileState::Missing;
        const auto defaults = journal_of(since, JournalCode::SettingsDefaults);
        EXPECT_EQ(defaults.size(), c.outcome == Outcome::Defaults && !first_start ? 1u : 0u)
            << txtest::journal_dump(since);
        if (!defaults.empty()) {
            EXPECT_EQ(defaults[0].text.rfind("main ", 0), 0u) << defaults[0].text;
        }
    }
    std::memset(&g_strSysParam, 0, sizeof g_strSysParam);
}

using ptest::StoreTest;

// "sysconfig.bad" holds one copy, the latest unusable main file; a start that
// finds no main file at all leaves an earlier copy alone.
TEST_F(StoreTest, KeptCopyIsReplacedOnlyByANewerUnusableFile) {
    txtest::write_file(sandbox_.path("sysconfig.bad"), "an older damaged file");
    txtest::write_file(sandbox_.path("sysconfig"), std::string(700, 'a'));
    ASSERT_EQ(load(), 0);
    EXPECT_EQ(txtest::read_file(sandbox_.path("sysconfig.bad")), std::string(700, 'a'));
    EXPECT_EQ(main_file(), ptest::factory_image(1));

    // Power off: both files gone (a new flash, say); the kept copy stays.
    ::unlink(sandbox_.path("sysconfig").c_str());
    ::unlink(sandbox_.path(".sysconfig-bak").c_str());
    std::memset(&g_strSysParam, 0, sizeof g_strSysParam);
    ASSERT_EQ(load(), 0);
    EXPECT_EQ(txtest::read_file(sandbox_.path("sysconfig.bad")), std::string(700, 'a'));

    // A damaged main file once more: it replaces the copy.
    std::string damaged = main_file();
    damaged[0] = 'X';
    txtest::write_file(sandbox_.path("sysconfig"), damaged);
    ::unlink(sandbox_.path(".sysconfig-bak").c_str());
    std::memset(&g_strSysParam, 0, sizeof g_strSysParam);
    ASSERT_EQ(load(), 0);
    EXPECT_EQ(txtest::read_file(sandbox_.path("sysconfig.bad")), damaged);
}

// A return-video change from the peer: the setter saves the main file, then a
// save with backup writes both; the main file's counter rises by two, the
// backup's by one.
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

namespace {

// Writes to the settings files fail with EIO while g_writesFail is set.
std::atomic<bool> g_writesFail{false};

long write_failing(int fd, const void* buf, std::size_t len) {
    if (g_writesFail.load()) {
        errno = EIO;
        return -1;
    }
    return params::param_io_posix().write(fd, buf, len);
}

// The journal hears when saves start failing (with the error) and when one
// goes through again, not of every save in between; the alarm lasts as long.
TEST_F(StoreTest, SavesFailingAreToldWhenTheyStartAndWhenTheyEnd) {
    ASSERT_EQ(load(), 0);
    params::ParamIo io = params::param_io_posix();
    io.write = write_failing;
    params::param_io_set(&io);
    const std::uint32_t since = uiJournalLastSeq();
    const std::uint32_t saves = uiSysParamSaves();
    const std::uint32_t failures = uiSysParamSaveFailures();
    g_writesFail.store(true);
    ptest::console_of([] {
        for (int i = 0; i < 3; ++i)
            EXPECT_NE(iSetVideoReturnFlag(i & 1), 0);
    });
    // Every save counts, good or failed, though the journal hears only of changes.
    EXPECT_EQ(uiSysParamSaveFailures() - failures, 3u);
    EXPECT_EQ(uiSysParamSaves(), saves);
    EXPECT_TRUE(txtest::alarm_on(JournalAlarm::SaveFailing));
    g_writesFail.store(false);
    ptest::console_of([] {
        for (int i = 0; i < 2; ++i)
            EXPECT_EQ(iSetVideoReturnFlag(i & 1), 0);
    });
    EXPECT_FALSE(txtest::alarm_on(JournalAlarm::SaveFailing));
    EXPECT_EQ(uiSysParamSaves() - saves, 2u);
    EXPECT_EQ(uiSysParamSaveFailures() - failures, 3u);
    const auto failed = txtest::journal_of(since, JournalCode::SettingsSaveFailed);
    ASSERT_EQ(failed.size(), 1u) << txtest::journal_dump(since);
    EXPECT_EQ(failed[0].v0, EIO);
    EXPECT_EQ(txtest::journal_of(since, JournalCode::SettingsSaved).size(), 1u)
        << txtest::journal_dump(since);
}

// Defaults put in place over damaged files stay an alarm until the first
// change is saved; a first start (no files) raises none.
TEST_F(StoreTest, DefaultsAlarmLastsUntilTheFirstChangeIsSaved) {
    txtest::write_file(sandbox_.path("sysconfig"), std::string(700, 'a'));
    txtest::write_file(sandbox_.path(".sysconfig-bak"), std::string(1024, 'b'));
    const std::uint32_t since = uiJournalLastSeq();
    ASSERT_EQ(load(), 0);
    const auto defaults = txtest::journal_of(since, JournalCode::SettingsDefaults);
    ASSERT_EQ(defaults.size(), 1u) << txtest::journal_dump(since);
    EXPECT_EQ(defaults[0].text, "main bad, bak bad");
    EXPECT_TRUE(txtest::alarm_on(JournalAlarm::SettingsDefaults));
    unsigned short flag = 9;
    ASSERT_EQ(iGetVideoReturnFlag(&flag), 0);
    EXPECT_TRUE(txtest::alarm_on(JournalAlarm::SettingsDefaults)) << "a reading changes nothing";
    ptest::console_of([] {
        ASSERT_EQ(iSetVideoReturnFlag(1), 0);
        ASSERT_EQ(iSetVideoReturnFlag(0), 0);
    });
    EXPECT_FALSE(txtest::alarm_on(JournalAlarm::SettingsDefaults));
    EXPECT_EQ(txtest::journal_of(since, JournalCode::SettingsConfigured).size(), 1u)
        << txtest::journal_dump(since);

    // Both files gone: a first start, nothing lost, no alarm.
    ::unlink(sandbox_.path("sysconfig").c_str());
    ::unlink(sandbox_.path(".sysconfig-bak").c_str());
    std::memset(&g_strSysParam, 0, sizeof g_strSysParam);
    const std::uint32_t fresh = uiJournalLastSeq();
    ASSERT_EQ(load(), 0);
    EXPECT_EQ(txtest::journal_of(fresh, JournalCode::SettingsDefaults).size(), 0u);
    EXPECT_FALSE(txtest::alarm_on(JournalAlarm::SettingsDefaults));
}

} // namespace
