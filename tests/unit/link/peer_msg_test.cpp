// Frames the unit sends to the peer: every byte on the wire, and the send rules
// (no connection, a failed send, several senders at once).
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "link/peer_msg.h"
#include "link/tcp_server.h"
#include "platform/sim/sim_shell.h"
#include "support/peer_wire.h"

namespace {

// Counts calls to the shell's reboot hook, so a test can see that a reboot was asked for while the
// test process keeps running.
std::atomic<int> g_reboots{0};
void count_reboot() {
    g_reboots.fetch_add(1);
}

// The unit's end of a loopback connection handed to the peer server as its
// accepted connection; the test reads the peer's end.
class PeerSend : public ::testing::Test {
protected:
    void SetUp() override {
        // The hook is installed before the counter is zeroed, so each test starts at 0 calls with
        // the hook already in place.
        sim::shell_set_reboot_hook(count_reboot);
        g_reboots.store(0);
        platform::Fd unit;
        ASSERT_TRUE(txtest::tcp_pair(unit, peer_));
        // release() hands the descriptor to iServerSocket, so the platform::Fd no longer closes
        // it; TearDown's iNetServerCloseConnection ends it instead.
        iServerSocket.store(unit.release());
    }
    void TearDown() override {
        (void)iNetServerCloseConnection();
        sim::shell_set_reboot_hook(nullptr);
    }

    // Reads exactly one frame's worth of bytes from the peer's end, waiting up to 2000 ms; on a
    // short read the expectation fails and the zeroed frame is returned, so the caller's
    // comparison fails as well.
    NetFrameBytes next_frame() {
        NetFrameBytes f{};
        EXPECT_TRUE(txtest::recv_exact(peer_.get(), f.data(), f.size(), 2000));
        return f;
    }

    txtest::TempSandbox box_;
    txtest::ConsoleWatch console_;
    platform::Fd peer_;
};

std::vector<std::uint8_t> bytes_of(const char* text, std::size_t n) {
    return std::vector<std::uint8_t>(text, text + n);
}

TEST_F(PeerSend, BuildersPutEveryByteInPlace) {
    // The values run 0xFF, 0xFE, 0xFD and so on, so neighbouring bytes differ and a shifted,
    // dropped or repeated byte changes the frame.
    std::vector<std::uint8_t> serial(PEER_UART_DATA_MAX);
    for (std::size_t i = 0; i < serial.size(); ++i)
        serial[i] = static_cast<std::uint8_t>(0xFF - i);
    struct Case {
        const char* name;
        std::function<int()> send;
        NetFrameBytes want;
    };
    // 0x0301 should put only its low byte, 0x01, on the wire. The address call with length 14
    // should carry 15 bytes: the text and its terminating zero.
    const Case cases[] = {
        {"decode start", [] { return iNetServerMsgStartDecodeProcess(24); },
         txtest::peer_frame(6, 24)},
        {"return video, low byte only", [] { return iNetServerMsgSetReturnVideoFlag(0x0301); },
         txtest::peer_frame(2, 0x01)},
        {"server address with its zero",
         [] { return iNetServerMsgSetServerIPaddr("192.168.98.111", 14); },
         txtest::peer_frame(3, 14, bytes_of("192.168.98.111", 15))},
        {"largest serial block", [&] { return iNetServerMsgSetUartData(serial.data(), 250); },
         txtest::peer_frame(8, 250, serial)},
        {"one serial byte", [] { return iNetServerMsgSetUartData("\x7e", 1); },
         txtest::peer_frame(8, 1, {0x7e})},
    };
    // Each send is read back at once, so every frame is matched to the case that produced it.
    for (const Case& c : cases) {
        ASSERT_EQ(c.send(), 0) << c.name;
        EXPECT_EQ(next_frame(), c.want) << c.name;
    }
}

TEST_F(PeerSend, HeaderWordIsAA55ThenTwoZeroBytes) {
    ASSERT_EQ(iNetServerMsgStartDecodeProcess(12), 0);
    const NetFrameBytes f = next_frame();
    // Bytes 0 to 3 hold 0xAA, 0x55, 0, 0. The 32-bit command starts at 4, the origin at 8 and the
    // parameter at 12.
    EXPECT_EQ(f[0], 0xAA);
    EXPECT_EQ(f[1], 0x55);
    EXPECT_EQ(f[2], 0x00);
    EXPECT_EQ(f[3], 0x00);
    EXPECT_EQ(f[4], 6); // cmd, little-endian
    EXPECT_EQ(f[8], 2); // origin
    EXPECT_EQ(f[12], 12);
}

TEST_F(PeerSend, RebootGoesOutBeforeTheUnitReboots) {
    // When the call returns, the command-0 frame must already be readable and the hook must have
    // run once, so the notice goes out before the reboot.
    ASSERT_EQ(iNetServerMsgSystemReboot(), 0);
    EXPECT_EQ(next_frame(), txtest::peer_frame(0));
    EXPECT_EQ(g_reboots.load(), 1);
    EXPECT_TRUE(console_.wait_for("System will be restarted."));

    // Without a connection nothing is sent and the unit stays up.
    (void)iNetServerCloseConnection();
    // With the connection closed the call returns -1 and the hook count stays at 1.
    EXPECT_EQ(iNetServerMsgSystemReboot(), -1);
    EXPECT_EQ(g_reboots.load(), 1);
}

TEST_F(PeerSend, RefusedArguments) {
    EXPECT_EQ(iNetServerMsgSend(nullptr), -1);
    EXPECT_EQ(iNetServerMsgSetUartData("x", PEER_UART_DATA_MAX + 1), -1);
    EXPECT_EQ(iNetServerMsgSetUartData(nullptr, 1), -1);
    EXPECT_EQ(iNetServerMsgSetServerIPaddr(nullptr, 0), -1);
    // Each refused call prints the message once, so exactly 4 copies show that all four were
    // turned away by the argument check.
    EXPECT_EQ(console_.count("\n\r [host] Invalid param."), 4u);
    EXPECT_TRUE(txtest::quiet_for(peer_.get(), 50)) << "nothing goes out";
}

TEST_F(PeerSend, FailedSendClosesTheConnectionAndLaterSendsAskForOne) {
    peer_.reset(); // the peer is gone; the first sends may still be buffered
    int rc = 0;
    // Up to 50 tries 10 ms apart, about half a second, until the kernel reports the closed peer
    // and a send fails.
    for (int i = 0; i < 50 && rc == 0; ++i) {
        rc = iNetServerMsgStartDecodeProcess(12);
        if (rc == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(rc, -1);
    EXPECT_TRUE(console_.wait_for("\n\r [host] Server MSG send failed."));
    // The failed send closes the connection and stores -1, so the next send is refused before it
    // writes anything.
    EXPECT_EQ(iServerSocket.load(), -1);

    EXPECT_EQ(iNetServerMsgStartDecodeProcess(12), -1);
    EXPECT_TRUE(console_.wait_for("\n\r [host] iNetServerMsgSend Please Connect first."));
}

TEST_F(PeerSend, FramesOfConcurrentSendersNeverMix) {
    constexpr int kSenders = 4;
    constexpr int kFramesEach = 150;
    std::vector<std::thread> senders;
    std::atomic<int> failures{0};
    for (int s = 0; s < kSenders; ++s) {
        // Sender s sends blocks of 200 + s bytes, all set to 0x10 + s. For example, sender 2 sends
        // 202 bytes of 0x12, so both the parameter byte and the body name the sender.
        senders.emplace_back([s, &failures] {
            std::uint8_t block[PEER_UART_DATA_MAX];
            std::memset(block, 0x10 + s, sizeof block);
            for (int i = 0; i < kFramesEach; ++i)
                if (iNetServerMsgSetUartData(block, static_cast<unsigned short>(200 + s)) != 0)
                    failures.fetch_add(1);
        });
    }
    int per_sender[kSenders] = {};
    // The main thread reads while the senders write, so the socket buffer does not fill and stall
    // them.
    for (int i = 0; i < kSenders * kFramesEach; ++i) {
        const NetFrameBytes f = next_frame();
        // A parameter of 202 gives s = 2. A value outside 200 to 203 means a frame was cut or
        // mixed with another.
        const int s = f[12] - 200;
        ASSERT_TRUE(s >= 0 && s < kSenders) << "frame " << i << " param " << int(f[12]);
        std::vector<std::uint8_t> block(200 + s, static_cast<std::uint8_t>(0x10 + s));
        // The whole frame, header included, must equal the frame that sender builds.
        ASSERT_EQ(f, txtest::peer_frame(8, static_cast<std::uint8_t>(200 + s), block))
            << "frame " << i;
        ++per_sender[s];
    }
    for (std::thread& t : senders)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    // All 150 frames of every sender must arrive, none lost or duplicated.
    for (int s = 0; s < kSenders; ++s)
        EXPECT_EQ(per_sender[s], kFramesEach);
}

} // namespace
