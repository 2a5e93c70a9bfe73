// The supervision loop, one pass at a time on the virtual clock, against the
// real peer link: the unit's peer server runs on loopback and a test peer reads
// the decode-start frames the loop sends, while the codec queue shows what the
// codec process is told. The order of the two is read from the codec queue's
// depth when a frame arrives; where that order matters, the queue is narrowed
// so that the command that must come after the frame cannot go in before it.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/msg.h>
#include <sys/socket.h>
#include <thread>
#include <vector>

#include "base/main_state.h"
#include "codec/msg_queue.h"
#include "codec/msg_server.h"
#include "core/supervision.h"
#include "hw/button_driver.h"
#include "link/heartbeat.h"
#include "link/net_msg.h"
#include "link/peer_commands.h"
#include "link/peer_state.h"
#include "link/tcp_server.h"
#include "menu/lcdmenu_manager.h"
#include "params/ctrl_sys_param.h"
#include "platform/clock.h"
#include "platform/fd.h"
#include "platform/sim/devices/sdi_model.h"
#include "platform/sim/sim_clock.h"
#include "support/board_fixture.h"
#include "support/journal_probe.h"
#include "support/peer_wire.h"
#include "support/sandbox.h"

namespace {

using Strings = std::vector<std::string>;
using SteadyClock = std::chrono::steady_clock;

constexpr const char* kWarning = "\n\n ####interlace isn't support baseline####\n";
// Longest wait for something the unit owes the test (a frame, a connection).
constexpr int kWaitMs = 3000;
// Command code of the marker frame the test sends through the unit's own link
// to flush it; no command of the peer link has it.
constexpr std::uint32_t kMarkerCmd = 0x7E57;
// The unit's answer to a greeting as told() shows it: command 0xBB, whose
// param byte is the first letter of its text.
const std::string kHelloAnswer = "187:78";

// Commands waiting in the codec queue (sent by the unit, not yet taken).
std::size_t codec_queue_depth() {
    msqid_ds ds{};
    return ::msgctl(iServerMsgId.load(), IPC_STAT, &ds) == 0 ? ds.msg_qnum : 0;
}

// The peer unit's end of the real link: a loopback client of the unit's peer
// server. A reader thread takes every frame the unit sends and notes how many
// commands stood in the codec queue when it arrived. The tests empty the codec
// queue only between passes, so that number tells which codec commands of a
// pass went out before the frame.
class PeerEnd {
public:
    struct Frame {
        std::uint32_t cmd;
        std::uint8_t param;
        std::size_t queued; // codec commands waiting when the frame arrived
    };

    explicit PeerEnd(std::uint16_t port) : fd_(txtest::tcp_connect(txtest::kLoopback, port)) {
        if (fd_.valid())
            reader_ = std::thread([this] { read_frames(); });
    }
    ~PeerEnd() {
        stop_.store(true);
        if (reader_.joinable())
            reader_.join();
        release_hold();
    }
    PeerEnd(const PeerEnd&) = delete;
    PeerEnd& operator=(const PeerEnd&) = delete;

    bool connected() const { return fd_.valid(); }
    int fd() const { return fd_.get(); }

    bool send(const NetFrameBytes& frame) {
        return txtest::send_all(fd_.get(), frame.data(), frame.size());
    }

    // Lets `room` more commands into the codec queue; a sender after them waits
    // until a frame from the unit arrives here, or ms pass. A frame that arrives
    // while a command is held back went out before that command.
    void hold_codec_queue(std::size_t room, int ms) {
        std::lock_guard<std::mutex> hold(hold_lock_);
        msqid_ds ds{};
        ASSERT_EQ(::msgctl(iServerMsgId.load(), IPC_STAT, &ds), 0);
        if (!holding_)
            saved_qbytes_ = ds.msg_qbytes;
        ds.msg_qbytes = static_cast<msglen_t>((ds.msg_qnum + room) * MSG_QUEUE_TEXT_SIZE);
        ASSERT_EQ(::msgctl(iServerMsgId.load(), IPC_SET, &ds), 0) << errno;
        holding_ = true;
        hold_until_ = SteadyClock::now() + std::chrono::milliseconds(ms);
    }

    // Frames the unit sent since the last call. A marker frame goes out through
    // the unit's send path after them, so every frame sent before this call is
    // in by the time the marker arrives.
    std::vector<Frame> take() {
        NetMsg marker{};
        marker.cmd = kMarkerCmd;
        marker.origin = NET_MSG_ORIGIN_UNIT;
        if (iNetServerMsgSend(&marker) != 0) {
            ADD_FAILURE() << "no peer connection to flush";
            return {};
        }
        std::unique_lock<std::mutex> lock(lock_);
        std::vector<Frame> out;
        const bool in = cv_.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] {
            for (const Frame& f : frames_)
                if (f.cmd == kMarkerCmd)
                    return true;
            return false;
        });
        if (!in) {
            ADD_FAILURE() << "the marker frame did not come back";
            return {};
        }
        std::size_t i = 0;
        for (; frames_[i].cmd != kMarkerCmd; ++i)
            out.push_back(frames_[i]);
        frames_.erase(frames_.begin(), frames_.begin() + static_cast<long>(i) + 1);
        return out;
    }

    // True when the unit closes the connection within ms.
    bool closed_within(int ms) {
        std::unique_lock<std::mutex> lock(lock_);
        return cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return closed_; });
    }

private:
    void read_frames() {
        constexpr int kPollMs = 10;
        constexpr int kMaxRounds = 6000; // a minute at most
        for (int round = 0; round < kMaxRounds && !stop_.load(); ++round) {
            if (hold_expired())
                release_hold();
            pollfd p{fd_.get(), POLLIN, 0};
            const int n = ::poll(&p, 1, kPollMs);
            if (n == 0 || (n < 0 && errno == EINTR))
                continue;
            NetFrameBytes f{};
            if (n < 0 || !txtest::recv_exact(fd_.get(), f.data(), f.size(), kWaitMs))
                break; // the unit closed the connection
            const Frame frame{uiNetFrameCmd(f), ucNetFrameParam(f), codec_queue_depth()};
            release_hold();
            {
                std::lock_guard<std::mutex> hold(lock_);
                frames_.push_back(frame);
            }
            cv_.notify_all();
        }
        {
            std::lock_guard<std::mutex> hold(lock_);
            closed_ = !stop_.load();
        }
        cv_.notify_all();
    }

    bool hold_expired() {
        std::lock_guard<std::mutex> hold(hold_lock_);
        return holding_ && SteadyClock::now() >= hold_until_;
    }

    void release_hold() {
        std::lock_guard<std::mutex> hold(hold_lock_);
        if (!holding_)
            return;
        holding_ = false;
        msqid_ds ds{};
        if (::msgctl(iServerMsgId.load(), IPC_STAT, &ds) == 0) {
            ds.msg_qbytes = saved_qbytes_; // wakes the held sender
            (void)::msgctl(iServerMsgId.load(), IPC_SET, &ds);
        }
    }

    platform::Fd fd_;
    std::thread reader_;
    std::atomic<bool> stop_{false};

    std::mutex lock_;
    std::condition_variable cv_;
    std::vector<Frame> frames_;
    bool closed_ = false;

    std::mutex hold_lock_;
    bool holding_ = false;
    msglen_t saved_qbytes_ = 0;
    SteadyClock::time_point hold_until_{};
};

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

class Supervision : public ::testing::Test {
protected:
    void SetUp() override {
        console_.emplace();
        sim::clock_set_virtual(true);
        sim::sdi_model_reset();
        ASSERT_EQ(iSysParamInit(), 0);
        ASSERT_EQ(iSetVideoH264Profile(1), 0); // Main
        txtest::write_file(box_.path("root/var/msgqueue"), "");
        ASSERT_EQ(iServerMsgQidInit(), 0);
        m_videoFomat.store(255); // as the menus leave it at start
        m_videoBit.store(2);
        m_menu_open.store(0);
        m_menu_display_info.store(0);
        ClientSocket_connected.store(kPeerNone);
        gVideoEncResolution.store(0);
        iMainProcessExit.store(0);
        // The unit's peer server, on loopback at a port of its own choosing.
        vTcpServerSetListenAddr(txtest::kLoopback, 0);
        vTcpServerSetFrameHandler(vNetServerMsgExecute);
        ASSERT_EQ(iTcpServerTskCreate(txtest::kLoopback, sizeof txtest::kLoopback), 0);
        ASSERT_TRUE(txtest::eventually([] { return iTcpServerListenPort() > 0; }, kWaitMs));
        sent();
        console_->take();
    }

    void TearDown() override {
        iTcpServerTskStop();
        vTcpServerSetListenAddr(nullptr, NET_SERVER_PORT);
        peer_.reset();
        ClientSocket_connected.store(kPeerNone);
        sim::sdi_model_reset();
        sim::clock_set_virtual(false);
        ::msgctl(iServerMsgId.load(), IPC_RMID, nullptr);
        iServerMsgId.store(-1);
        const std::string rest = console_->take();
        console_.reset();
        if (HasFailure()) // gtest's own report went to the captured output too
            std::fprintf(stderr, "---- console during the test ----\n%s%s\n", log_.c_str(),
                         rest.c_str());
    }

    void pass(int n = 1) {
        for (int i = 0; i < n; ++i)
            iSupervisionPass(st_);
    }

    // A peer unit connects: the server accepts it and the link state becomes 2.
    void connect_peer() {
        peer_.reset();
        peer_.emplace(static_cast<std::uint16_t>(iTcpServerListenPort()));
        ASSERT_TRUE(peer_->connected());
        ASSERT_TRUE(txtest::eventually(
            [] {
                return ClientSocket_connected.load() == kPeerConnected && iServerSocket.load() >= 0;
            },
            kWaitMs))
            << "the server accepts the peer";
    }

    // Frames the peer unit received since the last call, as "CMD:PARAM". They
    // are kept in told_, with the codec queue depth at their arrival. Call it
    // before sent(), which empties the queue.
    Strings told() {
        told_.clear();
        if (peer_)
            told_ = peer_->take();
        Strings out;
        for (const PeerEnd::Frame& f : told_)
            out.push_back(std::to_string(f.cmd) + ":" + std::to_string(f.param));
        return out;
    }

    // Commands the codec process received since the last call, as "CODE" or
    // "CODE:BYTE4" for the start command.
    Strings sent() {
        Strings out;
        MsgQueueBuf m{};
        while (::msgrcv(iServerMsgId.load(), &m, sizeof m.mtext, MSG_TYPE_TO_CODEC, IPC_NOWAIT) >=
               0) {
            const std::uint32_t code = m.mtext[0] | m.mtext[1] << 8 | m.mtext[2] << 16 |
                                       static_cast<std::uint32_t>(m.mtext[3]) << 24;
            std::string s = std::to_string(code);
            if (code == CODEC_CMD_START_VIDEO_CAP_ENC)
                s += ":" + std::to_string(m.mtext[4]);
            out.push_back(s);
        }
        return out;
    }

    std::string console() {
        std::string text = console_->take();
        log_ += text;
        return text;
    }

    // The peer greets on its connection; returns once the unit has answered.
    void greet() {
        console();
        const std::size_t answers = count(log_, "Send MSG to client OK.");
        ASSERT_TRUE(peer_->send(txtest::peer_hello()));
        ASSERT_TRUE(txtest::eventually(
            [&] {
                console();
                return count(log_, "Send MSG to client OK.") > answers;
            },
            kWaitMs));
    }

    // The codec queue has no room: filled up with messages of a type nobody
    // takes. Returns how many went in.
    int fill_codec_queue() {
        MsgQueueBuf junk{};
        junk.mtype = kJunkType;
        int put = 0;
        while (put < 10000 &&
               ::msgsnd(iServerMsgId.load(), &junk, sizeof junk.mtext, IPC_NOWAIT) == 0)
            ++put;
        return put;
    }
    void drain_codec_queue() {
        MsgQueueBuf m{};
        for (int i = 0; i < 10000 && ::msgrcv(iServerMsgId.load(), &m, sizeof m.mtext, kJunkType,
                                              IPC_NOWAIT) >= 0;
             ++i) {
        }
    }
    static constexpr long kJunkType = 99;

    // Peer connected and the encoder running with code, as after a first start.
    void running_with(int code) {
        if (!peer_) {
            ASSERT_NO_FATAL_FAILURE(connect_peer());
        }
        sim::sdi_model_set_code(code);
        pass();
        ASSERT_EQ(gVideoEncResolution.load(), static_cast<std::uint32_t>(code));
        ASSERT_EQ(m_videoFomat.load(), code);
        told();
        sent();
        console();
    }

    txtest::TempSandbox box_;
    std::optional<txtest::ConsoleCapture> console_;
    std::string log_;
    SupervisionState st_;
    std::optional<PeerEnd> peer_;
    std::vector<PeerEnd::Frame> told_;
};

} // namespace

TEST_F(Supervision, FirstStartStartsTheEncoderThenTellsThePeerOnce) {
    ASSERT_NO_FATAL_FAILURE(connect_peer());
    sim::sdi_model_set_code(12);
    // The start is held back for a while after the address report: a frame
    // sent ahead of it would arrive meanwhile.
    peer_->hold_codec_queue(1, 300);
    pass();
    EXPECT_EQ(m_videoFomat.load(), 12);
    ASSERT_EQ(told(), Strings{"6:12"});
    EXPECT_EQ(told_[0].queued, 2u) << "the encoder starts before the peer is told";
    EXPECT_EQ(sent(), (Strings{"16", "13:12"})); // address report, then start with 12
    EXPECT_EQ(count(console(), "--------------uiSdiInputRes =12 \n"), 1u);

    pass(5);
    EXPECT_EQ(told(), Strings{});
    EXPECT_EQ(sent(), Strings{});
    EXPECT_EQ(count(console(), "uiSdiInputRes"), 0u);
}

TEST_F(Supervision, NewFormatStopsTellsThePeerWaitsFiveSecondsAndStarts) {
    running_with(10);
    sim::sdi_model_set_code(24);
    // Only the stop fits in the codec queue until the peer has had its frame.
    peer_->hold_codec_queue(1, kWaitMs);
    const auto real0 = SteadyClock::now();
    const std::uint64_t t0 = platform::clock_us();
    pass();
    const std::uint64_t t1 = platform::clock_us();
    EXPECT_EQ(m_videoFomat.load(), 24);
    ASSERT_EQ(told(), Strings{"6:24"});
    EXPECT_EQ(told_[0].queued, 1u) << "peer told right after the stop, before the start";
    EXPECT_EQ(sent(), (Strings{"14", "13:24"}));
    EXPECT_GE(t1 - t0, 5000000u) << "the start comes 5 s after the stop";
    EXPECT_EQ(gVideoEncResolution.load(), 24u);
    // A real 5 s wait would take longer than this however busy the machine.
    EXPECT_LT(SteadyClock::now() - real0, std::chrono::milliseconds(4900))
        << "the wait runs on the virtual clock";
    const std::string text = console();
    const std::size_t before = text.find("tv_sec");
    ASSERT_NE(before, std::string::npos) << text;
    EXPECT_NE(text.find("tv_sec", before + 1), std::string::npos) << "trace after the start";

    pass(3);
    EXPECT_EQ(told(), Strings{});
    EXPECT_EQ(sent(), Strings{});
}

namespace {
int g_hook_calls = 0;
// First read of the pass sees 1080p/25, the confirming read the old 720p/50.
void misread_once(unsigned) {
    sim::sdi_model_set_code(++g_hook_calls == 1 ? 24 : 10);
}
// First read sees 1080p/25, the confirming read fails.
void confirm_fails(unsigned) {
    if (++g_hook_calls == 1)
        sim::sdi_model_set_code(24);
    else
        sim::sdi_model_set_failure(sim::SpiFailure::Transfer);
}
} // namespace

TEST_F(Supervision, OnlyAConfirmedReadChangesTheFormat) {
    for (sim::SdiOpenHook hook : {misread_once, confirm_fails}) {
        running_with(10);
        g_hook_calls = 0;
        sim::sdi_model_set_open_hook(hook);
        pass();
        sim::sdi_model_set_open_hook(nullptr);
        sim::sdi_model_set_failure(sim::SpiFailure::None);
        EXPECT_EQ(g_hook_calls, 2) << "one read and one confirming read";
        EXPECT_EQ(m_videoFomat.load(), 10);
        EXPECT_EQ(told(), Strings{});
        EXPECT_EQ(sent(), Strings{});
        EXPECT_EQ(gVideoEncResolution.load(), 10u);
    }
    // The input really is 1080p/25 now: the next pass takes it.
    sim::sdi_model_set_code(24);
    pass();
    EXPECT_EQ(m_videoFomat.load(), 24);
    EXPECT_EQ(told(), Strings{"6:24"});
    EXPECT_EQ(sent(), (Strings{"14", "13:24"}));
}

TEST_F(Supervision, BaselineRefusesInterlacedInputsAndWarnsOncePerFormat) {
    ASSERT_EQ(iSetVideoH264Profile(0), 0);
    ASSERT_NO_FATAL_FAILURE(connect_peer());
    sim::sdi_model_set_code(12);
    pass();
    EXPECT_EQ(m_videoFomat.load(), kVideoFomatProfileError);
    EXPECT_EQ(count(console(), kWarning), 1u);
    EXPECT_EQ(told(), Strings{}) << "the peer is not told";
    EXPECT_EQ(sent(), Strings{"16"}) << "the address is reported, the encoder not started";
    pass(4);
    EXPECT_EQ(count(console(), kWarning), 0u) << "not again while the input stays";
    EXPECT_EQ(m_menu_display_info.load(), 0);

    sim::sdi_model_set_code(11); // another interlaced input
    pass();
    EXPECT_EQ(count(console(), kWarning), 1u);

    sim::sdi_model_set_code(24); // progressive: accepted, and the warning re-armed
    pass();
    EXPECT_EQ(m_videoFomat.load(), 24);
    EXPECT_EQ(told(), Strings{"6:24"});
    EXPECT_EQ(sent(), Strings{"13:24"});

    sim::sdi_model_set_code(11);
    pass(3);
    EXPECT_EQ(m_videoFomat.load(), kVideoFomatProfileError);
    EXPECT_EQ(count(console(), kWarning), 1u);
    EXPECT_EQ(told(), Strings{});
    EXPECT_EQ(sent(), Strings{}) << "the running encoder is left alone";
    EXPECT_EQ(st_.ucLastStartedRes, 24);
}

TEST_F(Supervision, AnotherProfileKeepsTheLastWarnedFormat) {
    ASSERT_EQ(iSetVideoH264Profile(0), 0);
    sim::sdi_model_set_code(12);
    pass();
    EXPECT_EQ(count(console(), kWarning), 1u);
    ASSERT_EQ(iSetVideoH264Profile(2), 0); // High carries 1080i
    pass();
    EXPECT_EQ(m_videoFomat.load(), 12);
    ASSERT_EQ(iSetVideoH264Profile(0), 0); // back to Baseline, same input
    pass();
    EXPECT_EQ(m_videoFomat.load(), kVideoFomatProfileError);
    EXPECT_EQ(count(console(), kWarning), 0u);
}

TEST_F(Supervision, SdInputRefusedAtBitRatesSdCannotCarry) {
    struct Case {
        unsigned profile;
        int bitrate;
        int input;
        int shown;
        bool starts;
    } cases[] = {
        {1, 3, 2, kVideoFomatSdRateError, false},  // 20 Mbps
        {2, 4, 3, kVideoFomatSdRateError, false},  // 25 Mbps
        {1, 2, 3, 3, true},                        // 10 Mbps
        {1, 5, 2, 2, true},                        // AUTO
        {0, 4, 3, kVideoFomatProfileError, false}, // Baseline refuses it first
        {1, 4, 24, 24, true},                      // HD at 25 Mbps
    };
    ASSERT_NO_FATAL_FAILURE(connect_peer());
    for (const Case& c : cases) {
        st_ = SupervisionState{};
        m_videoFomat.store(255);
        gVideoEncResolution.store(0);
        ASSERT_EQ(iSetVideoH264Profile(c.profile), 0);
        m_videoBit.store(c.bitrate);
        sim::sdi_model_set_code(c.input);
        pass(2);
        EXPECT_EQ(m_videoFomat.load(), c.shown) << "input " << c.input << " rate " << c.bitrate;
        EXPECT_EQ(gVideoEncResolution.load(), c.starts ? static_cast<std::uint32_t>(c.input) : 0u)
            << "input " << c.input << " rate " << c.bitrate;
        EXPECT_EQ(told(), c.starts ? Strings{"6:" + std::to_string(c.input)} : Strings{})
            << "input " << c.input << " rate " << c.bitrate;
        sent();
    }
}

TEST_F(Supervision, LinkStateDrivesTheLedAndTheAddressReportOncePerConnection) {
    struct Step {
        int link;
        int led;
        Strings sent;
    } steps[] = {
        {kPeerHeard, kLedStateUnknown, {}}, // nothing known yet
        {kPeerNone, kLedStateNoPeer, {}},   // blinking
        {kPeerHeard, kLedStateNoPeer, {}},  // heartbeat alone changes nothing
        {kPeerConnected, kLedStateConnected, {"16"}},
        {kPeerConnected, kLedStateConnected, {}}, // once per connection
        {kPeerHeard, kLedStateConnected, {}},
        {kPeerConnected, kLedStateConnected, {}}, // not lost in between: same connection
        {kPeerNone, kLedStateNoPeer, {}},
        {kPeerConnected, kLedStateConnected, {"16"}},
    };
    sim::sdi_model_set_code(255);
    int i = 0;
    for (const Step& s : steps) {
        ClientSocket_connected.store(s.link);
        pass();
        EXPECT_EQ(st_.iLedState, s.led) << "step " << i;
        EXPECT_EQ(sent(), s.sent) << "step " << i;
        ++i;
    }
}

TEST_F(Supervision, ReconnectionStartsEncodingOnlyWhenTheHeartbeatStoppedIt) {
    running_with(12);
    // The peer asks for a new connection: the server closes this one and the
    // link state drops; the encoder runs on.
    ASSERT_TRUE(peer_->send(txtest::peer_frame(PEER_CMD_RECONNECT)));
    EXPECT_TRUE(peer_->closed_within(kWaitMs));
    ASSERT_TRUE(txtest::eventually([] { return ClientSocket_connected.load() == kPeerNone; }));
    pass();
    ASSERT_NO_FATAL_FAILURE(connect_peer());
    pass();
    EXPECT_EQ(told(), Strings{});
    EXPECT_EQ(sent(), Strings{"16"}) << "encoder still running with the same input";

    // The heartbeat loses the peer: it stops the encoder, closes the connection
    // and drops the link state.
    disconnect_counter.store(HEARTBEAT_MAX_MISSES + 1);
    vHeartbeatLossCheck();
    EXPECT_TRUE(peer_->closed_within(kWaitMs));
    EXPECT_EQ(sent(), Strings{"14"});
    pass();
    EXPECT_EQ(sent(), Strings{}) << "nothing starts without a peer";
    ASSERT_NO_FATAL_FAILURE(connect_peer());
    pass();
    ASSERT_EQ(told(), Strings{"6:12"});
    EXPECT_EQ(told_[0].queued, 2u) << "the encoder starts before the peer is told";
    EXPECT_EQ(sent(), (Strings{"16", "13:12"}));
}

TEST_F(Supervision, APeerThatConnectsAgainOverItsOpenConnectionIsToldToDecodeAgain) {
    running_with(12);
    // The peer restarts: its old connection still looks open to the unit when
    // it connects again from the same address, and the new one replaces it.
    platform::Fd old(::dup(peer_->fd()));
    ASSERT_TRUE(old.valid());
    ASSERT_NO_FATAL_FAILURE(connect_peer());
    ASSERT_TRUE(txtest::eventually(
        [&] {
            console();
            return count(log_, "new client replaces the connection") == 1;
        },
        kWaitMs));
    pass();
    EXPECT_EQ(told(), Strings{}) << "not before it greets";
    ASSERT_NO_FATAL_FAILURE(greet());
    pass();
    EXPECT_EQ(told(), (Strings{kHelloAnswer, "6:12"}))
        << "the restarted peer is told what to decode";
    EXPECT_EQ(sent(), Strings{}) << "the encoder runs on, same address";
    ASSERT_NO_FATAL_FAILURE(greet());
    pass(3);
    EXPECT_EQ(told(), Strings{kHelloAnswer}) << "once per new connection";
}

TEST_F(Supervision, APeerAwayWhileTheInputChangedIsToldTheNewFormatOnceItGreets) {
    // The peer's connection ends (its heartbeat goes on, so the link state
    // stays "connected"); the input changes meanwhile, and the decode start
    // finds no connection. The peer's next connection learns the format.
    struct Case {
        const char* how;
        bool reset;
    } const cases[] = {{"closed by the peer (FIN)", false}, {"reset by the peer (RST)", true}};
    int from = 10;
    int to = 24;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        running_with(from);
        if (c.reset) {
            const linger hard{1, 0};
            ASSERT_EQ(::setsockopt(peer_->fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard), 0);
        }
        peer_.reset();
        ASSERT_TRUE(txtest::eventually([] { return iServerSocket.load() < 0; }, kWaitMs));
        ASSERT_EQ(ClientSocket_connected.load(), kPeerConnected);

        sim::sdi_model_set_code(to);
        pass();
        EXPECT_EQ(sent(), (Strings{"14", "13:" + std::to_string(to)}));
        EXPECT_EQ(count(console(), "Please Connect first."), 1u);

        ASSERT_NO_FATAL_FAILURE(connect_peer());
        pass(3);
        EXPECT_EQ(told(), Strings{}) << "not before it greets";
        ASSERT_NO_FATAL_FAILURE(greet());
        pass();
        EXPECT_EQ(told(), (Strings{kHelloAnswer, "6:" + std::to_string(to)}));
        ASSERT_NO_FATAL_FAILURE(greet());
        pass(3);
        EXPECT_EQ(told(), Strings{kHelloAnswer}) << "once per connection";
        EXPECT_EQ(sent(), Strings{});
        std::swap(from, to);
    }
}

TEST_F(Supervision, APeerLostAndBackDuringTheRestartWaitGetsAFirstStart) {
    running_with(10);
    // Real clock, so that the loss and the new connection surely fall into the
    // loop's 5 s wait.
    sim::clock_set_virtual(false);
    sim::sdi_model_set_code(24);
    std::thread loop([this] { pass(); });
    ASSERT_TRUE(txtest::eventually([] { return gVideoEncResolution.load() == 0; }, kWaitMs));
    // The heartbeat loses the peer (the encoder is stopped already), and the
    // peer connects again and greets before the wait is over.
    disconnect_counter.store(HEARTBEAT_MAX_MISSES + 1);
    vHeartbeatLossCheck();
    EXPECT_TRUE(peer_->closed_within(kWaitMs));
    ASSERT_NO_FATAL_FAILURE(connect_peer());
    ASSERT_NO_FATAL_FAILURE(greet());
    loop.join();
    EXPECT_EQ(count(console(), "peer lost, encoder not restarted with 24"), 1u);
    EXPECT_EQ(sent(), Strings{"14"});
    EXPECT_EQ(told(), Strings{kHelloAnswer}) << "the loss forgot the format: nothing to tell";

    // The next pass treats the new connection as new: its address, then a
    // first start toward the codec and the peer.
    sim::clock_set_virtual(true);
    pass();
    EXPECT_EQ(sent(), (Strings{"16", "13:24"}));
    EXPECT_EQ(told(), Strings{"6:24"});
}

TEST_F(Supervision, AStartTheFullCodecQueueDidNotTakeGoesInOnceThereIsRoom) {
    struct Case {
        const char* what;
        int running; // format the encoder runs with before, 0: stopped
        int input;
    } const cases[] = {
        {"first start", 0, 12},
        {"restart at a new format", 10, 24}, // its stop does not go in either
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        st_ = SupervisionState{};
        gVideoEncResolution.store(0);
        m_videoFomat.store(255);
        if (c.running != 0) {
            running_with(c.running);
        } else {
            ASSERT_NO_FATAL_FAILURE(connect_peer());
            sim::sdi_model_set_code(255);
            pass(); // the address report goes out while there is room
            sent();
        }
        ASSERT_GT(fill_codec_queue(), 0);
        console();
        sim::sdi_model_set_code(c.input);
        pass(); // the start waits for room and gives up
        const std::string in = std::to_string(c.input);
        EXPECT_TRUE(st_.bEncoderNotStarted);
        EXPECT_EQ(told(), Strings{"6:" + in}) << "the peer is told all the same";
        std::string text = console();
        EXPECT_GE(count(text, "Msg Send failed."), 1u);
        EXPECT_EQ(count(text, "encoder not started with " + in), 1u);

        // While the queue stays full the passes go on, each trying once
        // without waiting for room.
        const auto real0 = SteadyClock::now();
        pass(60);
        EXPECT_LT(SteadyClock::now() - real0, std::chrono::milliseconds(900))
            << "no pass waits for room";
        EXPECT_TRUE(st_.bEncoderNotStarted);
        EXPECT_EQ(sent(), Strings{});

        drain_codec_queue();
        pass(30);
        EXPECT_FALSE(st_.bEncoderNotStarted);
        EXPECT_EQ(sent(), Strings{"13:" + in}) << "one start, once there is room";
        EXPECT_EQ(count(console(), "encoder started with " + in + " on a later try"), 1u);
        pass(30);
        EXPECT_EQ(sent(), Strings{});
        EXPECT_EQ(told(), Strings{});
        EXPECT_EQ(gVideoEncResolution.load(), static_cast<std::uint32_t>(c.input));
    }
}

TEST_F(Supervision, APassDuringTheHeartbeatsLossSequenceDoesNotStartTheEncoder) {
    running_with(12);
    // The heartbeat is in the middle of dropping the peer: the encoder is
    // already stopped, the link state still reads 2. A pass then must not take
    // the first-start path toward the peer that is being dropped.
    std::unique_lock<std::mutex> loss(peer_link_lock());
    (void)iMsgQueueStopVideoCapEncProc();
    std::thread loop([this] { pass(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(sent(), Strings{"14"}) << "no start while the loss is in progress";
    ClientSocket_connected.store(kPeerNone);
    loss.unlock();
    loop.join();
    EXPECT_EQ(sent(), Strings{});
    EXPECT_EQ(gVideoEncResolution.load(), 0u);

    // The peer comes back: a fresh first start, toward the codec and the peer.
    peer_.reset();
    pass(); // the loop sees the link down and re-arms the address report
    ASSERT_NO_FATAL_FAILURE(connect_peer());
    pass();
    EXPECT_EQ(told(), Strings{"6:12"});
    EXPECT_EQ(sent(), (Strings{"16", "13:12"}));
}

TEST_F(Supervision, APeerLostDuringTheRestartWaitIsNotSentAnEncoderStart) {
    running_with(10);
    // Real clock, so that the loss surely falls into the loop's 5 s wait.
    sim::clock_set_virtual(false);
    sim::sdi_model_set_code(24);
    std::thread loop([this] { pass(); });
    // Once the encoder is stopped the pass only tells the peer, then waits with
    // the link lock let go; the heartbeat's loss sequence takes it then.
    ASSERT_TRUE(txtest::eventually([] { return gVideoEncResolution.load() == 0; }, kWaitMs));
    {
        std::lock_guard<std::mutex> loss(peer_link_lock());
        ClientSocket_connected.store(kPeerNone);
    }
    loop.join();
    EXPECT_EQ(sent(), Strings{"14"}) << "stopped, and not started again for a lost peer";
    EXPECT_EQ(gVideoEncResolution.load(), 0u);
    EXPECT_EQ(count(console(), "peer lost, encoder not restarted with 24"), 1u);
}

TEST_F(Supervision, LostInputKeepsTheEncoderAndOnlyANewFormatRestartsIt) {
    running_with(10);
    sim::sdi_model_set_code(255);
    pass();
    EXPECT_EQ(m_videoFomat.load(), 255);
    EXPECT_EQ(sent(), Strings{});
    sim::sdi_model_set_code(10); // back with the same format
    pass();
    EXPECT_EQ(m_videoFomat.load(), 10);
    EXPECT_EQ(told(), Strings{});
    EXPECT_EQ(sent(), Strings{});
    sim::sdi_model_set_code(255);
    pass();
    sim::sdi_model_set_code(24); // back with another one
    pass();
    EXPECT_EQ(told(), Strings{"6:24"});
    EXPECT_EQ(sent(), (Strings{"14", "13:24"}));
}

TEST_F(Supervision, EveryPassPausesAndTheRedrawWaitsOnlyWithNoMenuOpen) {
    struct Case {
        const char* what;
        int input;
        int link;
        sim::SpiFailure failure;
    } cases[] = {
        {"read failed", 24, kPeerConnected, sim::SpiFailure::Open},
        {"no input", 255, kPeerConnected, sim::SpiFailure::None},
        {"no peer", 24, kPeerNone, sim::SpiFailure::None},
        {"peer heard, not connected", 24, kPeerHeard, sim::SpiFailure::None},
    };
    for (const Case& c : cases) {
        sim::sdi_model_set_code(c.input);
        ClientSocket_connected.store(c.link);
        pass(); // take the format in
        sim::sdi_model_set_failure(c.failure);
        const std::uint64_t t0 = platform::clock_us();
        pass();
        EXPECT_GE(platform::clock_us() - t0, 1000u) << c.what;
        sim::sdi_model_set_failure(sim::SpiFailure::None);
    }

    // A new format redraws the home screen after a 500 ms pause, only with no
    // menu open; with one open just the shown format changes.
    ClientSocket_connected.store(kPeerNone);
    m_menu_open.store(1);
    sim::sdi_model_set_code(10);
    std::uint64_t t0 = platform::clock_us();
    pass();
    EXPECT_EQ(m_videoFomat.load(), 10);
    EXPECT_LT(platform::clock_us() - t0, 500000u);
    m_menu_open.store(0);
    sim::sdi_model_set_code(12);
    t0 = platform::clock_us();
    pass();
    EXPECT_EQ(m_videoFomat.load(), 12);
    EXPECT_GE(platform::clock_us() - t0, 500000u);
    EXPECT_EQ(m_menu_display_info.load(), 0);
}

TEST_F(Supervision, LoopFollowsTheBoardSocketUntilAskedToEnd) {
    std::thread loop(vSupervisionLoop);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    bool seen = false;
    for (int code : {12, 24}) {
        sim::sdi_model_set_code(code);
        seen = false;
        while (!seen && std::chrono::steady_clock::now() < deadline) {
            seen = m_videoFomat.load() == code;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_TRUE(seen) << code;
    }
    iMainProcessExit.store(1);
    loop.join();
    EXPECT_NE(console().find("SDI input format 24"), std::string::npos);
}

TEST_F(Supervision, RefusedInputsAndFailedReadsPauseThePass) {
    // The pause keeps a refused or unreadable input from being read again at once:
    // 50 ms after a refusal, 5 ms after a failed read (virtual clock).
    struct Case {
        const char* what;
        unsigned profile;
        int bitrate;
        int input;
        sim::SpiFailure failure;
        std::uint64_t pause_us;
    } cases[] = {
        {"interlaced input with Baseline", 0, 2, 12, sim::SpiFailure::None, 50000},
        {"SD input at 20 Mbps", 1, 3, 2, sim::SpiFailure::None, 50000},
        {"SD input at 25 Mbps", 2, 4, 3, sim::SpiFailure::None, 50000},
        {"read fails at open", 1, 2, 24, sim::SpiFailure::Open, 5000},
        {"read fails in the transfer", 1, 2, 24, sim::SpiFailure::Transfer, 5000},
    };
    ASSERT_NO_FATAL_FAILURE(connect_peer());
    for (const Case& c : cases) {
        ASSERT_EQ(iSetVideoH264Profile(c.profile), 0);
        m_videoBit.store(c.bitrate);
        sim::sdi_model_set_code(c.input);
        sim::sdi_model_set_failure(c.failure);
        pass(); // the first pass may warn and redraw; the next ones only pause
        for (int i = 0; i < 3; ++i) {
            const std::uint64_t t0 = platform::clock_us();
            pass();
            EXPECT_GE(platform::clock_us() - t0, c.pause_us) << c.what << ", pass " << i;
        }
        sim::sdi_model_set_failure(sim::SpiFailure::None);
        EXPECT_EQ(gVideoEncResolution.load(), 0u) << c.what << ": nothing started";
        sent();
    }
}

TEST_F(Supervision, AnIdlePassPausesLongerWhileButtonsKeepTheirPace) {
    // With nothing to do the pass pauses 40 ms (at most 50 wake-ups a second
    // with the poll's own pause); a menu open or a button down brings back
    // 20 ms passes, so a press is measured and repeated at the button rule's
    // pace. Virtual clock: only the pauses move it.
    txtest::BoardSession board;
    static std::vector<int> commands;
    commands.clear();
    ButtonDriver_initialize();
    ButtonDriver_setCommandHandler([](int command, int) { commands.push_back(command); });
    sim::sdi_model_set_code(255); // no input, no peer
    pass(2);
    console();

    struct Case {
        const char* what;
        unsigned char menu;
        bool held;
        std::uint64_t min_us, max_us;
    } cases[] = {
        {"idle", 0, false, 40000, 41000},
        {"a menu open", 1, false, 20000, 21000},
        {"a button down", 0, true, 20000, 21000},
    };
    for (const Case& c : cases) {
        m_menu_open.store(c.menu);
        sim::board_button_set(1, c.held);
        pass(); // sees the button as it is now
        const std::uint64_t t0 = platform::clock_us();
        pass();
        const std::uint64_t took = platform::clock_us() - t0;
        EXPECT_GE(took, c.min_us) << c.what;
        EXPECT_LT(took, c.max_us) << c.what;
        sim::board_button_set(1, false);
        m_menu_open.store(0);
        pass(2);
    }
    commands.clear();

    // From the idle pace: a 100 ms press sends once at the release, a 1 s hold
    // repeats at 300, 600 and 900 ms and sends nothing at the release.
    struct Press {
        std::uint64_t hold_us;
        std::size_t commands;
    } presses[] = {{100000, 1}, {1000000, 3}};
    for (const Press& p : presses) {
        pass(2);
        ASSERT_TRUE(commands.empty());
        sim::board_button_set(4, true);
        const std::uint64_t t0 = platform::clock_us();
        for (int i = 0; i < 200 && platform::clock_us() - t0 < p.hold_us; ++i)
            pass();
        sim::board_button_set(4, false);
        pass(2);
        EXPECT_EQ(commands, std::vector<int>(p.commands, 4)) << p.hold_us << " us";
        commands.clear();
    }
    ButtonDriver_setCommandHandler(nullptr);
}

TEST_F(Supervision, APressFromIdleCountsAtAnyPhaseOfThePassAndActsSoonAfterItsRelease) {
    // Presses placed on the virtual clock at every millisecond of an idle pass
    // (40 ms): the loop looks at the buttons inside its pause, so a press of
    // 30 ms or more is seen down twice whatever its phase, and its command goes
    // out within one look of the release.
    txtest::BoardSession board;
    static std::vector<std::uint64_t> sent_at;
    sent_at.clear();
    ButtonDriver_initialize();
    ButtonDriver_setCommandHandler([](int, int) { sent_at.push_back(platform::clock_us()); });
    sim::sdi_model_set_code(255); // no input, no peer: the idle pace
    pass(2);
    console();
    for (std::uint64_t hold_ms : {30u, 40u, 50u, 60u, 80u}) {
        for (std::uint64_t phase_ms = 0; phase_ms < 40; ++phase_ms) {
            sent_at.clear();
            pass(); // the next pass starts now
            const std::uint64_t down = platform::clock_us() + phase_ms * 1000;
            const std::uint64_t up = down + hold_ms * 1000;
            sim::board_button_script(4, down, up);
            for (int i = 0; i < 20 && platform::clock_us() < up + 60000; ++i)
                pass();
            ASSERT_EQ(sent_at.size(), 1u) << hold_ms << " ms press at " << phase_ms << " ms";
            EXPECT_LE(sent_at[0] - up, kButtonLookHeldUs + 2100u)
                << hold_ms << " ms press at " << phase_ms << " ms";
        }
    }
    sim::board_button_set(4, false);
    ButtonDriver_setCommandHandler(nullptr);
}

// The journal hears of each input the loop acts on, of each encoder start,
// restart and refusal, once per change however many passes follow.
TEST_F(Supervision, JournalTellsInputEncoderAndRefusalsOncePerChange) {
    const std::uint32_t since = uiJournalLastSeq();
    pass(3); // no input from the start
    ASSERT_NO_FATAL_FAILURE(connect_peer());
    struct Step {
        unsigned profile;
        int bitrate;
        int input;
    } const steps[] = {
        {1, 2, 12},  // a first input: started
        {1, 2, 24},  // another: restarted
        {1, 2, 255}, // gone
        {0, 2, 11},  // interlaced under Baseline: refused
        {1, 3, 2},   // SD at 20 Mbps: refused
    };
    for (const Step& s : steps) {
        ASSERT_EQ(iSetVideoH264Profile(s.profile), 0);
        m_videoBit.store(s.bitrate);
        sim::sdi_model_set_code(s.input);
        pass(4);
    }
    Strings got;
    for (const txtest::JournalSeen& e : txtest::journal_after(since)) {
        switch (e.code) {
        case JournalCode::NoInput:
        case JournalCode::InputFormat:
        case JournalCode::EncoderStarted:
        case JournalCode::EncoderRestarted:
        case JournalCode::EncoderRefused:
            got.push_back(std::string(rJournalCodeInfo(e.code).name) + " " + std::to_string(e.v0) +
                          " " + std::to_string(e.v1) + (e.text.empty() ? "" : " " + e.text));
            break;
        default:
            break;
        }
    }
    EXPECT_EQ(got, (Strings{
                       "no_input -1 0",
                       "input_format 255 12",
                       "encoder_started 12 2",
                       "input_format 12 24",
                       "encoder_restarted 24 2",
                       "no_input 24 0",
                       "input_format 255 11",
                       "encoder_refused 11 2 baseline interlaced",
                       "input_format 11 2",
                       "encoder_refused 2 3 sd bit rate",
                   }));
    EXPECT_FALSE(txtest::alarm_on(JournalAlarm::NoInput));
    sim::sdi_model_set_code(255);
    pass(2);
    EXPECT_TRUE(txtest::alarm_on(JournalAlarm::NoInput));
}
