// The board's serial backend on the PC: a pseudo-terminal and a FIFO stand
// for the UART device.
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>

#include "serial_open_checks.h"

namespace {

TEST(TargetSerial, TheLineNeverBecomesTheControllingTerminal) {
    platform::Fd master;
    const std::string slave = txtest::pty_slave(master);
    ASSERT_FALSE(slave.empty());
    // A hang-up of a controlling terminal would signal the daemon.
    EXPECT_EQ(txtest::open_leaves_no_controlling_terminal(slave.c_str()), 0);
}

TEST(TargetSerial, TheOpenDoesNotWaitForTheLine) {
    char dir[] = "/tmp/target-serial-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string fifo = std::string(dir) + "/ttyO1";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Non-blocking only when asked: the descriptor the caller gets is as
    // its flags say, after an open that never waited.
    for (const int flags : {O_RDONLY, O_RDONLY | O_NONBLOCK}) {
        SCOPED_TRACE(flags);
        EXPECT_EQ(txtest::open_of_a_fifo_does_not_wait(fifo.c_str(), flags), 0);
    }
    ::unlink(fifo.c_str());
    ::rmdir(dir);
}

} // namespace
