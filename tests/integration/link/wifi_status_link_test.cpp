// The wireless-status thread against a module played by the test on
// loopback, with short periods: polling, and the way back after a missed
// answer, a dropped connection and a module that restarts.
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/msg.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "codec/msg_queue.h"
#include "codec/msg_server.h"
#include "hw/lcd_driver.h"
#include "link/qtn_msg.h"
#include "link/wifi_channel.h"
#include "link/wifi_status.h"
#include "menu/display_manager.h"
#include "menu/lcdmenu_display.h"
#include "menu/lcdmenu_manager.h"
#include "params/ctrl_sys_param.h"
#include "support/board_fixture.h"
#include "support/codec_bit_rates.h"
#include "support/journal_probe.h"
#include "support/peer_wire.h"

namespace {

using Clock = std::chrono::steady_clock;
using txtest::bit_rates;
using txtest::kLoopback;

// Every 2 s period of the thread becomes this.
constexpr int kPeriodMs = 100;

// The module's side: a TCP server on loopback that can stop and start
// listening on its port, as a module that restarts.
class FakeModule {
public:
    FakeModule() { listen(0); }

    std::uint16_t port() const { return port_; }

    void listen(std::uint16_t port) {
        lsock_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const int on = 1;
        ::setsockopt(lsock_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        ASSERT_EQ(::bind(lsock_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(::listen(lsock_.get(), 4), 0);
        socklen_t len = sizeof a;
        ::getsockname(lsock_.get(), reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    void stop_listening() { lsock_.reset(); }

    // The unit's next connection within ms.
    platform::Fd accept(int ms = 3000) {
        pollfd p{lsock_.get(), POLLIN, 0};
        if (::poll(&p, 1, ms) != 1)
            return platform::Fd();
        return platform::Fd(::accept4(lsock_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    }

private:
    platform::Fd lsock_;
    std::uint16_t port_ = 0;
};

NetFrameBytes status_request() {
    NetFrameBytes f{};
    const std::uint32_t cmd = QTN_CMD_GET_STATUS, origin = NET_MSG_ORIGIN_STATUS_REQUEST;
    std::memcpy(f.data(), &NET_MSG_HEADER, 4);
    std::memcpy(f.data() + 4, &cmd, 4);
    std::memcpy(f.data() + 8, &origin, 4);
    return f;
}

// True when the next frame on fd, within ms, is a status request.
bool take_request(int fd, int ms = 2000) {
    NetFrameBytes f;
    return txtest::recv_exact(fd, f.data(), f.size(), ms) && f == status_request();
}

void answer(int fd, std::uint32_t signal, std::int32_t snr = 30, std::uint32_t linkSpeed = 600,
            std::uint32_t channel = 149) {
    WifiAllInfo r{};
    r.connected = 1;
    r.channel = channel;
    r.signal = signal;
    r.snr = snr;
    r.linkSpeed = linkSpeed;
    NetFrameBytes f{};
    std::memcpy(f.data(), &NET_MSG_HEADER, 4);
    std::memcpy(f.data() + WIFI_INFO_FRAME_OFFSET, &r, sizeof r);
    ASSERT_TRUE(txtest::send_all(fd, f.data(), f.size()));
}

class WifiStatusLink : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(iSysParamInit(), 0);
        ASSERT_TRUE(queue_.ok());
        ASSERT_EQ(iSetWirelessChannelFreq(2), 0); // channel 149 matches: no orders
        LcdDriver_initialize();
        DisplayManager_init();
        LcdManager_initialize();
        vWifiStatusResetState();
        vWifiStatusSetListener([] { (void)MenuDisplay_refreshIfIdle(); });
        vWifiStatusSetModuleAddr(kLoopback, module_.port());
        vWifiStatusSetPeriodMs(kPeriodMs);
        journal_start_ = uiJournalLastSeq();
        ASSERT_EQ(::pthread_create(&thread_, nullptr, socket_thread, nullptr), 0);
    }
    void TearDown() override {
        EXPECT_EQ(iWifiStatusTskStop(&thread_), 0);
        vWifiStatusSetModuleAddr(nullptr, QTN_MODULE_PORT);
        vWifiStatusSetPeriodMs(0);
        MenuDisplay_initialize();
        DisplayManager_init();
    }

    // A connection being polled, with one answer given: the module is live.
    platform::Fd live_connection(std::uint32_t signal) {
        platform::Fd c = module_.accept();
        EXPECT_TRUE(c.valid());
        EXPECT_TRUE(take_request(c.get()));
        answer(c.get(), signal);
        EXPECT_TRUE(txtest::eventually([&] { return m_sinal.load() == iWifiSignalBars(signal); }));
        return c;
    }

    txtest::TempSandbox box_;
    txtest::BoardSession board_{false};
    txtest::CodecQueueTap queue_;
    txtest::ConsoleWatch console_;
    FakeModule module_;
    std::uint32_t journal_start_ = 0; // the journal before the thread started
    pthread_t thread_{};
};

TEST_F(WifiStatusLink, ConnectsAndPollsEveryPeriod) {
    EXPECT_TRUE(console_.wait_for("Create socket ok.\r"));
    platform::Fd c = live_connection(45);
    EXPECT_TRUE(console_.wait_for("CODEC Connect wifi socket ok.\r"));
    EXPECT_TRUE(console_.wait_for("Send buf ok"));
    EXPECT_EQ(m_snr.load(), 30.0f);
    EXPECT_EQ(m_linkSpeed.load(), 300);
    for (std::uint32_t signal : {20u, 55u}) {
        ASSERT_TRUE(take_request(c.get()));
        answer(c.get(), signal);
        EXPECT_TRUE(txtest::eventually([&] { return m_sinal.load() == iWifiSignalBars(signal); }));
    }
    WifiAllInfo r;
    vWifiAllInfoGet(&r);
    EXPECT_EQ(r.signal, 55u);
}

TEST_F(WifiStatusLink, MissedAnswerClosesAndConnectsAgain) {
    ASSERT_EQ(iSetVideoBitRate(5), 0); // AUTO
    platform::Fd c = live_connection(55);
    ASSERT_TRUE(txtest::eventually([] { return bit_rates() == std::vector<int>{4}; }));

    ASSERT_TRUE(take_request(c.get())); // and no answer
    EXPECT_TRUE(console_.wait_for(
        "***************MenuStatus_selectCb select timeout***********************."));
    EXPECT_TRUE(txtest::wait_closed(c.get(), 3000));
    // Down: no bars, SNR 0, link speed 0.
    EXPECT_TRUE(txtest::eventually([] { return m_sinal.load() == 0; }));
    EXPECT_EQ(m_snr.load(), 0.0f);
    EXPECT_EQ(m_linkSpeed.load(), 0);

    platform::Fd again = live_connection(35);
    EXPECT_TRUE(txtest::eventually([] { return bit_rates() == std::vector<int>{2}; }));
}

TEST_F(WifiStatusLink, DroppedConnectionIsMadeAgain) {
    platform::Fd c = live_connection(45);
    c.reset(); // the module drops it
    EXPECT_TRUE(txtest::eventually([] { return m_sinal.load() == 0; }));
    platform::Fd again = live_connection(20);
    // And the link is usable for the menus again.
    ASSERT_TRUE(txtest::eventually([] { return Client_socket.load() >= 0; }));
    EXPECT_EQ(iQtnMsgSetChannelFreq(2), 0);
}

TEST_F(WifiStatusLink, AnswerCutInPiecesIsTakenWhole) {
    platform::Fd c = live_connection(45);
    ASSERT_TRUE(take_request(c.get()));
    WifiAllInfo r{};
    r.connected = 1;
    r.channel = 149;
    r.signal = 55;
    NetFrameBytes f{};
    std::memcpy(f.data(), &NET_MSG_HEADER, 4);
    std::memcpy(f.data() + WIFI_INFO_FRAME_OFFSET, &r, sizeof r);
    ASSERT_TRUE(txtest::send_in_pieces(c.get(), f.data(), f.size(), {1, 12, 100, 364, 523}, 5));
    EXPECT_TRUE(txtest::eventually([] { return m_sinal.load() == 5; }));
    EXPECT_TRUE(take_request(c.get())) << "the connection is kept";
}

// The module speaks out of turn: bytes, then whole answers, nobody asked for.
// All in one write: a unit that reads the first block and closes at once
// cannot cut a later send short (the close would reset it).
void send_unasked(int fd) {
    constexpr std::size_t kStray = 10;
    std::array<std::uint8_t, kStray + 3 * NET_MSG_FRAME_SIZE> bytes{};
    std::memset(bytes.data(), 0xEE, kStray);
    WifiAllInfo stale{};
    stale.connected = 1;
    stale.channel = 36;
    stale.signal = 5;
    NetFrameBytes f{};
    std::memcpy(f.data(), &NET_MSG_HEADER, 4);
    std::memcpy(f.data() + WIFI_INFO_FRAME_OFFSET, &stale, sizeof stale);
    for (int i = 0; i < 3; ++i)
        std::memcpy(bytes.data() + kStray + i * f.size(), f.data(), f.size());
    ASSERT_TRUE(txtest::send_all(fd, bytes.data(), bytes.size()));
}

TEST_F(WifiStatusLink, BytesSentUnaskedAreDroppedBeforeTheNextRequest) {
    // A pause long enough for the test to speak before the next request.
    vWifiStatusSetPeriodMs(600);
    platform::Fd c = live_connection(45);
    send_unasked(c.get());
    ASSERT_TRUE(take_request(c.get()));
    answer(c.get(), 55);
    EXPECT_TRUE(txtest::eventually([] { return m_sinal.load() == 5; }));
    WifiAllInfo r;
    vWifiAllInfoGet(&r);
    EXPECT_EQ(r.signal, 55u);
    EXPECT_EQ(r.channel, 149u);
    EXPECT_TRUE(console_.wait_for("wifi module sent 1582 bytes unasked: dropped."));
    EXPECT_EQ(console_.text().find("channel=36"), std::string::npos) << "no unasked record used";
    EXPECT_TRUE(take_request(c.get())) << "the connection is kept";
}

TEST_F(WifiStatusLink, AnswerOutOfStepIsNotUsedAndTheConnectionIsMadeAgain) {
    platform::Fd c = live_connection(45);
    ASSERT_TRUE(take_request(c.get()));
    // Between request and answer: the next 524 bytes are not a frame.
    send_unasked(c.get());
    EXPECT_TRUE(console_.wait_for("wifi module answer out of step."));
    EXPECT_TRUE(txtest::wait_closed(c.get(), 3000));
    WifiAllInfo r;
    vWifiAllInfoGet(&r);
    EXPECT_EQ(r.signal, 45u) << "the record keeps the last whole answer";
    EXPECT_TRUE(txtest::eventually([] { return m_sinal.load() == 0; }));
    platform::Fd again = live_connection(20);
}

TEST_F(WifiStatusLink, RestartedModuleIsPolledAgainSoonAfterItAcceptsConnections) {
    platform::Fd c = live_connection(45);
    const std::uint16_t port = module_.port();
    module_.stop_listening();
    c.reset();
    EXPECT_TRUE(txtest::eventually([] { return m_sinal.load() == 0; }));
    // Refused attempts for a few periods.
    ::usleep(3 * kPeriodMs * 1000);

    module_.listen(port);
    const auto back = Clock::now();
    platform::Fd again = module_.accept();
    ASSERT_TRUE(again.valid());
    ASSERT_TRUE(take_request(again.get()));
    const auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - back).count();
    // One retry period and one poll period, with room for a loaded machine.
    EXPECT_LT(waited, 4 * kPeriodMs + 1000);
}

TEST_F(WifiStatusLink, AutoBitRateStaysWhileTheLinkIsDown) {
    ASSERT_EQ(iSetVideoBitRate(5), 0); // AUTO
    // Connected and asked, not answered yet: no report, no change.
    platform::Fd c = module_.accept();
    ASSERT_TRUE(c.valid());
    ASSERT_TRUE(take_request(c.get()));
    EXPECT_EQ(bit_rates(), std::vector<int>{}) << "nothing before the first report";
    answer(c.get(), 45);
    ASSERT_TRUE(txtest::eventually([] { return bit_rates() == std::vector<int>{3}; }));

    // The module goes away for several periods: the display shows no bars,
    // the encoder keeps its rate.
    const std::uint16_t port = module_.port();
    module_.stop_listening();
    c.reset();
    EXPECT_TRUE(txtest::eventually([] { return m_sinal.load() == 0; }));
    ::usleep(4 * kPeriodMs * 1000);
    EXPECT_EQ(bit_rates(), std::vector<int>{});

    // Back with the same signal: still nothing to change.
    module_.listen(port);
    platform::Fd same = live_connection(45);
    ASSERT_TRUE(take_request(same.get()));
    answer(same.get(), 45);
    ASSERT_TRUE(take_request(same.get()));
    EXPECT_EQ(bit_rates(), std::vector<int>{});

    // Another setting while the link is down, then AUTO again: the next
    // report adapts at once, as it does with the link up.
    module_.stop_listening();
    same.reset();
    EXPECT_TRUE(txtest::eventually([] { return m_sinal.load() == 0; }));
    ASSERT_EQ(iSetVideoBitRate(1), 0);
    ::usleep(4 * kPeriodMs * 1000);
    ASSERT_EQ(iSetVideoBitRate(5), 0);
    module_.listen(port);
    platform::Fd back = live_connection(45);
    EXPECT_TRUE(txtest::eventually([] { return bit_rates() == std::vector<int>{3}; }));
}

TEST_F(WifiStatusLink, AnswerTrickledByteByByteEndsAtOneDeadline) {
    platform::Fd c = live_connection(45);
    ASSERT_TRUE(take_request(c.get()));
    // One byte every 20 ms: each within the answer's 100 ms, the whole
    // answer would take 10 s.
    WifiAllInfo r{};
    r.connected = 1;
    r.channel = 149;
    r.signal = 5;
    NetFrameBytes f{};
    std::memcpy(f.data(), &NET_MSG_HEADER, 4);
    std::memcpy(f.data() + WIFI_INFO_FRAME_OFFSET, &r, sizeof r);
    std::atomic<bool> stop{false};
    std::thread module([&] {
        for (std::size_t i = 0; i < f.size() && !stop.load(); ++i) {
            if (!txtest::send_all(c.get(), f.data() + i, 1))
                return;
            ::usleep(20 * 1000);
        }
    });
    const auto start = Clock::now();
    const bool closed = txtest::wait_closed(c.get(), 5000);
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    stop.store(true);
    module.join();
    EXPECT_TRUE(closed);
    EXPECT_LT(took, 2 * kPeriodMs + 1000);
    EXPECT_TRUE(console_.wait_for(
        "***************MenuStatus_selectCb select timeout***********************."));
    EXPECT_EQ(m_sinal.load(), 0) << "the part never counted as a report";
    platform::Fd again = live_connection(20);
}

// A socket that cannot be made or bound after start (descriptors or buffers
// short for a moment) is one more failed attempt: the thread tries again.
TEST_F(WifiStatusLink, SocketFailureAfterStartIsRetried) {
    struct Case {
        const char* what;
        int create, bind;
        const char* line;
    };
    const Case cases[] = {
        {"create", 2, 0, "Create socket failed. Too many open files: trying again.\r"},
        {"bind", 0, 2, "Client Bind Port Failed! No buffer space available: trying again."},
    };
    platform::Fd c = live_connection(45);
    for (const Case& k : cases) {
        console_.clear();
        vWifiStatusFailSockets(k.create, k.bind);
        c.reset();
        EXPECT_TRUE(txtest::eventually([] { return m_sinal.load() == 0; })) << k.what;
        c = live_connection(20 + k.create);
        EXPECT_EQ(console_.count(k.line), 2u) << k.what;
        EXPECT_TRUE(console_.wait_for("CODEC Connect wifi socket ok.\r")) << k.what;
    }
}

// At start the unit cannot do without the module link: a socket that cannot
// be made or bound ends the process, with the line that says why.
TEST(WifiStatusStart, SocketFailureAtStartEndsTheProcess) {
    // A forked child, not a new run of this program: on an emulated CPU the
    // program cannot be started again by itself.
    GTEST_FLAG_SET(death_test_style, "fast");
    struct Case {
        int create, bind;
        const char* line;
    };
    const Case cases[] = {{1, 0, "Create socket failed\\.\r"}, {0, 1, "Client Bind Port Failed!"}};
    for (const Case& k : cases) {
        EXPECT_EXIT(
            {
                ::dup2(STDERR_FILENO, STDOUT_FILENO); // the console, where the check reads
                vWifiStatusResetState();
                vWifiStatusSetModuleAddr(kLoopback, 9);
                vWifiStatusFailSockets(k.create, k.bind);
                pthread_t t{};
                if (::pthread_create(&t, nullptr, socket_thread, nullptr) == 0)
                    ::sleep(5); // the thread ends the process long before
                std::_Exit(0);
            },
            ::testing::ExitedWithCode(1), k.line);
    }
}

} // namespace

// The journal hears of the module's link once each way, of a restart when the
// link came back only after refused attempts, and of each step of the bars
// (with the AUTO bit rate that follows it), not of each report.
TEST_F(WifiStatusLink, JournalTellsTheLinkTheBarsAndARestartOncePerChange) {
    ASSERT_EQ(iSetVideoBitRate(5), 0); // AUTO
    const std::uint32_t start = journal_start_;
    platform::Fd c = live_connection(50);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(take_request(c.get()));
        answer(c.get(), 52);
    }
    ASSERT_TRUE(take_request(c.get()));
    answer(c.get(), 20);
    ASSERT_TRUE(txtest::eventually([] { return m_sinal.load() == 2; }));
    ASSERT_TRUE(txtest::eventually([&] {
        return txtest::journal_of(start, JournalCode::BitRateChange).size() == 2;
    })) << txtest::journal_dump(start);

    const auto up = txtest::journal_of(start, JournalCode::ModuleLinkUp);
    ASSERT_EQ(up.size(), 1u) << txtest::journal_dump(start);
    EXPECT_EQ(up[0].v0, 0x7F000001);
    const auto bars = txtest::journal_of(start, JournalCode::BarsCrossing);
    ASSERT_EQ(bars.size(), 2u) << txtest::journal_dump(start);
    EXPECT_EQ(std::vector<int>({bars[0].v0, bars[0].v1, bars[1].v0, bars[1].v1, bars[1].v2}),
              std::vector<int>({0, 5, 5, 2, 30}));
    const auto rates = txtest::journal_of(start, JournalCode::BitRateChange);
    EXPECT_EQ(std::vector<int>({rates[0].v0, rates[0].v1, rates[1].v0, rates[1].v1}),
              std::vector<int>({-1, 4, 4, 1}));
    EXPECT_EQ(rates[1].text, "auto");
    EXPECT_EQ(txtest::journal_of(start, JournalCode::ChannelChange).size(), 1u);
    EXPECT_FALSE(txtest::alarm_on(JournalAlarm::ModuleDown));

    // Dropped and taken again at once: down and up, no restart.
    std::uint32_t since = uiJournalLastSeq();
    c.reset();
    platform::Fd again = live_connection(20);
    EXPECT_EQ(txtest::journal_of(since, JournalCode::ModuleLinkDown).size(), 1u)
        << txtest::journal_dump(since);
    EXPECT_EQ(txtest::journal_of(since, JournalCode::ModuleLinkUp).size(), 1u);
    EXPECT_EQ(txtest::journal_of(since, JournalCode::ModuleRestart).size(), 0u);
    EXPECT_EQ(txtest::journal_of(since, JournalCode::BarsCrossing).size(), 0u)
        << "the same bars as before the drop";
    EXPECT_FALSE(txtest::alarm_on(JournalAlarm::ModuleDown));

    // Away for a few periods, its port closed: down once, the alarm up while
    // it is away, then a restart seen and up.
    since = uiJournalLastSeq();
    const std::uint16_t port = module_.port();
    module_.stop_listening();
    again.reset();
    ASSERT_TRUE(txtest::eventually(
        [&] { return !txtest::journal_of(since, JournalCode::ModuleLinkDown).empty(); }));
    ::usleep(4 * kPeriodMs * 1000);
    EXPECT_TRUE(txtest::alarm_on(JournalAlarm::ModuleDown));
    EXPECT_EQ(txtest::journal_of(since, JournalCode::ModuleLinkDown).size(), 1u)
        << "failed attempts tell nothing more: " << txtest::journal_dump(since);
    module_.listen(port);
    platform::Fd back = live_connection(20);
    const auto restart = txtest::journal_of(since, JournalCode::ModuleRestart);
    ASSERT_EQ(restart.size(), 1u) << txtest::journal_dump(since);
    EXPECT_GE(restart[0].v1, 1) << "failed attempts";
    EXPECT_FALSE(txtest::alarm_on(JournalAlarm::ModuleDown));
}

// With the DFS code a module on a wrong channel is ordered away at every
// second report; the journal tells the first order away from that channel and
// the channel change, not every order.
TEST_F(WifiStatusLink, JournalTellsTheFirstDfsOrderAwayFromAWrongChannel) {
    ASSERT_EQ(iSetWirelessChannelFreq(4), 0); // DFS
    const std::uint32_t since = journal_start_;
    platform::Fd c = module_.accept();
    ASSERT_TRUE(c.valid());
    int requests = 0;
    for (int frames = 0; frames < 40 && requests < 8; ++frames) {
        NetFrameBytes f;
        ASSERT_TRUE(txtest::recv_exact(c.get(), f.data(), f.size(), 3000));
        if (f != status_request())
            continue; // an order
        ++requests;
        answer(c.get(), 45, 30, 600, 116);
    }
    ASSERT_EQ(requests, 8);
    const auto orders = txtest::journal_of(since, JournalCode::DfsOrder);
    ASSERT_EQ(orders.size(), 1u) << txtest::journal_dump(since);
    EXPECT_EQ(orders[0].v0, 116);
    EXPECT_NE(
        std::find(dfs_channel.begin(), dfs_channel.end(), static_cast<std::uint32_t>(orders[0].v1)),
        dfs_channel.end());
    const auto changes = txtest::journal_of(since, JournalCode::ChannelChange);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].v1, 116);
}
