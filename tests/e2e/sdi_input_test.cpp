// The virtual unit's SDI input, black-box: formats set through the board
// socket reach the daemon's supervision loop, and the idle daemon stays idle.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/fd.h"
#include "support/txsim_harness.h"

namespace {

using txtest::read_file;

constexpr int kRunMs = 30000;
constexpr int kEventMs = 10000;

// One request on the board socket, its answer line ("" when none came).
std::string board(const std::string& dir, const std::string& line) {
    return txtest::sock_request(dir + "/board.sock", line);
}

// User plus system processor time of a process, in clock ticks.
long cpu_ticks(long pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return -1;
    // Fields after the name: state is field 3; utime and stime are 14 and 15.
    const char* p = stat.c_str() + close + 2;
    long utime = 0;
    long stime = 0;
    if (std::sscanf(p, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %ld %ld", &utime, &stime) != 2)
        return -1;
    return utime + stime;
}

} // namespace

TEST(SdiInput, BoardSocketFormatsReachTheDaemonWhichIdlesWithNoInput) {
    txtest::TempDir tmp;
    txtest::TxsimOptions o;
    o.dir = tmp.file("unit");
    txtest::Txsim run(o);
    const std::string dir = o.dir;
    const std::string console = dir + "/console.log";
    // The menus show "no input" (255) from their start, so nothing changes until
    // a format arrives; wait for the supervision loop to run.
    ASSERT_TRUE(txtest::wait_for_text(console, "----------------2014-11-29.", kEventMs))
        << run.output() << read_file(console);

    for (const char* code : {"12", "24"}) {
        EXPECT_EQ(board(dir, std::string("sdi ") + code), "{\"ok\":true}\n");
        EXPECT_TRUE(
            txtest::wait_for_text(console, std::string("SDI input format ") + code, kEventMs))
            << read_file(console);
    }
    EXPECT_EQ(board(dir, "sdi none"), "{\"ok\":true}\n");
    ASSERT_TRUE(txtest::wait_until(
        [&] { return txtest::count_in_file(console, "SDI input format 255") == 1; }, kEventMs));

    // No input and no peer: the daemon should be nearly idle.
    const long pid = std::atol(read_file(dir + "/daemon.pid").c_str());
    ASSERT_GT(pid, 0);
    const long before = cpu_ticks(pid);
    ::usleep(1000000);
    const long after = cpu_ticks(pid);
    ASSERT_GE(before, 0);
    const double percent =
        100.0 * static_cast<double>(after - before) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    EXPECT_LT(percent, 10.0) << "processor use of the idle daemon";

    run.signal(SIGTERM);
    EXPECT_EQ(run.wait(kRunMs), 0) << run.output(); // a stop asked for is a clean end
}
