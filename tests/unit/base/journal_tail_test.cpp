// The journal's tail across an ordered reboot: written once with the settings'
// care, loaded at the next start and removed, and never garbage after a power
// cut in the middle of its write.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "base/journal.h"
#include "platform/param_io.h"
#include "support/sandbox.h"

namespace {

using txtest::file_exists;
using txtest::read_file;
using txtest::write_file;

std::vector<JournalEvent> held() {
    std::vector<JournalEvent> out(kJournalCapacity);
    std::uint32_t lost = 0;
    out.resize(uJournalRead(0, out.data(), out.size(), &lost));
    return out;
}

// The file I/O of the settings store with counts and an optional fault.
struct IoSpy {
    static int writes_opened;
    static bool cut_power_at_rename; // the process ends where the rename would be
    static int fail_fsync_errno;
    static int open(const char* path, params::ParamOpenMode mode) {
        if (mode == params::ParamOpenMode::WriteTruncate)
            ++writes_opened;
        return params::param_io_posix().open(path, mode);
    }
    static int fsync(int fd) {
        if (fail_fsync_errno != 0) {
            errno = fail_fsync_errno;
            return -1;
        }
        return params::param_io_posix().fsync(fd);
    }
    static int rename(const char* from, const char* to) {
        if (cut_power_at_rename)
            ::_exit(0);
        return params::param_io_posix().rename(from, to);
    }
    static params::ParamIo table() {
        params::ParamIo io = params::param_io_posix();
        io.open = open;
        io.fsync = fsync;
        io.rename = rename;
        return io;
    }
};
int IoSpy::writes_opened = 0;
bool IoSpy::cut_power_at_rename = false;
int IoSpy::fail_fsync_errno = 0;

class JournalTail : public ::testing::Test {
protected:
    void SetUp() override {
        IoSpy::writes_opened = 0;
        IoSpy::cut_power_at_rename = false;
        IoSpy::fail_fsync_errno = 0;
        io_ = IoSpy::table();
        params::param_io_set(&io_);
        vJournalInit(JournalResetCause::PowerOn);
    }
    void TearDown() override {
        params::param_io_set(nullptr);
        vJournalInit(JournalResetCause::PowerOn);
    }
    // A run with a few events, then an ordered reboot by "menu": the tail
    // file as it was written.
    std::string saved_tail(int events = 3) {
        for (int i = 0; i < events; ++i)
            vJournalAdd(JournalCode::BarsCrossing, i, 0, 0, "run before");
        vJournalRebootRequested("menu");
        EXPECT_TRUE(file_exists(kJournalTailFile));
        return read_file(kJournalTailFile);
    }

    txtest::TempSandbox box_;
    params::ParamIo io_{};
};

TEST_F(JournalTail, AnOrderedRebootIsToldAfterTheRestartAndNotReplayedLater) {
    vJournalAdd(JournalCode::PeerLost, 0, 0, 0, "timeout");
    vJournalRebootRequested("default set");
    const std::uint32_t last = uiJournalLastSeq();
    EXPECT_EQ(IoSpy::writes_opened, 1);
    EXPECT_FALSE(file_exists(kJournalTailTemp));

    vJournalInit(JournalResetCause::PowerOn); // the next start
    auto ev = held();
    ASSERT_EQ(ev.size(), last + 1);
    for (std::size_t i = 0; i + 1 < ev.size(); ++i) {
        EXPECT_EQ(ev[i].seq, i + 1);
        EXPECT_EQ(ev[i].boot, 1);
    }
    EXPECT_STREQ(ev[last - 2].text, "timeout");
    EXPECT_EQ(ev[last - 1].code, static_cast<std::uint16_t>(JournalCode::RebootRequested));
    EXPECT_STREQ(ev[last - 1].text, "default set");
    // This run goes on numbering after the kept events, and says why it started.
    EXPECT_EQ(ev.back().seq, last + 1);
    EXPECT_EQ(ev.back().boot, 0);
    EXPECT_EQ(ev.back().code, static_cast<std::uint16_t>(JournalCode::UnitStarted));
    EXPECT_EQ(ev.back().value[0], static_cast<std::int32_t>(JournalResetCause::Ordered));
    EXPECT_STREQ(ev.back().text, "ordered by default set");
    // Alarms of the run before are not this run's.
    EXPECT_EQ(uiJournalActiveAlarms(), 0u);
    // The file is gone: a power cut now starts as a power-on.
    EXPECT_FALSE(file_exists(kJournalTailFile));
    vJournalInit(JournalResetCause::PowerOn);
    ev = held();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].seq, 1u);
    EXPECT_STREQ(ev[0].text, "power_on");
}

TEST_F(JournalTail, KeepsTheNewestEventsAndAgesThemAcrossSeveralReboots) {
    for (int i = 0; i < 100; ++i)
        vJournalAdd(JournalCode::BarsCrossing, i);
    vJournalRebootRequested("peer");
    const std::uint32_t last = uiJournalLastSeq();
    vJournalInit(JournalResetCause::PowerOn);
    vJournalRebootRequested("update");
    vJournalInit(JournalResetCause::PowerOn);
    const auto ev = held();
    ASSERT_EQ(ev.size(), kJournalTailMax + 1);
    EXPECT_EQ(ev.back().seq, last + 3);
    EXPECT_STREQ(ev.back().text, "ordered by update");
    // Two boots back for what the first tail kept, one for the second reboot.
    EXPECT_EQ(ev[ev.size() - 2].boot, 1);
    EXPECT_STREQ(ev[ev.size() - 2].text, "update");
    EXPECT_EQ(ev[ev.size() - 3].boot, 1); // unit_started of the run between
    EXPECT_EQ(ev[ev.size() - 4].boot, 2);
    EXPECT_STREQ(ev[ev.size() - 4].text, "peer");
    // A reader from the start is told what is no longer held.
    std::uint32_t lost = 0;
    JournalEvent first{};
    ASSERT_EQ(uJournalRead(0, &first, 1, &lost), 1u);
    EXPECT_EQ(lost, first.seq - 1);
    EXPECT_EQ(first.seq, last + 3 - kJournalTailMax);
}

TEST_F(JournalTail, WritesOncePerRebootEvenWhenAskedTwice) {
    vJournalRebootRequested("menu");
    EXPECT_EQ(iJournalSaveTail(), 0); // nothing new: no second write
    EXPECT_EQ(IoSpy::writes_opened, 1);
    // A reboot that did not happen forgets its tail; the next one writes again.
    vJournalRebootFailed();
    EXPECT_FALSE(file_exists(kJournalTailFile));
    vJournalRebootRequested("menu");
    EXPECT_EQ(IoSpy::writes_opened, 2);
    vJournalRebootFailed();
    vJournalInit(JournalResetCause::PowerOn);
    ASSERT_EQ(held().size(), 1u);
    EXPECT_STREQ(held()[0].text, "power_on");
}

TEST_F(JournalTail, TheWatchdogKnownToThePlatformComesBeforeTheTail) {
    saved_tail();
    vJournalInit(JournalResetCause::Watchdog);
    const auto ev = held();
    ASSERT_EQ(ev.size(), 6u);
    EXPECT_STREQ(ev.back().text, "watchdog");
    EXPECT_EQ(ev.back().value[0], static_cast<std::int32_t>(JournalResetCause::Watchdog));
    // A tail written as the watchdog's own says so.
    vJournalAdd(JournalCode::WatchdogThreadStuck, 15000, 0, 0, "main");
    EXPECT_EQ(iJournalSaveTailAs(JournalResetCause::Watchdog), 0);
    vJournalInit(JournalResetCause::PowerOn);
    EXPECT_STREQ(held().back().text, "watchdog on main");
}

TEST_F(JournalTail, AFailedWriteLeavesNoFile) {
    IoSpy::fail_fsync_errno = EIO;
    vJournalAdd(JournalCode::PeerLost);
    EXPECT_EQ(iJournalSaveTail(), -1);
    EXPECT_FALSE(file_exists(kJournalTailFile));
    EXPECT_FALSE(file_exists(kJournalTailTemp));
    // Not marked written: a later attempt writes.
    IoSpy::fail_fsync_errno = 0;
    EXPECT_EQ(iJournalSaveTail(), 0);
    EXPECT_TRUE(file_exists(kJournalTailFile));
}

// The power goes between the temporary file's write and its rename: the next
// start has the tail there before, or none, and never the half-done one.
TEST_F(JournalTail, APowerCutBeforeTheRenameLeavesTheOldTailOrNone) {
    for (bool old_tail : {false, true}) {
        SCOPED_TRACE(old_tail);
        vJournalInit(JournalResetCause::PowerOn);
        if (old_tail)
            saved_tail(1);
        const std::string before = read_file(kJournalTailFile);
        vJournalAdd(JournalCode::PeerLost, 0, 0, 0, "newer");
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            IoSpy::cut_power_at_rename = true;
            vJournalRebootRequested("peer");
            ::_exit(3); // not reached: the rename ends the process
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_EQ(WEXITSTATUS(status), 0);
        ASSERT_TRUE(file_exists(kJournalTailTemp)); // written, never renamed
        EXPECT_EQ(read_file(kJournalTailFile), before);

        vJournalInit(JournalResetCause::PowerOn);
        const auto ev = held();
        EXPECT_FALSE(file_exists(kJournalTailTemp));
        EXPECT_FALSE(file_exists(kJournalTailFile));
        for (const auto& e : ev)
            EXPECT_STRNE(e.text, "newer");
        if (old_tail) {
            EXPECT_STREQ(ev.back().text, "ordered by menu");
            EXPECT_EQ(ev.size(), 1u + 1u + 1u + 1u); // unit_started, 1 event, reboot, start
        } else {
            ASSERT_EQ(ev.size(), 1u);
            EXPECT_STREQ(ev[0].text, "power_on");
        }
    }
}

// Whatever else lies at the tail's place is not taken for a tail.
TEST_F(JournalTail, ACutShortGarbledOrForgedFileIsIgnoredAndRemoved) {
    const std::string good = saved_tail();
    ASSERT_EQ(good.size(), 16u + 5u * 64u);
    auto flipped = [&](std::size_t at) {
        std::string s = good;
        s[at] = static_cast<char>(s[at] ^ 0x20);
        return s;
    };
    auto with_count = [&](std::uint16_t count) {
        std::string s = good;
        std::memcpy(&s[6], &count, sizeof count);
        return s;
    };
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"empty", ""},
        {"header cut", good.substr(0, 10)},
        {"header only", good.substr(0, 16)},
        {"last event cut", good.substr(0, good.size() - 1)},
        {"one byte more", good + "x"},
        {"garbage", std::string(good.size(), '\xa5')},
        {"magic", flipped(0)},
        {"version", flipped(4)},
        {"an event's text", flipped(16 + 2 * 64 + 40)},
        {"a sequence number", flipped(16 + 64)},
        {"the CRC", flipped(12)},
        {"count says more", with_count(6)},
        {"count says none", with_count(0)},
        {"a settings file", std::string(1024, '\0')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(kJournalTailFile, c.bytes);
        vJournalInit(JournalResetCause::PowerOn);
        const auto ev = held();
        ASSERT_EQ(ev.size(), 1u);
        EXPECT_EQ(ev[0].seq, 1u);
        EXPECT_STREQ(ev[0].text, "power_on");
        EXPECT_FALSE(file_exists(kJournalTailFile));
    }
    // A directory there: no tail, and the unit starts all the same.
    ASSERT_EQ(::mkdir(kJournalTailFile, 0755), 0);
    vJournalInit(JournalResetCause::PowerOn);
    EXPECT_EQ(held().size(), 1u);
    EXPECT_EQ(iJournalSaveTail(), -1);
    ::rmdir(kJournalTailFile);
    // The good file itself still loads (the cases above failed for their fault).
    write_file(kJournalTailFile, good);
    vJournalInit(JournalResetCause::PowerOn);
    EXPECT_EQ(held().size(), 6u);
}

} // namespace
