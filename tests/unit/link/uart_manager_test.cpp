// The camera bridge between a pseudo-terminal standing for the camera's line
// and a loopback connection standing for the peer: when packets go, what
// happens without a peer, how often the thread wakes, and that the rules run
// on the monotonic clock.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "base/osa_thr.h"
#include "hw/uart_driver.h"
#include "link/peer_state.h"
#include "link/tcp_server.h"
#include "link/uart_manager.h"
#include "platform/sim/sim_clock.h"
#include "support/camera_line.h"
#include "support/peer_wire.h"
#include "support/sandbox.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes pattern(std::size_t n, std::uint8_t first = 1) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<std::uint8_t>(first + i * 3);
    return b;
}

class Bridge : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(line_.ok());
        connect_peer();
        vUartManagerReset();
    }
    void TearDown() override {
        if (thread_) {
            EXPECT_EQ(iUartManagerTskStop(&*thread_), 0);
        }
        UartDriver_close();
        (void)iNetServerCloseConnection();
        ClientSocket_connected.store(kPeerNone);
        sim::clock_set_virtual(false);
    }

    // A fresh connection from the peer, published as the unit's.
    void connect_peer() {
        platform::Fd unit;
        ASSERT_TRUE(txtest::tcp_pair(unit, peer_));
        (void)iNetServerCloseConnection();
        iServerSocket.store(unit.release());
        ClientSocket_connected.store(kPeerConnected);
    }

    // The port as the bridge sets it up, for tests that drive its pieces.
    void open_port() {
        ASSERT_GE(UartDriver_open(1), 0);
        const UartLineRecord cfg{4, 0, 0, 0};
        ASSERT_EQ(UartDriver_setOpt(&cfg), 0);
    }

    void start_thread() {
        pthread_t t;
        ASSERT_EQ(::pthread_create(&t, nullptr, UartManager_poll, nullptr), 0);
        thread_ = t;
        ASSERT_TRUE(console_.wait_for("Uart Manager Poll"));
    }

    // The bytes of the next serial-data frame the peer gets, if one comes
    // within timeout_ms.
    std::optional<Bytes> next_frame(int timeout_ms = 2000) {
        NetFrameBytes f{};
        if (!txtest::recv_exact(peer_.get(), f.data(), f.size(), timeout_ms))
            return std::nullopt;
        EXPECT_EQ(uiNetFrameHeader(f), NET_MSG_HEADER);
        EXPECT_EQ(uiNetFrameCmd(f), static_cast<std::uint32_t>(PEER_CMD_UART_DATA));
        const std::uint8_t n = ucNetFrameParam(f);
        return Bytes(f.begin() + NET_FRAME_OFF_DATA, f.begin() + NET_FRAME_OFF_DATA + n);
    }

    // Camera bytes gathered at nowMs until the port is empty.
    void take_all(std::uint32_t nowMs) {
        for (int i = 0; i < 16 && iUartManagerTakeBytes(nowMs) > 0; ++i) {
        }
    }

    // Sends one byte and lets it go at once (the last send is 0 at start), so
    // that the rules below run after a first message.
    void first_message(std::uint32_t nowMs) {
        ASSERT_TRUE(line_.send({0xF0}));
        ASSERT_TRUE(txtest::eventually([&] { return iUartManagerTakeBytes(nowMs) > 0; }));
        EXPECT_EQ(iUartManagerSendDue(nowMs), -1);
        EXPECT_EQ(next_frame(), Bytes{0xF0});
    }

    txtest::TempSandbox box_;
    txtest::CameraLine line_{box_.dir()};
    txtest::ConsoleWatch console_;
    platform::Fd peer_;
    std::optional<pthread_t> thread_;
};

TEST_F(Bridge, ASingleByteGoesAfterTheQuietGap) {
    open_port();
    first_message(10000);
    ASSERT_TRUE(line_.send({0x42}));
    ASSERT_TRUE(txtest::eventually([&] { return iUartManagerTakeBytes(10100) > 0; }));
    EXPECT_EQ(iUartManagerSendDue(10100 + UART_QUIET_MS), 1) << "quiet for 15 ms: not yet";
    EXPECT_TRUE(txtest::quiet_for(peer_.get(), 20));
    EXPECT_EQ(iUartManagerSendDue(10100 + UART_QUIET_MS + 1), -1);
    EXPECT_EQ(next_frame(), Bytes{0x42});
}

TEST_F(Bridge, AStreamGivesAFullPacketAtOnceAndTheRestAfterTheGap) {
    open_port();
    first_message(20000);
    // 300 bytes at 115200 baud (about 11.5 bytes a millisecond): the camera
    // puts 11 or 12 on the line each millisecond; the bridge looks every one.
    const Bytes data = pattern(300);
    std::size_t sent = 0;
    std::uint32_t now = 20100;
    std::optional<std::uint32_t> full_at;
    for (int ms = 0; sent < data.size() && ms < 100; ++ms, ++now) {
        const std::size_t n = std::min<std::size_t>(ms % 2 == 0 ? 12 : 11, data.size() - sent);
        ASSERT_TRUE(line_.send(Bytes(data.begin() + sent, data.begin() + sent + n)));
        sent += n;
        const int expected = static_cast<int>(sent >= 250 ? sent - 250 : sent);
        ASSERT_TRUE(txtest::eventually([&] {
            take_all(now);
            return iUartManagerPending() == expected;
        }));
        if (!full_at && sent >= 250)
            full_at = now;
        EXPECT_EQ(iUartManagerSendDue(now), iUartManagerPending() == 0 ? -1 : UART_QUIET_MS + 1);
    }
    ASSERT_TRUE(full_at.has_value());
    EXPECT_EQ(next_frame(), Bytes(data.begin(), data.begin() + 250)) << "sent with the 250th byte";
    EXPECT_EQ(iUartManagerPending(), 50);
    const std::uint32_t last = now - 1;
    EXPECT_EQ(iUartManagerSendDue(last + UART_QUIET_MS), 1);
    EXPECT_TRUE(txtest::quiet_for(peer_.get(), 20));
    EXPECT_EQ(iUartManagerSendDue(last + UART_QUIET_MS + 1), -1);
    EXPECT_EQ(next_frame(), Bytes(data.begin() + 250, data.end()));
}

TEST_F(Bridge, ATrickleIsFlushedAboutEveryHalfSecond) {
    open_port();
    first_message(30000);
    // One byte every 10 ms for 1.6 s: the line is never quiet for 15 ms.
    std::vector<std::uint32_t> sends;
    Bytes received, trickled;
    std::uint32_t now = 30000;
    for (int i = 0; i < 160; ++i) {
        now += 10;
        const auto b = static_cast<std::uint8_t>(i);
        trickled.push_back(b);
        ASSERT_TRUE(line_.send({b}));
        ASSERT_TRUE(txtest::eventually([&] { return iUartManagerTakeBytes(now) > 0; }));
        if (iUartManagerSendDue(now) == -1) {
            sends.push_back(now);
            const auto f = next_frame();
            ASSERT_TRUE(f.has_value());
            received.insert(received.end(), f->begin(), f->end());
        }
    }
    ASSERT_EQ(sends.size(), 3u);
    EXPECT_EQ(sends[0], 30510u); // more than 500 ms after the first message
    EXPECT_EQ(sends[1], 31020u);
    EXPECT_EQ(sends[2], 31530u);
    EXPECT_EQ(received, Bytes(trickled.begin(), trickled.begin() + received.size()));
    EXPECT_EQ(static_cast<std::size_t>(iUartManagerPending()), trickled.size() - received.size());
}

TEST_F(Bridge, RulesHoldAcrossTheWrapOfTheMillisecondClock) {
    open_port();
    first_message(1000);
    ASSERT_TRUE(line_.send({0x11}));
    ASSERT_TRUE(txtest::eventually([&] { return iUartManagerTakeBytes(0xFFFFFFF8u) > 0; }));
    EXPECT_EQ(iUartManagerSendDue(0xFFFFFFF8u + UART_QUIET_MS), 1);
    EXPECT_EQ(iUartManagerSendDue(0xFFFFFFF8u + UART_QUIET_MS + 1), -1); // wrapped to 8
    EXPECT_EQ(next_frame(), Bytes{0x11});
}

TEST_F(Bridge, AWallClockStepDoesNotMoveTheRules) {
    sim::clock_set_virtual(true);
    start_thread();
    ASSERT_TRUE(line_.send({0x01}));
    ASSERT_EQ(next_frame(), Bytes{0x01}) << "the first message goes at once";

    ASSERT_TRUE(line_.send({0x02, 0x03}));
    ASSERT_TRUE(txtest::eventually([] { return iUartManagerPending() == 2; }));
    // The date jumps an hour ahead, and real time passes, while the unit's
    // monotonic clock stands: the line has not been quiet for 15 ms yet.
    sim::clock_step_wall_us(3600LL * 1000000);
    EXPECT_TRUE(txtest::quiet_for(peer_.get(), 80));
    // Then an hour back; the monotonic clock moves on 16 ms: the packet goes.
    sim::clock_step_wall_us(-2 * 3600LL * 1000000);
    sim::clock_advance_us(16000);
    EXPECT_EQ(next_frame(), (Bytes{0x02, 0x03}));
    sim::clock_step_wall_us(3600LL * 1000000);
}

TEST_F(Bridge, NothingIsReadWithoutAPeerAndTheQueueGoesOnceOneConnects) {
    ClientSocket_connected.store(kPeerNone);
    start_thread();
    const Bytes data = pattern(40);
    ASSERT_TRUE(line_.send(data));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(iUartManagerPending(), 0) << "read while no peer was connected";
    EXPECT_TRUE(txtest::quiet_for(peer_.get(), 10));

    ClientSocket_connected.store(kPeerConnected);
    EXPECT_EQ(next_frame(3000), data);
}

TEST_F(Bridge, BytesGatheredBeforeADropGoAfterTheNextConnection) {
    open_port();
    first_message(40000);
    ASSERT_TRUE(line_.send({0x5A, 0xA5}));
    ASSERT_TRUE(txtest::eventually([&] { return iUartManagerTakeBytes(40100) > 0; }));
    // The connection is gone before the quiet gap is over: the send fails and
    // the packet stays.
    (void)iNetServerCloseConnection();
    EXPECT_EQ(iUartManagerSendDue(40120), UART_TRICKLE_MS + 1);
    EXPECT_EQ(iUartManagerPending(), 2);
    // Not tried again before the trickle time, then sent on the new connection.
    connect_peer();
    EXPECT_EQ(iUartManagerSendDue(40120 + UART_TRICKLE_MS), 1);
    EXPECT_EQ(iUartManagerSendDue(40120 + UART_TRICKLE_MS + 1), -1);
    EXPECT_EQ(next_frame(), (Bytes{0x5A, 0xA5}));
}

TEST_F(Bridge, ASilentLineWakesTheThreadOnlyAFewTimesASecond) {
    struct Case {
        const char* what;
        bool hang_up; // nobody holds the camera's end
    } cases[] = {{"camera silent", false}, {"nobody at the other end", true}};
    start_thread();
    ASSERT_TRUE(line_.send({0x01}));
    ASSERT_EQ(next_frame(), Bytes{0x01});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.hang_up)
            line_.hang_up();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const unsigned long before = ulUartManagerWakeups();
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));
        EXPECT_LE(ulUartManagerWakeups() - before, 4u);
    }
}

// Whatever the bridge waits for (a peer, the line, a line nobody holds), a stop
// ends the wait at once, and the bridge starts again after it.
TEST_F(Bridge, AStopEndsEveryWaitAtOnceAndTheBridgeStartsAgain) {
    struct Case {
        const char* what;
        bool peer;
        bool hang_up; // nobody holds the camera's end (kept for the cases after)
    } cases[] = {{"no peer", false, false},
                 {"camera silent", true, false},
                 {"nobody at the other end", true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        console_.clear();
        ClientSocket_connected.store(c.peer ? kPeerConnected : kPeerNone);
        start_thread();
        if (c.hang_up)
            line_.hang_up();
        // Well inside a wait of a second.
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(iUartManagerTskStop(&*thread_), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(600));
        thread_.reset();
        UartDriver_close();
    }
}

TEST_F(Bridge, TellsTheLastDropsOfABurstWithoutAnotherWrite) {
    start_thread();
    line_.hang_up(); // every write to the camera fails from now on
    const Bytes data = pattern(30);
    EXPECT_EQ(UartDriver_write(data.data(), 30), -1);
    EXPECT_TRUE(console_.wait_for(" 30 bytes dropped ("));
    EXPECT_EQ(UartDriver_write(data.data(), 7), -1); // within the second: not told yet
    EXPECT_TRUE(console_.wait_for(" 7 bytes dropped (", 3000)) << console_.text();
}

TEST_F(Bridge, ThreadEndsWhenThePortCannotBeOpened) {
    ::unlink(box_.path("root/dev/ttyO1").c_str());
    pthread_t t;
    ASSERT_EQ(::pthread_create(&t, nullptr, UartManager_poll, nullptr), 0);
    EXPECT_EQ(::pthread_join(t, nullptr), 0);
    EXPECT_TRUE(console_.wait_for("\n\r [host] Open Uart Fail"));
}

} // namespace
