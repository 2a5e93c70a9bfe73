#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <optional>
#include <pthread.h>
#include <string>
#include <sys/msg.h>
#include <thread>
#include <vector>

#include "codec/msg_queue.h"
#include "codec/msg_server.h"
#include "core/main_state.h"
#include "core/supervision.h"
#include "link/peer_state.h"
#include "menu/lcdmenu_manager.h"
#include "params/ctrl_sys_param.h"
#include "platform/clock.h"
#include "platform/sim/sdi_model.h"
#include "platform/sim/sim_clock.h"
#include "support/sandbox.h"

// Stands in for the peer link (not built yet): records every request to the
// peer unit, with the encoder's state and the time at that moment. Once the
// peer link provides this call, observe the peer-unit emulator instead.
struct PeerCall {
    int code;
    std::uint32_t encoder_at_call;
    std::uint64_t at_us;
};
static std::vector<PeerCall> g_peer_calls;

int iNetServerMsgStartDecodeProcess(unsigned char ucResolution) {
    g_peer_calls.push_back({ucResolution, gVideoEncResolution.load(), platform::clock_us()});
    return 0;
}

namespace {

constexpr const char* kWarning = "\n\n ####interlace isn't support baseline####\n";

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
        g_peer_calls.clear();
        sent();
        console_->take();
    }

    void TearDown() override {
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

    // Commands the codec process received since the last call, as "CODE" or
    // "CODE:BYTE4" for the start command.
    std::vector<std::string> sent() {
        std::vector<std::string> out;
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

    // Peer connected and the encoder running with code, as after a first start.
    void running_with(int code) {
        sim::sdi_model_set_code(code);
        ClientSocket_connected.store(kPeerConnected);
        pass();
        ASSERT_EQ(gVideoEncResolution.load(), static_cast<std::uint32_t>(code));
        ASSERT_EQ(m_videoFomat.load(), code);
        sent();
        g_peer_calls.clear();
        console();
    }

    using Strings = std::vector<std::string>;
    txtest::TempSandbox box_;
    std::optional<txtest::ConsoleCapture> console_;
    std::string log_;
    SupervisionState st_;
};

} // namespace

TEST_F(Supervision, FirstStartStartsTheEncoderThenTellsThePeerOnce) {
    sim::sdi_model_set_code(12);
    ClientSocket_connected.store(kPeerConnected);
    pass();
    EXPECT_EQ(m_videoFomat.load(), 12);
    EXPECT_EQ(sent(), (Strings{"16", "13:12"})); // address report, then start with 12
    ASSERT_EQ(g_peer_calls.size(), 1u);
    EXPECT_EQ(g_peer_calls[0].code, 12);
    EXPECT_EQ(g_peer_calls[0].encoder_at_call, 12u) << "encoder starts before the peer is told";
    EXPECT_EQ(count(console(), "--------------uiSdiInputRes =12 \n"), 1u);

    pass(5);
    EXPECT_EQ(sent(), Strings{});
    EXPECT_EQ(g_peer_calls.size(), 1u);
    EXPECT_EQ(count(console(), "uiSdiInputRes"), 0u);
}

TEST_F(Supervision, NewFormatStopsTellsThePeerWaitsFiveSecondsAndStarts) {
    running_with(10);
    sim::sdi_model_set_code(24);
    const auto real0 = std::chrono::steady_clock::now();
    const std::uint64_t t0 = platform::clock_us();
    pass();
    const std::uint64_t t1 = platform::clock_us();
    EXPECT_EQ(m_videoFomat.load(), 24);
    EXPECT_EQ(sent(), (Strings{"14", "13:24"}));
    ASSERT_EQ(g_peer_calls.size(), 1u);
    EXPECT_EQ(g_peer_calls[0].code, 24);
    EXPECT_EQ(g_peer_calls[0].encoder_at_call, 0u) << "peer told right after the stop";
    EXPECT_GE(t1 - g_peer_calls[0].at_us, 5000000u) << "start comes 5 s after the peer is told";
    EXPECT_LT(g_peer_calls[0].at_us - t0, 1000000u);
    EXPECT_EQ(gVideoEncResolution.load(), 24u);
    EXPECT_LT(std::chrono::steady_clock::now() - real0, std::chrono::seconds(2))
        << "the wait runs on the virtual clock";
    const std::string text = console();
    const std::size_t before = text.find("tv_sec");
    ASSERT_NE(before, std::string::npos) << text;
    EXPECT_NE(text.find("tv_sec", before + 1), std::string::npos) << "trace after the start";

    pass(3);
    EXPECT_EQ(sent(), Strings{});
    EXPECT_EQ(g_peer_calls.size(), 1u);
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
        EXPECT_EQ(sent(), Strings{});
        EXPECT_TRUE(g_peer_calls.empty());
        EXPECT_EQ(gVideoEncResolution.load(), 10u);
    }
    // The input really is 1080p/25 now: the next pass takes it.
    sim::sdi_model_set_code(24);
    pass();
    EXPECT_EQ(m_videoFomat.load(), 24);
    EXPECT_EQ(sent(), (Strings{"14", "13:24"}));
}

TEST_F(Supervision, BaselineRefusesInterlacedInputsAndWarnsOncePerFormat) {
    ASSERT_EQ(iSetVideoH264Profile(0), 0);
    ClientSocket_connected.store(kPeerConnected);
    sim::sdi_model_set_code(12);
    pass();
    EXPECT_EQ(m_videoFomat.load(), kVideoFomatProfileError);
    EXPECT_EQ(count(console(), kWarning), 1u);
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
    EXPECT_EQ(sent(), Strings{"13:24"});

    sim::sdi_model_set_code(11);
    pass(3);
    EXPECT_EQ(m_videoFomat.load(), kVideoFomatProfileError);
    EXPECT_EQ(count(console(), kWarning), 1u);
    EXPECT_EQ(sent(), Strings{}) << "the running encoder is left alone";
    EXPECT_TRUE(g_peer_calls.size() == 1u && g_peer_calls[0].code == 24);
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
    for (const Case& c : cases) {
        st_ = SupervisionState{};
        m_videoFomat.store(255);
        gVideoEncResolution.store(0);
        ASSERT_EQ(iSetVideoH264Profile(c.profile), 0);
        m_videoBit.store(c.bitrate);
        ClientSocket_connected.store(kPeerConnected);
        sim::sdi_model_set_code(c.input);
        pass(2);
        EXPECT_EQ(m_videoFomat.load(), c.shown) << "input " << c.input << " rate " << c.bitrate;
        EXPECT_EQ(gVideoEncResolution.load(), c.starts ? static_cast<std::uint32_t>(c.input) : 0u)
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
    ClientSocket_connected.store(kPeerNone);
    pass();
    ClientSocket_connected.store(kPeerConnected);
    pass();
    EXPECT_EQ(sent(), Strings{"16"}) << "encoder still running with the same input";
    EXPECT_TRUE(g_peer_calls.empty());

    ClientSocket_connected.store(kPeerNone);
    gVideoEncResolution.store(0); // what the heartbeat does on losing the peer
    pass();
    EXPECT_EQ(sent(), Strings{}) << "nothing starts without a peer";
    ClientSocket_connected.store(kPeerConnected);
    pass();
    EXPECT_EQ(sent(), (Strings{"16", "13:12"}));
    ASSERT_EQ(g_peer_calls.size(), 1u);
    EXPECT_EQ(g_peer_calls[0].code, 12);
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
    EXPECT_EQ(sent(), Strings{});
    sim::sdi_model_set_code(255);
    pass();
    sim::sdi_model_set_code(24); // back with another one
    pass();
    EXPECT_EQ(sent(), (Strings{"14", "13:24"}));
    EXPECT_TRUE(g_peer_calls.size() == 1u && g_peer_calls[0].code == 24);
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
