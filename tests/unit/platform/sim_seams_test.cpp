// The virtual unit's seams: shell recording and emulation, path mapping, clock.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <linux/nsfs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "platform/fd.h"
#include "platform/platform.h"
#include "platform/sim/sandbox.h"
#include "platform/sim/sim_clock.h"
#include "platform/sim/sim_shell.h"
#include "serial_open_checks.h"
#include "support/sandbox.h"

using txtest::file_exists;
using txtest::read_file;
using txtest::TempSandbox;

namespace {

// Counts calls of count_reboot. RebootGoesThroughTheHook zeroes it before installing the hook, so
// the value it checks comes from that test's one reboot line alone.
int g_reboots = 0;
void count_reboot() {
    ++g_reboots;
}

} // namespace

// The lines carry doubled spaces, quotes, percent signs and a trailing ampersand. Each must come
// back in shell.log unchanged, one per line and in the order run, and shell_run reports 0 for
// each.
TEST(SimShell, RecordsEveryLineVerbatimInOrder) {
    TempSandbox box;
    const char* lines[] = {"ifconfig eth0 192.168.98.112 up", "route add default  gw 192.168.98.1",
                           "amixer-volume name='PCM Playback Volume' 90%,90%&", "sync"};
    for (const char* l : lines)
        EXPECT_EQ(platform::shell_run(l), 0) << l;
    EXPECT_EQ(read_file(box.path("shell.log")),
              "ifconfig eth0 192.168.98.112 up\nroute add default  gw 192.168.98.1\n"
              "amixer-volume name='PCM Playback Volume' 90%,90%&\nsync\n");
}

// Each line would delete victim on a real shell: directly, through a second chained command,
// through a nested sh or through an absolute path. Each still reports 0, and the file's survival
// shows they were recorded, not run on the host.
TEST(SimShell, NeverRunsHostCommands) {
    TempSandbox box;
    txtest::write_file(box.path("victim"), "x");
    const char* hostile[] = {"rm victim", "rm -f victim; true", "sh -c 'rm victim'",
                             "/bin/rm victim", "ifconfig eth0 1.2.3.4; rm victim"};
    for (const char* l : hostile)
        EXPECT_EQ(platform::shell_run(l), 0) << l;
    EXPECT_TRUE(file_exists(box.path("victim")));
}

TEST(SimShell, TouchCreatesTheFileUnderTheSandboxRoot) {
    TempSandbox box;
    // An absolute path given to touch is created under the sandbox's root directory, not at that
    // path on the host.
    EXPECT_EQ(platform::shell_run("touch /var/msgqueue"), 0);
    EXPECT_TRUE(file_exists(box.path("root/var/msgqueue")));
    EXPECT_FALSE(file_exists("/var/msgqueue.txtest-must-not-exist"));
    // A missing directory fails as touch does.
    int st = platform::shell_run("touch /nodir/file");
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_NE(WEXITSTATUS(st), 0);
}

// The hook is cleared before the checks, so a failed expectation cannot leave count_reboot
// installed for later tests. With the hook set, reboot returns 0 and is still written to
// shell.log.
TEST(SimShell, RebootGoesThroughTheHook) {
    TempSandbox box;
    g_reboots = 0;
    sim::shell_set_reboot_hook(count_reboot);
    EXPECT_EQ(platform::shell_run("reboot"), 0);
    sim::shell_set_reboot_hook(nullptr);
    EXPECT_EQ(g_reboots, 1);
    EXPECT_EQ(read_file(box.path("shell.log")), "reboot\n");
}

// Without a hook, reboot ends the process. EXPECT_EXIT runs it in a death-test child and checks
// that the exit code is sim::kRebootExitStatus; the empty pattern accepts any stderr output.
TEST(SimShell, RebootEndsTheProcessWithThePowerCycleStatus) {
    EXPECT_EXIT(
        {
            TempSandbox box;
            platform::shell_run("reboot");
        },
        ::testing::ExitedWithCode(sim::kRebootExitStatus), "");
}

TEST(SimShell, CodecLaunchStartsTheSandboxProgramWithItsArguments) {
    TempSandbox box;
    // Without the program the line is only recorded and reports "not found".
    int st = platform::shell_run("./bin/dvr_rdk_demo_mcfw_api.out 2 5 192.168.98.112 &");
    ASSERT_TRUE(WIFEXITED(st));
    // 127 is the shell's status for a command that was not found.
    EXPECT_EQ(WEXITSTATUS(st), 127);

    const std::string prog = box.path("bin/dvr_rdk_demo_mcfw_api.out");
    // The script writes to launched.tmp and then renames it, so the polling loop below never reads
    // a half-written file.
    txtest::write_file(prog,
                       "#!/bin/sh\necho \"$PWD $*\" > launched.tmp\nmv launched.tmp launched\n");
    ASSERT_EQ(::chmod(prog.c_str(), 0755), 0);
    EXPECT_EQ(platform::shell_run("./bin/dvr_rdk_demo_mcfw_api.out 2 5 192.168.98.112 &"), 0);
    const std::string launched = box.path("launched");
    // The program runs in the background, so the test polls up to 500 times 10 ms, about 5 s, for
    // its output.
    for (int i = 0; i < 500 && !file_exists(launched); ++i)
        platform::sleep_us(10000);
    // The program ran with the sandbox directory as its working directory and got its arguments
    // without the trailing ampersand.
    EXPECT_EQ(read_file(launched), box.dir() + " 2 5 192.168.98.112\n");

    // In the foreground the status is the program's own.
    txtest::write_file(prog, "#!/bin/sh\nexit 3\n");
    st = platform::shell_run("./bin/dvr_rdk_demo_mcfw_api.out 1");
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 3);
}

// Absolute paths map under box.dir() + "/root", and relative ones come back unchanged. A result
// that does not fit the buffer, as with 8 bytes here, or a null input gives nullptr.
TEST(SimPaths, AbsolutePathsLiveUnderTheSandboxRoot) {
    TempSandbox box;
    char out[platform::kPathMax];
    ASSERT_NE(platform::path_resolve("/var/msgqueue", out, sizeof out), nullptr);
    EXPECT_EQ(std::string(out), box.dir() + "/root/var/msgqueue");
    ASSERT_NE(platform::path_resolve("sysconfig", out, sizeof out), nullptr);
    EXPECT_STREQ(out, "sysconfig");
    char small[8];
    EXPECT_EQ(platform::path_resolve("/var/msgqueue", small, sizeof small), nullptr);
    EXPECT_EQ(platform::path_resolve(nullptr, out, sizeof out), nullptr);
}

// In virtual mode, sleep_us moves clock_ms on by the whole 5000 ms at once and clock_advance_us by
// 250 ms, while real elapsed time stays under 2 s. The real clock is restored before the checks.
TEST(SimClock, VirtualSleepsCostNoRealTime) {
    sim::clock_set_virtual(true);
    const auto real0 = std::chrono::steady_clock::now();
    const std::uint32_t t0 = platform::clock_ms();
    platform::sleep_us(5000000);
    const std::uint32_t t1 = platform::clock_ms();
    sim::clock_advance_us(250000);
    const std::uint32_t t2 = platform::clock_ms();
    sim::clock_set_virtual(false);
    EXPECT_EQ(t1 - t0, 5000u);
    EXPECT_EQ(t2 - t1, 250u);
    EXPECT_LT(std::chrono::steady_clock::now() - real0, std::chrono::seconds(2));
}

TEST(SimClock, RealSleepsLastAtLeastTheirTime) {
    const std::uint64_t t0 = platform::clock_us();
    platform::sleep_us(20000);
    // Only a lower bound is checked, since scheduling may make a real sleep longer.
    EXPECT_GE(platform::clock_us() - t0, 20000u);
}

// A user-mode CPU emulator (the armhf tests under qemu-arm) may not pass the
// namespace-owner request through to the kernel; a real kernel always knows it.
namespace {

// True only when NS_GET_USERNS on this process's network namespace fails with ENOSYS. If the
// namespace file cannot be opened, the answer is false, so the test runs.
bool ns_owner_request_unimplemented() {
    platform::Fd net(::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC));
    if (!net.valid())
        return false;
    platform::Fd owner(::ioctl(net.get(), NS_GET_USERNS));
    return !owner.valid() && errno == ENOSYS;
}

} // namespace

TEST(SimSandbox, TestsRunInsidePrivateNamespaces) {
    if (ns_owner_request_unimplemented())
        GTEST_SKIP() << "NS_GET_USERNS is not implemented by this CPU emulator";
    // Zero-filled, so the failure message is a valid empty string when the check writes nothing.
    char why[160] = {};
    EXPECT_EQ(sim::sandbox_check_namespaces(why, sizeof why), 0) << why;
}

TEST(SimSerial, OpensLikeTheBoardWithoutWaitingOrTakingTheTerminal) {
    TempSandbox box;
    platform::Fd master;
    const std::string slave = txtest::pty_slave(master);
    ASSERT_FALSE(slave.empty());
    // The symlink at root/dev/ttyO1 makes "/dev/ttyO1" reach the pty slave through the path
    // mapping. Result 0 means the open worked and no controlling terminal was taken.
    ASSERT_EQ(::symlink(slave.c_str(), box.path("root/dev/ttyO1").c_str()), 0);
    EXPECT_EQ(txtest::open_leaves_no_controlling_terminal("/dev/ttyO1"), 0);
    // A FIFO there is no line: refused, at once.
    ::unlink(box.path("root/dev/ttyO1").c_str());
    ASSERT_EQ(::mkfifo(box.path("root/dev/ttyO1").c_str(), 0600), 0);
    // 2 means serial_open refused the FIFO and came back; a wait would instead end the child by
    // its alarm, giving 142.
    EXPECT_EQ(txtest::open_of_a_fifo_does_not_wait("/dev/ttyO1", O_RDONLY), 2);
}
