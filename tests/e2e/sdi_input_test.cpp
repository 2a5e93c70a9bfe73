// The virtual unit's SDI input, black-box: formats set through the board
// socket reach the daemon's supervision loop, and a stop request ends the unit cleanly.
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
    ASSERT_TRUE(txtest::wait_for_loop(o.dir, kEventMs)) << run.output() << read_file(console);

    for (const char* code : {"12", "24"}) {
        EXPECT_EQ(board(dir, std::string("sdi ") + code), "{\"ok\":true}\n");
        EXPECT_TRUE(
            txtest::wait_for_text(console, std::string("SDI input format ") + code, kEventMs))
            << read_file(console);
    }
    EXPECT_EQ(board(dir, "sdi none"), "{\"ok\":true}\n");
    ASSERT_TRUE(txtest::wait_until(
        [&] { return txtest::count_in_file(console, "SDI input format 255") == 1; }, kEventMs));

    run.signal(SIGTERM);
    EXPECT_EQ(run.wait(kRunMs), 0) << run.output(); // a stop asked for is a clean end
}
