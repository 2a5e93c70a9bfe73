// The board's watchdog backend on the PC. It is built here against a stand-in:
// its device path is a file in the test's own directory
// (TX_WATCHDOG_DEVICE, see tests/CMakeLists.txt), and its ioctl calls are
// answered by a small driver model (the link wraps ioctl), so no real
// watchdog device is ever opened.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <linux/watchdog.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/watchdog.h"

namespace {

// The driver model behind the stand-in file.
struct Driver {
    // When false, WDIOC_GETSUPPORT falls through to ENOTTY, and watchdog_start then reports
    // -ENOTTY.
    bool is_watchdog = true; // answers WDIOC_GETSUPPORT
    bool boot_status_known = true;
    int boot_status = 0;
    // When false, WDIOC_SETTIMEOUT fails with ENOTTY, while WDIOC_GETTIMEOUT still reports
    // timeout.
    bool can_set_timeout = true;
    // WDIOC_SETTIMEOUT lowers any larger request to this value.
    int max_timeout = 60;
    int timeout = 30; // the driver's default
    bool has_keepalive = true;
    int keepalives = 0;
    int foreign_calls = 0; // requests on any other descriptor
};
Driver g_driver;
// Stays 0 until make_standin runs, and while it is 0, is_standin is false for every descriptor.
ino_t g_standin_ino = 0;

bool is_standin(int fd) {
    struct stat st {};
    return g_standin_ino != 0 && ::fstat(fd, &st) == 0 && st.st_ino == g_standin_ino;
}

} // namespace

extern "C" int __real_ioctl(int fd, unsigned long request, ...);

// The link sends the program's ioctl calls here, and __real_ioctl reaches the library's own ioctl.
extern "C" int __wrap_ioctl(int fd, unsigned long request, ...) {
    va_list ap;
    va_start(ap, request);
    // Every request modelled here passes one pointer, so the variadic argument is read as void*.
    void* arg = va_arg(ap, void*);
    va_end(ap);
    if (!is_standin(fd)) {
        ++g_driver.foreign_calls;
        // Requests on other descriptors go unchanged to the real ioctl.
        return __real_ioctl(fd, request, arg);
    }
    // For the int-valued requests the argument is an int to read and to write back.
    int* value = static_cast<int*>(arg);
    switch (request) {
    case WDIOC_GETSUPPORT:
        if (!g_driver.is_watchdog)
            break;
        *static_cast<watchdog_info*>(arg) =
            watchdog_info{WDIOF_SETTIMEOUT | WDIOF_MAGICCLOSE | WDIOF_KEEPALIVEPING,
                          0,
                          {'m', 'o', 'd', 'e', 'l'}};
        return 0;
    case WDIOC_GETBOOTSTATUS:
        if (!g_driver.boot_status_known)
            break;
        *value = g_driver.boot_status;
        return 0;
    case WDIOC_SETTIMEOUT:
        if (!g_driver.can_set_timeout)
            break;
        // Values below 1 are refused with EINVAL.
        if (*value < 1) {
            errno = EINVAL;
            return -1;
        }
        // Example: with max_timeout 10, a request of 15 sets timeout to 10 and writes 10 back.
        // That is the 10 the "clamps the timeout" case expects as actual.
        g_driver.timeout = *value > g_driver.max_timeout ? g_driver.max_timeout : *value;
        *value = g_driver.timeout;
        return 0;
    // Always answered, so a backend refused by WDIOC_SETTIMEOUT can still read the driver's
    // timeout; the "cannot set it" case expects 60 this way.
    case WDIOC_GETTIMEOUT:
        *value = g_driver.timeout;
        return 0;
    case WDIOC_KEEPALIVE:
        if (!g_driver.has_keepalive)
            break;
        ++g_driver.keepalives;
        return 0;
    default:
        break;
    }
    // Every refused or unmodelled request ends here with ENOTTY.
    errno = ENOTTY;
    return -1;
}

namespace {

class TargetWatchdog : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/target-watchdog-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ASSERT_EQ(::chdir(dir_.c_str()), 0);
        g_driver = Driver{};
        g_standin_ino = 0;
    }
    void TearDown() override {
        // The backend is stopped before the file is removed, so it holds no descriptor on it when
        // the directory is cleaned up.
        platform::watchdog_stop();
        ::unlink((dir_ + "/" + TX_WATCHDOG_DEVICE).c_str());
        ::chdir("/");
        ::rmdir(dir_.c_str());
    }
    void make_standin() {
        const int fd = ::open(TX_WATCHDOG_DEVICE, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        struct stat st {};
        ASSERT_EQ(::fstat(fd, &st), 0);
        g_standin_ino = st.st_ino;
        ::close(fd);
    }
    std::string written() const {
        std::string out;
        FILE* f = std::fopen(TX_WATCHDOG_DEVICE, "rb");
        if (f == nullptr)
            return out;
        char buf[64];
        const std::size_t n = std::fread(buf, 1, sizeof buf, f);
        std::fclose(f);
        return std::string(buf, n);
    }
    std::string dir_;
};

TEST_F(TargetWatchdog, TheStandInIsARelativePathNeverTheBoardsDevice) {
    // Guards the build of this test: the backend must not reach a real device.
    EXPECT_NE(std::string(TX_WATCHDOG_DEVICE).rfind("/dev/", 0), 0u);
    // The path must be relative, so it stays inside the per-test directory.
    EXPECT_NE(TX_WATCHDOG_DEVICE[0], '/');
}

// Boot status WDIOF_CARDRESET must read as a watchdog reset. A second start while open gives
// -EBUSY. Start itself sends a keepalive, and each kick adds exactly one. Nothing is written until
// stop, which writes the magic "V". After that a kick gives -EBADF, and a second stop writes
// nothing more.
TEST_F(TargetWatchdog, StartsWithTheTimeoutKicksAndStopsWithTheMagicClose) {
    make_standin();
    g_driver.boot_status = WDIOF_CARDRESET;
    unsigned actual = 0;
    ASSERT_EQ(platform::watchdog_start(15, &actual), 0);
    EXPECT_EQ(actual, 15u);
    EXPECT_EQ(g_driver.timeout, 15);
    EXPECT_EQ(platform::watchdog_reset_cause(), platform::WatchdogCause::Watchdog);
    EXPECT_EQ(platform::watchdog_start(15, &actual), -EBUSY) << "one open at a time";
    const int at_start = g_driver.keepalives;
    EXPECT_GE(at_start, 1) << "kicked at once: start-up has the whole timeout";
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(platform::watchdog_kick(), 0);
    EXPECT_EQ(g_driver.keepalives, at_start + 3);
    EXPECT_EQ(written(), "");
    platform::watchdog_stop();
    EXPECT_EQ(written(), "V");
    EXPECT_EQ(platform::watchdog_kick(), -EBADF);
    platform::watchdog_stop(); // twice: nothing more
    EXPECT_EQ(written(), "V");
}

TEST_F(TargetWatchdog, DriversThatDifferTellTheTimeoutAndCauseTheyHave) {
    struct Case {
        const char* name;
        Driver driver;
        unsigned expect_timeout;
        platform::WatchdogCause expect_cause;
    };
    Driver clamps;
    clamps.max_timeout = 10;
    Driver fixed;
    fixed.can_set_timeout = false;
    fixed.timeout = 60;
    Driver power_on;
    power_on.boot_status = WDIOF_OVERHEAT; // another flag: no watchdog reset
    Driver mute;
    mute.boot_status_known = false;
    // The four drivers: one caps the timeout at 10, one reports a fixed 60 it will not change, one
    // reports a boot flag other than card reset (a power-on), and one will not report boot status
    // (cause Unknown).
    const Case cases[] = {
        {"clamps the timeout", clamps, 10, platform::WatchdogCause::PowerOn},
        {"cannot set it", fixed, 60, platform::WatchdogCause::PowerOn},
        {"other boot flags", power_on, 15, platform::WatchdogCause::PowerOn},
        {"no boot status", mute, 15, platform::WatchdogCause::Unknown},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        make_standin();
        // Assigned after make_standin, replacing every field, keepalive count included.
        g_driver = c.driver;
        unsigned actual = 0;
        ASSERT_EQ(platform::watchdog_start(15, &actual), 0);
        EXPECT_EQ(actual, c.expect_timeout);
        EXPECT_EQ(platform::watchdog_reset_cause(), c.expect_cause);
        platform::watchdog_stop();
    }
}

// Without WDIOC_KEEPALIVE, kicks reach the file as writes, and stop's magic "V" comes last. The
// file must hold three bytes in all.
TEST_F(TargetWatchdog, ADriverWithoutTheKeepaliveRequestIsKickedByAWrite) {
    make_standin();
    g_driver.has_keepalive = false;
    ASSERT_EQ(platform::watchdog_start(15, nullptr), 0);
    EXPECT_EQ(platform::watchdog_kick(), 0);
    EXPECT_EQ(platform::watchdog_kick(), 0);
    platform::watchdog_stop();
    const std::string w = written();
    ASSERT_FALSE(w.empty());
    EXPECT_EQ(w.back(), 'V');
    EXPECT_EQ(w.size(), 3u);
}

// The refused identity request gives -ENOTTY and leaves actual at its sentinel 99. The cause is
// then Unknown, yet the file is still closed with "V", and no keepalive was sent.
TEST_F(TargetWatchdog, AFileThatIsNoWatchdogIsClosedWithTheMagicCharacter) {
    // /dev/null bound over the device (scripts/qemu-target-run), or a driver
    // that does not answer: no watchdog, and nothing left running.
    make_standin();
    g_driver.is_watchdog = false;
    unsigned actual = 99;
    EXPECT_EQ(platform::watchdog_start(15, &actual), -ENOTTY);
    EXPECT_EQ(actual, 99u);
    EXPECT_EQ(platform::watchdog_reset_cause(), platform::WatchdogCause::Unknown);
    EXPECT_EQ(written(), "V");
    EXPECT_EQ(platform::watchdog_kick(), -EBADF);
    EXPECT_EQ(g_driver.keepalives, 0);
}

// No make_standin here, so the device file does not exist. Start gives -ENOENT, nothing is
// created, and no ioctl is issued on any descriptor.
TEST_F(TargetWatchdog, AMissingDeviceLeavesTheUnitWithoutAWatchdog) {
    unsigned actual = 99;
    EXPECT_EQ(platform::watchdog_start(15, &actual), -ENOENT);
    EXPECT_EQ(platform::watchdog_reset_cause(), platform::WatchdogCause::Unknown);
    EXPECT_EQ(platform::watchdog_kick(), -EBADF);
    platform::watchdog_stop();
    EXPECT_FALSE(std::ifstream(TX_WATCHDOG_DEVICE).good()) << "nothing created";
    EXPECT_EQ(g_driver.foreign_calls, 0);
}

} // namespace
