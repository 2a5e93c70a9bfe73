// The heartbeat on loopback with short waits: the answer datagram, datagrams
// that do not count, and the loss of the peer with its actions.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>

#include "base/main_state.h"
#include "base/osa_thr.h"
#include "codec/msg_server.h"
#include "core/supervision.h"
#include "link/heartbeat.h"
#include "link/peer_commands.h"
#include "link/peer_state.h"
#include "link/tcp_server.h"
#include "params/ctrl_sys_param.h"
#include "support/journal_probe.h"
#include "support/peer_wire.h"

namespace {

using Codes = std::vector<std::string>;
using txtest::kLoopback;

// The peer's heartbeat socket: sends to the unit's port 5310, takes answers.
class HeartbeatPeer {
public:
    HeartbeatPeer() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port is left at zero, so the kernel picks a free one; each HeartbeatPeer therefore
        // has its own source address, and that is how the tests tell whose datagram an answer went
        // to.
        EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    }
    // The payload is "RX Heartbeat!\n" and its NUL, 15 bytes in a 16-byte array. The default len
    // of 8 sends only "RX Heart", and len 0 sends an empty datagram.
    bool send(std::size_t len = 8) {
        const char payload[16] = "RX Heartbeat!\n";
        return send_bytes(payload, len);
    }
    bool send_bytes(const void* data, std::size_t len) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(HEARTBEAT_PORT);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A short or failed sendto does not equal len, so both give false.
        return ::sendto(fd_.get(), data, len, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
               static_cast<ssize_t>(len);
    }
    // Room for every answer of a flood.
    void widen_receive_buffer() {
        // One MiB, so that answers to a flood of 1000 datagrams stay queued until they are read;
        // the kernel may cap the size it grants.
        const int bytes = 1 << 20;
        EXPECT_EQ(::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes), 0);
    }
    // The next datagram within ms, or nothing.
    std::optional<std::vector<std::uint8_t>> answer(int ms = 2000) {
        // A result other than exactly one ready descriptor, whether 0 on timeout or -1 on error,
        // gives nullopt. A datagram longer than 64 bytes would come back cut to 64; the answers
        // checked here are 20.
        pollfd p{fd_.get(), POLLIN, 0};
        if (::poll(&p, 1, ms) != 1)
            return std::nullopt;
        std::uint8_t buf[64];
        const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
        if (n < 0)
            return std::nullopt;
        return std::vector<std::uint8_t>(buf, buf + n);
    }

private:
    platform::Fd fd_;
};

// SetUp resets parameters and link state and points both the heartbeat and the TCP server at
// loopback. TearDown restores the default wait and nullptr listen addresses, so each test starts
// from the same ports and state.
class Heartbeat : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(iSysParamInit(), 0);
        ASSERT_TRUE(queue_.ok());
        txtest::reset_peer_link_state();
        vHeartbeatSetListenAddr(kLoopback, HEARTBEAT_PORT);
        vTcpServerSetListenAddr(kLoopback, NET_SERVER_PORT);
    }
    void TearDown() override {
        // The stop runs only for a thread that start created; tests that stop it themselves clear
        // running_ so it is not stopped twice.
        if (running_)
            iHeartbeatTskStop(&thread_);
        iTcpServerTskStop();
        vHeartbeatSetWaitMs(HEARTBEAT_WAIT_MS);
        vHeartbeatSetListenAddr(nullptr, HEARTBEAT_PORT);
        vTcpServerSetListenAddr(nullptr, NET_SERVER_PORT);
        txtest::reset_peer_link_state();
    }

    // The wait is set before the thread is created, and start returns only after the thread's
    // start line appears, so tests send nothing earlier.
    void start(int wait_ms) {
        vHeartbeatSetWaitMs(wait_ms);
        ASSERT_EQ(OSA_thrCreate(&thread_, vpHeartbeatProcess, 0, 10240, nullptr), 0);
        running_ = true;
        ASSERT_TRUE(console_.wait_for("\n\r [host] vpHeartbeatProcess started."));
    }

    txtest::TempSandbox box_;
    txtest::CodecQueueTap queue_;
    txtest::ConsoleWatch console_;
    pthread_t thread_{};
    bool running_ = false;
};

TEST_F(Heartbeat, EachDatagramIsAnsweredToItsSenderWithFormatAndBitRate) {
    m_videoFomat.store(0x118); // the low byte goes out: 24
    m_videoBit.store(2);
    start(HEARTBEAT_WAIT_MS);
    // Starts at 3 so that the answered datagram below can be seen to reset it to 0.
    disconnect_counter.store(3);

    HeartbeatPeer a, b;
    ASSERT_TRUE(a.send());
    const auto got = a.answer();
    ASSERT_TRUE(got);
    // Twenty bytes: byte 0 is the format, byte 1 the bit rate, then the 14 characters of "TX
    // Heartbeat!\n" with their NUL (15 bytes, up to offset 16), then three zero bytes.
    std::vector<std::uint8_t> want(20, 0);
    want[0] = 24;
    want[1] = 2;
    std::memcpy(want.data() + 2, "TX Heartbeat!\n", 15);
    EXPECT_EQ(*got, want);
    EXPECT_EQ(ClientSocket_connected.load(), kPeerHeard);
    EXPECT_EQ(disconnect_counter.load(), 0);
    EXPECT_EQ(gHeartbeatPeerAddr.load(), htonl(INADDR_LOOPBACK)) << "the peer's address is known";

    // Another sender gets its own answer, with the format of that moment; a
    // TCP-connected peer keeps its state.
    m_videoFomat.store(kVideoFomatProfileError);
    ClientSocket_connected.store(kPeerConnected);
    ASSERT_TRUE(b.send());
    const auto got_b = b.answer();
    ASSERT_TRUE(got_b);
    EXPECT_EQ((*got_b)[0], kVideoFomatProfileError);
    // Peer a already took its own answer; anything more within 100 ms would mean b's answer had
    // also gone to a.
    EXPECT_FALSE(a.answer(100)) << "one answer per datagram, to its sender only";
    EXPECT_EQ(ClientSocket_connected.load(), kPeerConnected);
}

TEST_F(Heartbeat, EmptyDatagramIsNotAnsweredAndDoesNotCount) {
    start(HEARTBEAT_WAIT_MS);
    disconnect_counter.store(3);
    HeartbeatPeer peer;
    ASSERT_TRUE(peer.send(0));
    EXPECT_TRUE(console_.wait_for("vpHeartbeatProcess  recv a 0 Length message."));
    EXPECT_FALSE(peer.answer(200));
    // The counter stays at 3 and the state at kPeerNone, so the empty datagram neither answered
    // nor reset anything.
    EXPECT_EQ(disconnect_counter.load(), 3);
    EXPECT_EQ(ClientSocket_connected.load(), kPeerNone);
}

TEST_F(Heartbeat, SilentPeerIsLostAfterFiveWaits) {
    // A connected, served peer with encoder and decoder running.
    vTcpServerSetFrameHandler(vNetServerMsgExecute);
    ASSERT_EQ(iTcpServerTskCreate(kLoopback, 16), 0);
    platform::Fd tcp = txtest::tcp_connect(kLoopback, NET_SERVER_PORT);
    ASSERT_TRUE(tcp.valid());
    ASSERT_TRUE(txtest::eventually([] { return ClientSocket_connected.load() == kPeerConnected; }));
    // The value 12 on both marks an encoder and a decoder running, which the loss must undo.
    gVideoEncResolution.store(12);
    gVideoDecResolution.store(12);
    console_.clear();

    // With 30 ms waits, the five select timeouts and the loss come in well under a second.
    start(30);
    ASSERT_TRUE(console_.wait_for(
        "\n\r [host] ***************network connect timeout***********************."));
    for (int n = 1; n <= 5; ++n)
        EXPECT_EQ(console_.count("\n\r [host] ***************select timeout " + std::to_string(n) +
                                 "***********************.\n"),
                  1u)
            << n;
    EXPECT_TRUE(txtest::eventually([] { return ClientSocket_connected.load() == kPeerNone; }));
    EXPECT_EQ(gVideoDecResolution.load(), 255u) << "decoder marked lost";
    EXPECT_EQ(gVideoEncResolution.load(), 0u);
    EXPECT_EQ(queue_.take(), Codes{"14"}) << "encoder stopped";
    EXPECT_TRUE(txtest::wait_closed(tcp.get(), 2000)) << "peer connection closed";
    const std::string& t = console_.text();
    // The timeout line must come before the server task's restart line.
    EXPECT_LT(t.find("network connect timeout"),
              t.find("NET: Create Server message process task."));

    // With no peer the count goes on, but nothing more is undone.
    console_.clear();
    ASSERT_TRUE(console_.wait_for("network connect timeout"));
    EXPECT_EQ(queue_.take(), Codes{});
    EXPECT_EQ(console_.count("NET: Create Server message process task."), 0u);

    // The next connection is served (the heartbeat is stopped first: a peer
    // that sends none would be lost again).
    iHeartbeatTskStop(&thread_);
    running_ = false;
    platform::Fd again = txtest::tcp_connect(kLoopback, NET_SERVER_PORT);
    // A full NET_MSG_FRAME_SIZE hello frame is sent; the answer has up to 3 s to arrive whole.
    ASSERT_TRUE(txtest::send_all(again.get(), txtest::peer_hello().data(), NET_MSG_FRAME_SIZE));
    NetFrameBytes answer{};
    EXPECT_TRUE(txtest::recv_exact(again.get(), answer.data(), answer.size(), 3000));
    EXPECT_EQ(answer[4], PEER_CMD_SERVER_HELLO);
}

// vHeartbeatLossCheck is called directly, with no heartbeat thread. Per the table, 4 misses change
// nothing, while 5 print the timeout, zero the counter and forget the address. A restart counts
// one loss only for a heard or connected peer, and only when both coders ran are "14" queued and
// enc 0, dec 255 set.
TEST_F(Heartbeat, LossCheck) {
    struct Case {
        const char* name;
        int misses;
        int state;
        std::uint32_t enc, dec;
        bool timeout_line;
        Codes codec;
        bool restart;
        int state_after;
        std::uint32_t enc_after, dec_after;
        int misses_after;
    };
    const Case cases[] = {
        {"four misses are no loss",
         4,
         kPeerConnected,
         12,
         12,
         false,
         {},
         false,
         kPeerConnected,
         12,
         12,
         4},
        {"never heard: only the line", 5, kPeerNone, 12, 12, true, {}, false, kPeerNone, 12, 12, 0},
        {"heard, nothing running", 5, kPeerHeard, 0, 0, true, {}, true, kPeerNone, 0, 0, 0},
        {"connected, encoding and decoding",
         5,
         kPeerConnected,
         12,
         24,
         true,
         {"14"},
         true,
         kPeerNone,
         0,
         255,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        disconnect_counter.store(c.misses);
        ClientSocket_connected.store(c.state);
        gVideoEncResolution.store(c.enc);
        gVideoDecResolution.store(c.dec);
        // Set non-zero in every case, so that the check at 520 shows it is cleared exactly when
        // the timeout line is printed.
        gHeartbeatPeerAddr.store(htonl(INADDR_LOOPBACK));
        // gPeerLossCount runs on across cases, so only the difference made by this call is
        // checked.
        const std::uint32_t losses = gPeerLossCount.load();
        console_.clear();
        vHeartbeatLossCheck();
        EXPECT_EQ(console_.count("network connect timeout"), c.timeout_line ? 1u : 0u);
        EXPECT_EQ(queue_.take(), c.codec);
        EXPECT_EQ(console_.count("NET: Create Server message process task."), c.restart ? 1u : 0u);
        EXPECT_EQ(ClientSocket_connected.load(), c.state_after);
        EXPECT_EQ(gVideoEncResolution.load(), c.enc_after);
        EXPECT_EQ(gVideoDecResolution.load(), c.dec_after);
        EXPECT_EQ(disconnect_counter.load(), c.misses_after);
        EXPECT_EQ(gHeartbeatPeerAddr.load() == 0, c.timeout_line)
            << "the peer's address is forgotten with the timeout";
        EXPECT_EQ(gPeerLossCount.load() - losses, c.restart ? 1u : 0u);
    }
}

namespace {
// SIGUSR1's default action ends the process; an empty handler lets the signal only interrupt the
// heartbeat's wait.
void ignore_signal(int) {}

// A datagram sent from the heartbeat's own socket to its own address and port.
bool send_from_own_socket() {
    // Sent through iHeartbeatSocket itself, so the source address and port are the destination's
    // own. The 8 bytes are "x" followed by zeros.
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(HEARTBEAT_PORT);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const char payload[8] = "x";
    return ::sendto(iHeartbeatSocket.load(), payload, sizeof payload, 0,
                    reinterpret_cast<sockaddr*>(&to), sizeof to) == sizeof payload;
}
} // namespace

TEST_F(Heartbeat, OwnAndAnswerShapedDatagramsAreNeitherAnsweredNorCounted) {
    struct Case {
        const char* name;
        const char* bind; // nullptr: every address
        bool own;         // from the heartbeat's own socket, else an answer from a test peer
    } cases[] = {
        {"own address and port, bound to loopback", kLoopback, true},
        {"own address and port, bound to every address", nullptr, true},
        {"an answer sent back (echo service, another unit)", kLoopback, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case binds differently, and the thread started next is the one that case checks.
        vHeartbeatSetListenAddr(c.bind, HEARTBEAT_PORT);
        ASSERT_NO_FATAL_FAILURE(start(HEARTBEAT_WAIT_MS));
        disconnect_counter.store(3);
        HeartbeatPeer peer;
        if (c.own) {
            ASSERT_TRUE(send_from_own_socket());
        } else {
            // vHeartbeatBuildAnswer gives exactly the bytes the unit sends back, so this datagram
            // looks like an answer from elsewhere.
            HeartbeatAnswer echo;
            vHeartbeatBuildAnswer(&echo);
            ASSERT_TRUE(peer.send_bytes(&echo, sizeof echo));
        }
        // An empty datagram behind it does not count either; once it is seen,
        // the one before has been taken too. A unit answering itself would go
        // on receiving its own answers: give it time to show.
        HeartbeatPeer marker;
        // This marker comes from a socket apart from peer, so its empty datagram cannot be
        // mistaken for the peer's.
        ASSERT_TRUE(marker.send(0));
        ASSERT_TRUE(console_.wait_for("vpHeartbeatProcess  recv a 0 Length message."));
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        EXPECT_EQ(disconnect_counter.load(), 3) << "not a datagram from the peer";
        EXPECT_EQ(ClientSocket_connected.load(), kPeerNone);
        EXPECT_FALSE(peer.answer(50));

        // The peer's own datagrams are still answered.
        ASSERT_TRUE(peer.send());
        // After ignoring the other datagrams, a real one from the same peer still gets an answer
        // and resets the counter to 0.
        EXPECT_TRUE(peer.answer());
        EXPECT_EQ(disconnect_counter.load(), 0);

        // Each case stops its thread and resets link state, so the next case binds afresh;
        // running_ is cleared so TearDown does not stop the thread again.
        iHeartbeatTskStop(&thread_);
        running_ = false;
        txtest::reset_peer_link_state();
        console_.clear();
    }
}

TEST_F(Heartbeat, AFloodGetsAFewDozenAnswersASecondAndEveryDatagramStillCounts) {
    constexpr int kFlood = 1000;
    constexpr int kMaxAnswersPerSecond = 40;
    start(HEARTBEAT_WAIT_MS);
    HeartbeatPeer peer;
    peer.widen_receive_buffer();
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kFlood; ++i)
        ASSERT_TRUE(peer.send());
    int answers = 0;
    // Counting ends at the first 300 ms without an answer, or after 2000 answers.
    for (int i = 0; i < 2000 && peer.answer(300); ++i)
        ++answers;
    const auto elapsed = std::chrono::steady_clock::now() - t0;
    // duration_cast truncates, so adding 1 rounds up: 1.4 s gives 2 s, and a limit of 80 answers.
    const long seconds =
        std::chrono::duration_cast<std::chrono::seconds>(elapsed).count() + 1; // rounded up
    EXPECT_GE(answers, 1);
    EXPECT_LE(answers, kMaxAnswersPerSecond * seconds) << "in " << seconds << " s";

    // A datagram that gets no answer still tells that the peer is there.
    for (int i = 0; i < kFlood / 10; ++i)
        ASSERT_TRUE(peer.send());
    disconnect_counter.store(3);
    ASSERT_TRUE(peer.send());
    EXPECT_TRUE(txtest::eventually([] { return disconnect_counter.load() == 0; }));
    EXPECT_EQ(ClientSocket_connected.load(), kPeerHeard);
}

TEST_F(Heartbeat, AnInterruptedWaitIsNoTimeoutAndTheRestOfTheWaitStillCounts) {
    struct sigaction quiet {};
    // Without SA_RESTART, the heartbeat's wait returns early when the signal arrives, rather than
    // being resumed by the system.
    quiet.sa_handler = ignore_signal; // no SA_RESTART: the wait is interrupted
    sigemptyset(&quiet.sa_mask);
    struct sigaction old {};
    ASSERT_EQ(::sigaction(SIGUSR1, &quiet, &old), 0);
    const std::string timeout_line = "***************select timeout ";

    // Signals well inside one long wait.
    start(2000);
    disconnect_counter.store(0);
    for (int i = 0; i < 10; ++i) {
        // The signal goes to the heartbeat thread only, so only its wait is cut short.
        ASSERT_EQ(::pthread_kill(thread_, SIGUSR1), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Ten signals 20 ms apart take about 200 ms, far inside the 2000 ms wait, so no interrupted
    // wait may count as a miss.
    EXPECT_EQ(disconnect_counter.load(), 0);
    EXPECT_EQ(console_.count(timeout_line), 0u);
    iHeartbeatTskStop(&thread_);
    running_ = false;

    // Signals more often than the wait ends: the time-outs still come, one per
    // wait of 300 ms on the monotonic clock (about 4 in 1.2 s).
    console_.clear();
    start(300);
    // Twenty-four signals 50 ms apart take about 1.2 s. If each interruption began a fresh 300 ms
    // wait, no timeout could come at all, so at least one shows that the rest of the wait is kept.
    for (int i = 0; i < 24; ++i) {
        ASSERT_EQ(::pthread_kill(thread_, SIGUSR1), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const std::size_t timeouts = console_.count(timeout_line);
    EXPECT_GE(timeouts, 1u);
    EXPECT_LE(timeouts, 8u);
    iHeartbeatTskStop(&thread_);
    running_ = false;
    // The handler saved in old is put back, so later tests get SIGUSR1's former action.
    ASSERT_EQ(::sigaction(SIGUSR1, &old, nullptr), 0);
}

TEST_F(Heartbeat, ConnectionAcceptedWhileTheLossCheckWaitsForTheLinkLockCancelsTheLoss) {
    // One past the limit with a connected peer, so the check would declare a loss if it acted on
    // these values.
    disconnect_counter.store(HEARTBEAT_MAX_MISSES + 1);
    ClientSocket_connected.store(kPeerConnected);
    std::thread check;
    {
        // Held as the accept path holds it while it publishes a connection and
        // restarts the count.
        std::lock_guard<std::mutex> link(peer_link_lock());
        // The check is started while the test holds the link lock, and blocks on it. The 200 ms
        // sleep lets it reach the lock before the counter is reset.
        check = std::thread(vHeartbeatLossCheck);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        disconnect_counter.store(0);
    }
    check.join();
    EXPECT_EQ(console_.count("network connect timeout"), 0u);
    EXPECT_EQ(console_.count("NET: Create Server message process task."), 0u);
    // After the lock is released, the check sees the reset counter and undoes nothing.
    EXPECT_EQ(ClientSocket_connected.load(), kPeerConnected);
}

TEST(HeartbeatAnswer, BytesFollowTheSharedState) {
    m_videoFomat.store(255);
    m_videoBit.store(5);
    HeartbeatAnswer a;
    // Filling with 0xEE first means any byte the builder leaves unwritten shows up instead of
    // passing as zero.
    std::memset(&a, 0xEE, sizeof a);
    vHeartbeatBuildAnswer(&a);
    std::uint8_t raw[20];
    std::memcpy(raw, &a, sizeof raw);
    // The format byte takes 255 and the bit-rate byte 5, followed by the text, its NUL and three
    // zeros, 20 bytes in all.
    const std::uint8_t want[20] = {255, 5,   'T', 'X', ' ', 'H',  'e', 'a', 'r', 't',
                                   'b', 'e', 'a', 't', '!', '\n', 0,   0,   0,   0};
    EXPECT_EQ(std::memcmp(raw, want, sizeof want), 0);
}

} // namespace

// The journal hears of a loss once (not at every count that runs on without a
// peer), of the peer's connection taken for lost with it, and of the heartbeat
// coming back once.
TEST_F(Heartbeat, JournalTellsALossOnceAndTheHeartbeatComingBack) {
    vTcpServerSetFrameHandler(vNetServerMsgExecute);
    ASSERT_EQ(iTcpServerTskCreate(kLoopback, 16), 0);
    platform::Fd tcp = txtest::tcp_connect(kLoopback, NET_SERVER_PORT);
    ASSERT_TRUE(tcp.valid());
    ASSERT_TRUE(txtest::eventually([] { return ClientSocket_connected.load() == kPeerConnected; }));
    // Only journal entries after this sequence number are checked, so entries from earlier tests
    // do not count.
    const std::uint32_t since = uiJournalLastSeq();
    start(30);
    HeartbeatPeer peer;
    // One answered heartbeat first, so the peer has been heard before it goes silent.
    ASSERT_TRUE(peer.send());
    ASSERT_TRUE(peer.answer());
    console_.clear();
    // Lost, then the count runs on twice more without a peer.
    for (int i = 0; i < 3; ++i) {
        // Three timeouts are waited for: the loss, then two more counts with no peer, which must
        // not journal another loss.
        ASSERT_TRUE(console_.wait_for("network connect timeout"));
        console_.clear();
    }
    const auto lost = txtest::journal_of(since, JournalCode::HeartbeatLost);
    ASSERT_EQ(lost.size(), 1u) << txtest::journal_dump(since);
    EXPECT_EQ(lost[0].v0, HEARTBEAT_MAX_MISSES + 1);
    const auto peer_lost = txtest::journal_of(since, JournalCode::PeerLost);
    ASSERT_EQ(peer_lost.size(), 1u) << txtest::journal_dump(since);
    EXPECT_EQ(peer_lost[0].text, "timeout");
    EXPECT_TRUE(txtest::alarm_on(JournalAlarm::PeerLost));

    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(peer.send());
        ASSERT_TRUE(peer.answer());
    }
    const auto back = txtest::journal_of(since, JournalCode::HeartbeatBack);
    ASSERT_EQ(back.size(), 1u) << txtest::journal_dump(since);
    // 0x7F000001 is INADDR_LOOPBACK, the address the heartbeat came back from.
    EXPECT_EQ(back[0].v0, 0x7F000001);
}
