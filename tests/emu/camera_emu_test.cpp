// The camera emulator on a pseudo-terminal whose slave the test opens as the
// unit does: bytes both ways, pacing at the line's speed, the settings it
// reads, answers, its log and control socket, and a unit end that closes.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <sys/wait.h>
#include <unistd.h>

#include "hw/uart_driver.h"
#include "support/camera_line.h"
#include "support/peer_wire.h"
#include "support/sandbox.h"
#include "support/txsim_harness.h"

namespace {

using json = nlohmann::json;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr const char* kCameraEmu = TX_BINARY_DIR "/sim/camera_emu/camera_emu";

class CameraEmu : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::access(kCameraEmu, X_OK), 0) << kCameraEmu << " is not built";
        ASSERT_TRUE(line_.ok());
        pid_ = ::fork();
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            // The line's master becomes the emulator's descriptor 3. dup2 onto
            // the same number keeps close-on-exec, so that case clears it.
            const int m = line_.master();
            if (m == 3 ? ::fcntl(3, F_SETFD, 0) != 0 : ::dup2(m, 3) < 0)
                ::_exit(126);
            const std::string dir = box_.dir();
            ::execl(kCameraEmu, kCameraEmu, "--dir", dir.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        line_.hang_up(); // the emulator holds the master now
        ASSERT_TRUE(
            txtest::eventually([&] { return txtest::file_exists(box_.path("camera.sock")); }));
        ASSERT_GE(UartDriver_open(1), 0);
        set_line({4, 0, 0, 0});
    }
    void TearDown() override {
        UartDriver_close();
        (void)txtest::stop_process(pid_);
    }

    void set_line(const UartLineRecord& cfg) { ASSERT_EQ(UartDriver_setOpt(&cfg), 0); }

    json ask(const std::string& line) {
        return json::parse(txtest::sock_request(box_.path("camera.sock"), line), nullptr, false);
    }

    // What the unit's port reads within timeout_ms, up to n bytes.
    Bytes port_read(std::size_t n, int timeout_ms = 3000) {
        Bytes out;
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
        while (out.size() < n && Clock::now() < deadline) {
            std::uint8_t buf[512];
            if (UartDriver_wait(20, -1) != UART_WAIT_READABLE)
                continue;
            const int got = UartDriver_read(buf, std::min(sizeof buf, n - out.size()));
            if (got > 0)
                out.insert(out.end(), buf, buf + got);
        }
        return out;
    }

    bool logged(const std::string& what) {
        return txtest::wait_for_text(box_.path("camera.log"), what, 3000);
    }

    txtest::TempSandbox box_;
    txtest::CameraLine line_{box_.dir()};
    pid_t pid_ = -1;
};

TEST_F(CameraEmu, BytesFromTheUnitAreLoggedAndKept) {
    ASSERT_EQ(UartDriver_write("\x01\x02\xfe", 3), 3);
    EXPECT_TRUE(logged("count=3 bytes=0102fe"));
    ASSERT_TRUE(txtest::eventually([&] { return ask("received")["count"] == 3; }));
    EXPECT_EQ(ask("received")["bytes"], "0102fe");
    // A command ends when the line has been quiet for a moment.
    EXPECT_TRUE(txtest::eventually([&] { return ask("state")["commands"] == 1; }));
    EXPECT_EQ(ask("state")["commands"], 1);
}

TEST_F(CameraEmu, SendsAtTheLinesPace) {
    struct Case {
        UartLineRecord cfg;
        const char* text;
        int bits; // per byte
    } cases[] = {{{0, 0, 0, 0}, "9600 8N1", 10},
                 {{0, 1, 2, 1}, "9600 7E2", 11},
                 {{0, 0, 1, 1}, "9600 8O2", 12}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        set_line(c.cfg);
        const json cfg = ask("config");
        EXPECT_EQ(cfg["text"], c.text);
        EXPECT_EQ(cfg["bits_per_byte"], c.bits);
        // 48 bytes take 48 * bits / 9600 s on this line: never less.
        const auto start = Clock::now();
        ASSERT_EQ(ask("stream 48")["ok"], true);
        const Bytes got = port_read(48);
        const auto took =
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
        ASSERT_EQ(got.size(), 48u);
        for (std::size_t i = 0; i < got.size(); ++i)
            ASSERT_EQ(got[i], i) << "the stream's pattern";
        const long line_us = 47L * c.bits * 1000000L / 9600; // from the first byte's start
        EXPECT_GE(took.count(), line_us);
    }
}

TEST_F(CameraEmu, SendAndAnswer) {
    ASSERT_EQ(ask("send 0a 0B0c")["ok"], true);
    EXPECT_EQ(port_read(3), (Bytes{0x0a, 0x0b, 0x0c}));
    EXPECT_TRUE(logged("tx t="));

    // With answers on, each command comes back as received.
    ASSERT_EQ(ask("answer on")["ok"], true);
    ASSERT_EQ(UartDriver_write("\x81\x01\x04", 3), 3);
    EXPECT_EQ(port_read(3), (Bytes{0x81, 0x01, 0x04}));
    ASSERT_EQ(ask("answer off")["ok"], true);
    ASSERT_EQ(UartDriver_write("\x55", 1), 1);
    EXPECT_TRUE(port_read(1, 200).empty());

    for (const char* bad :
         {"send", "send 0", "send zz", "stream 0", "stream x", "answer maybe", "fly"})
        EXPECT_EQ(ask(bad)["ok"], false) << bad;
}

TEST_F(CameraEmu, GoesOnWhenTheUnitLetsGoOfItsEnd) {
    UartDriver_close();
    ASSERT_TRUE(txtest::eventually([&] { return ask("state")["hangups"] == 1; }));
    // Bytes told meanwhile wait; the unit opens its port again and gets them.
    ASSERT_EQ(ask("send 7e")["ok"], true);
    ASSERT_GE(UartDriver_open(1), 0);
    EXPECT_EQ(port_read(1), Bytes{0x7e});
    ASSERT_EQ(UartDriver_write("\x10", 1), 1);
    EXPECT_TRUE(txtest::eventually([&] { return ask("received")["count"] == 1; }));
}

} // namespace
