// The peer-unit emulator against the unit's own peer server and heartbeat, on
// loopback: greeting, frames both ways, its control socket, the heartbeat going
// silent and coming back, reconnects, and a clean end on SIGTERM.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/main_state.h"
#include "base/osa_thr.h"
#include "codec/msg_server.h"
#include "core/supervision.h"
#include "hw/uart_driver.h"
#include "link/heartbeat.h"
#include "link/peer_commands.h"
#include "link/peer_msg.h"
#include "link/peer_state.h"
#include "link/tcp_server.h"
#include "params/ctrl_sys_param.h"
#include "support/camera_line.h"
#include "support/peer_wire.h"
#include "support/txsim_harness.h"

namespace {

using json = nlohmann::json;
using txtest::eventually;
using txtest::kLoopback;

constexpr const char* kPeerEmu = TX_BINARY_DIR "/sim/peer_emu/peer_emu";
constexpr int kWaitMs = 5000;

class PeerEmu : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::access(kPeerEmu, X_OK), 0) << kPeerEmu << " is not built";
        ASSERT_EQ(iSysParamInit(), 0);
        ASSERT_TRUE(queue_.ok());
        txtest::reset_peer_link_state();
        // These are the format and bitrate that the heartbeat answer test later expects to see
        // logged by the emulator.
        m_videoFomat.store(12);
        m_videoBit.store(2);
        // Both servers listen on loopback for this test. TearDown passes nullptr to return them to
        // their default address.
        vTcpServerSetListenAddr(kLoopback, NET_SERVER_PORT);
        vHeartbeatSetListenAddr(kLoopback, HEARTBEAT_PORT);
        vHeartbeatSetWaitMs(100); // the peer is lost after about half a second
        // Frames the emulator sends over TCP are dispatched to vNetServerMsgExecute, which
        // produces the host console lines the tests wait for.
        vTcpServerSetFrameHandler(vNetServerMsgExecute);
        ASSERT_EQ(iTcpServerTskCreate(kLoopback, 16), 0);
        // The heartbeat thread runs until iHeartbeatTskStop in TearDown.
        ASSERT_EQ(OSA_thrCreate(&heartbeat_, vpHeartbeatProcess, 0, 10240, nullptr), 0);
        // The emulator starts last, so both unit servers are already listening when it connects.
        start_emulator();
    }

    void TearDown() override {
        // The emulator stops first, so the unit's servers see its connection close before they are
        // torn down.
        stop_emulator();
        iHeartbeatTskStop(&heartbeat_);
        iTcpServerTskStop();
        // Defaults are restored so later tests get the normal heartbeat wait and listen addresses.
        vHeartbeatSetWaitMs(HEARTBEAT_WAIT_MS);
        vTcpServerSetListenAddr(nullptr, NET_SERVER_PORT);
        vHeartbeatSetListenAddr(nullptr, HEARTBEAT_PORT);
        ClientSocket_connected.store(kPeerNone);
    }

    void start_emulator() {
        pid_ = ::fork();
        ASSERT_GE(pid_, 0);
        // In the child, execl replaces the process with the emulator, pointed at loopback, the
        // sandbox dir and a 50 ms period. _exit(127) runs only if execl fails, and it skips the
        // parent's exit handlers.
        if (pid_ == 0) {
            const std::string dir = box_.dir();
            ::execl(kPeerEmu, kPeerEmu, "--unit", kLoopback, "--bind", kLoopback, "--dir",
                    dir.c_str(), "--period-ms", "50", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // A peer.sock file means the emulator's control socket is up, so ask() can be used.
        ASSERT_TRUE(eventually([&] { return txtest::file_exists(box_.path("peer.sock")); }));
    }

    // SIGTERM, then SIGKILL if it does not end within two seconds. Its status.
    int stop_emulator() {
        // pid_ is cleared after stopping, which marks that no emulator is running.
        const int status = txtest::stop_process(pid_);
        pid_ = -1;
        return status;
    }

    json ask(const std::string& line) {
        // Answers that are not JSON parse to a discarded value rather than throwing.
        return json::parse(txtest::sock_request(box_.path("peer.sock"), line), nullptr, false);
    }

    // Matches any substring of peer.log, not only whole lines.
    bool logged(const std::string& what, int ms = kWaitMs) {
        return eventually(
            [&] {
                return txtest::read_file(box_.path("peer.log")).find(what) != std::string::npos;
            },
            ms);
    }

    // The greeting's newline appears in the log as a backslash and n.
    bool greeted() { return logged("rx 187 ServerHello origin=0 text=NET MSG: I am Server!\\n"); }

    txtest::TempSandbox box_;
    txtest::CodecQueueTap queue_;
    txtest::ConsoleWatch console_;
    pthread_t heartbeat_{};
    pid_t pid_ = -1;
};

TEST_F(PeerEmu, GreetsAndLogsWhatTheUnitSends) {
    ASSERT_TRUE(greeted());
    EXPECT_TRUE(console_.wait_for("accept a new client, ip:127.0.0.1"));
    EXPECT_EQ(ClientSocket_connected.load(), kPeerConnected);

    ASSERT_EQ(iNetServerMsgStartDecodeProcess(12), 0);
    EXPECT_TRUE(logged("rx 6 StartDecode format=12"));
    const std::uint8_t bytes[] = {0x81, 0x01, 0xff};
    // Three raw bytes go to the peer as UartData, and the log shows them as hex.
    ASSERT_EQ(iNetServerMsgSetUartData(bytes, 3), 0);
    EXPECT_TRUE(logged("rx 8 UartData count=3 bytes=8101ff"));

    const json st = ask("state");
    EXPECT_EQ(st["decode"]["format"], 12);
    EXPECT_EQ(st["tcp"]["connected"], true);
    EXPECT_EQ(st["tcp"]["greeted"], true);
    EXPECT_EQ(st["serial"]["last"], "8101ff");
}

TEST_F(PeerEmu, ControlCommandsReachTheUnit) {
    ASSERT_TRUE(greeted());
    // Tally mode 1 is set before the emulator's tally request is sent below.
    ASSERT_EQ(iSetTallyMode(1), 0); // "Link status": only the line

    EXPECT_EQ(ask("tally 2")["ok"], true);
    EXPECT_TRUE(console_.wait_for("\n\r [host] SET_TALLY:value is 2."));
    txtest::CameraLine camera(box_.dir());
    ASSERT_TRUE(camera.ok());
    // The unit's UART is opened on the camera line, so serial bytes from the peer reach
    // camera.receive().
    ASSERT_GE(UartDriver_open(1), 0);
    // One word may hold several bytes: 7e and 00ff become three bytes in order.
    EXPECT_EQ(ask("serial 7e 00ff")["ok"], true);
    EXPECT_EQ(camera.receive(3), (std::vector<std::uint8_t>{0x7e, 0x00, 0xff}));
    EXPECT_EQ(ask("serial-config 1 4 1 2 1")["ok"], true);
    EXPECT_TRUE(console_.wait_for("\n\r [host] SET_UART_CONFIG:rs422Switch=1 usBaudRate=4 "
                                  "usDataBit=1 usParity=2 usStopBit=1."));
    EXPECT_EQ(ask("return-video 1")["ok"], true);
    unsigned short flag = 0;
    EXPECT_TRUE(eventually([&] { return iGetVideoReturnFlag(&flag) == 0 && flag == 1; }));

    // Each line is refused: missing or too few arguments, 256 as a tally value, a lone hex digit,
    // non-hex text, an unknown heartbeat mode, and words with no known action.
    for (const char* bad : {"tally", "tally 256", "serial", "serial 1", "serial zz",
                            "serial-config 1 2 3", "heartbeat maybe", "tcp", "launch"})
        EXPECT_EQ(ask(bad)["ok"], false) << bad;
    UartDriver_close();
}

// Long requests whose bytes are each their own word, and a request whose bytes
// are no text: every byte reaches the unit, and the emulator keeps serving.
TEST_F(PeerEmu, LongAndOddRequestsAreServedWhole) {
    ASSERT_TRUE(greeted());
    txtest::CameraLine camera(box_.dir());
    ASSERT_TRUE(camera.ok());
    ASSERT_GE(UartDriver_open(1), 0);
    std::string line = "serial";
    std::vector<std::uint8_t> want;
    // Builds 250 words " 00" to " f9". b holds the space, two digits and the terminator.
    for (int i = 0; i < 250; ++i) {
        char b[4];
        std::snprintf(b, sizeof b, " %02x", i);
        line += b;
        want.push_back(static_cast<std::uint8_t>(i));
    }
    EXPECT_EQ(ask(line)["ok"], true);
    EXPECT_EQ(camera.receive(250), want);
    UartDriver_close();

    // An address with a zero byte and a byte that is no UTF-8 after it.
    const json bad = ask(std::string("silent open 127.0.0.1\0\xff", 23));
    ASSERT_TRUE(bad.is_object());
    EXPECT_EQ(bad["error"], "bad address");
    EXPECT_TRUE(ask("state").is_object());

    // The longest raw request, every byte its own word (over 3 KiB of text).
    std::string raw = "raw";
    for (int i = 0; i < 1024; ++i)
        raw += " ee";
    const json answer = ask(raw);
    ASSERT_TRUE(answer.is_object());
    EXPECT_EQ(answer["ok"], true);
    // 1024 bytes of 0xee are logged as 2048 hex digits.
    EXPECT_TRUE(logged("tx raw bytes=" + std::string(2048, 'e')));
}

TEST_F(PeerEmu, HeartbeatAnswersAreLoggedAndSilenceLosesThePeer) {
    ASSERT_TRUE(greeted());
    EXPECT_TRUE(logged("hb answer format=12 bitrate=2"));
    gVideoEncResolution.store(12);

    // With a 100 ms wait from SetUp, the unit gives up on the silent peer after about half a
    // second.
    EXPECT_EQ(ask("heartbeat off")["ok"], true);
    EXPECT_TRUE(console_.wait_for("network connect timeout", kWaitMs));
    EXPECT_TRUE(logged("tcp closed by unit"));
    EXPECT_TRUE(eventually([] { return ClientSocket_connected.load() == kPeerNone; }));
    // Losing the peer leaves exactly one message on the codec queue tap.
    EXPECT_EQ(queue_.take(), std::vector<std::string>{"14"});
    // A silent link does not reconnect on its own.
    EXPECT_FALSE(eventually([&] { return ask("state")["tcp"]["connected"] == true; }, 700));

    EXPECT_EQ(ask("heartbeat on")["ok"], true);
    EXPECT_TRUE(eventually([] { return ClientSocket_connected.load() == kPeerConnected; }));
    EXPECT_TRUE(eventually([&] { return ask("state")["tcp"]["greeted"] == true; }));
    // The second connect follows the heartbeat resuming.
    EXPECT_EQ(ask("state")["tcp"]["connects"], 2);
}

TEST_F(PeerEmu, ReconnectAndTcpDropAndConnect) {
    ASSERT_TRUE(greeted());
    EXPECT_EQ(ask("reconnect")["ok"], true);
    EXPECT_TRUE(console_.wait_for("\n\r [host] Server reconnect!"));
    EXPECT_TRUE(eventually([&] { return ask("state")["tcp"]["connects"] == 2; }));

    EXPECT_EQ(ask("tcp drop")["ok"], true);
    EXPECT_TRUE(console_.wait_for("\n\r [host] Server Get a 0 Length message."));
    // After the drop there is no TCP connection, so a reboot request cannot be sent and is
    // refused.
    EXPECT_EQ(ask("reboot")["ok"], false) << "no connection to send on";
    EXPECT_EQ(ask("state")["tcp"]["wanted"], false);

    EXPECT_EQ(ask("tcp connect")["ok"], true);
    // An explicit connect brings the count to three: the start, the reconnect and this one.
    EXPECT_TRUE(eventually([&] { return ask("state")["tcp"]["connects"] == 3; }));
}

TEST_F(PeerEmu, EndsCleanlyOnSigterm) {
    ASSERT_TRUE(greeted());
    const int status = stop_emulator();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    // Exit status 0 shows the SIGTERM was handled, rather than the process being killed.
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(txtest::file_exists(box_.path("peer.sock")));
    // Only 100 ms are allowed, since the emulator has already ended and its log is complete.
    EXPECT_TRUE(logged("exit", 100));
    EXPECT_TRUE(console_.wait_for("Server Get a 0 Length message."));
}

} // namespace
