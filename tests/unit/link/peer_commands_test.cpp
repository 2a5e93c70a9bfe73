// What the unit does with each command of the peer: decoder rules, tally in
// both modes, return-video with its saves, reboot, reconnect, the greeting,
// serial data and configuration, and codes that are not the unit's.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <optional>

#include "base/journal.h"
#include "codec/msg_server.h"
#include "hw/led_driver.h"
#include "hw/uart_driver.h"
#include "link/peer_commands.h"
#include "link/peer_state.h"
#include "link/tcp_server.h"
#include "params/ctrl_sys_param.h"
#include "platform/clock.h"
#include "platform/param_io.h"
#include "platform/sim/sim_shell.h"
#include "support/board_fixture.h"
#include "support/camera_line.h"
#include "support/peer_wire.h"

namespace {

using Codes = std::vector<std::string>;

std::atomic<int> g_reboots{0};
void count_reboot() {
    g_reboots.fetch_add(1);
}

// Settings files as the store replaces them: every rename onto "sysconfig" or
// ".sysconfig-bak" is one save of that file. A save of the main file can be
// made to fail.
struct SaveCounter {
    static inline std::atomic<int> main{0};
    static inline std::atomic<int> backup{0};
    static inline std::atomic<bool> fail_main{false};

    static bool ends_with(const char* s, const char* tail) {
        const std::size_t n = std::strlen(s), m = std::strlen(tail);
        return n >= m && std::strcmp(s + n - m, tail) == 0 && (n == m || s[n - m - 1] == '/');
    }
    static int rename(const char* from, const char* to) {
        if (ends_with(to, "sysconfig")) {
            if (fail_main.load())
                return -1;
            main.fetch_add(1);
        } else if (ends_with(to, ".sysconfig-bak")) {
            backup.fetch_add(1);
        }
        return params::param_io_posix().rename(from, to);
    }
    static params::ParamIo table() {
        params::ParamIo io = params::param_io_posix();
        io.rename = &SaveCounter::rename;
        return io;
    }
};

class PeerCommands : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(iSysParamInit(), 0);
        ASSERT_TRUE(queue_.ok());
        LedDriver_initialize();
        sim::shell_set_reboot_hook(count_reboot);
        g_reboots.store(0);
        cVideoDecResolution.store(0);
        gVideoDecResolution.store(0);
        ClientSocket_connected.store(kPeerConnected);
        (void)queue_.take();
        console_.clear();
    }
    void TearDown() override {
        (void)iNetServerCloseConnection();
        sim::shell_set_reboot_hook(nullptr);
        params::param_io_set(nullptr);
        gVideoDecResolution.store(0);
        ClientSocket_connected.store(kPeerNone);
    }

    // Hands one end of a loopback connection to the server as its peer
    // connection; returns the peer's end.
    platform::Fd connect_peer() {
        platform::Fd unit, peer;
        EXPECT_TRUE(txtest::tcp_pair(unit, peer));
        iServerSocket.store(unit.release());
        return peer;
    }

    static void run(std::uint32_t cmd, std::uint8_t param = 0,
                    const std::vector<std::uint8_t>& data = {}) {
        vNetServerMsgExecute(txtest::peer_frame(cmd, param, data));
    }

    txtest::TempSandbox box_;
    txtest::BoardSession board_; // GPIO mapped, virtual clock
    txtest::CodecQueueTap queue_;
    txtest::ConsoleWatch console_;
};

TEST_F(PeerCommands, DecodeStartRules) {
    constexpr const char* kSame = "tcp_server.c Resolution do not change.";
    struct Case {
        const char* name;
        std::uint8_t last;     // cVideoDecResolution before
        std::uint32_t decoder; // gVideoDecResolution before
        std::uint8_t code;
        Codes codec;      // what the codec process gets
        const char* line; // console line expected, nullptr: none of the two
        bool waits;       // the 5 s restart pause
        std::uint32_t decoder_after;
    };
    const Case cases[] = {
        {"first start", 0, 0, 12, {"11:12"}, nullptr, false, 12},
        {"same format", 12, 12, 12, {}, kSame, false, 12},
        {"new format",
         12,
         12,
         24,
         {"12", "11:24"},
         " Resolution changede cVideoDecResolution=12 cMsgParam=24.",
         true,
         24},
        {"same format after the loss mark", 12, 255, 12, {}, nullptr, false, 255},
        {"new format after the loss mark",
         12,
         255,
         24,
         {"12", "11:24"},
         " Resolution changede cVideoDecResolution=12 cMsgParam=24.",
         true,
         24},
        {"loss mark before any start",
         0,
         255,
         12,
         {"12", "11:12"},
         " Resolution changede cVideoDecResolution=0 cMsgParam=12.",
         true,
         12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cVideoDecResolution.store(c.last);
        gVideoDecResolution.store(c.decoder);
        console_.clear();
        const std::uint64_t before = platform::clock_us();
        run(PEER_CMD_START_DECODE, c.code);
        const std::uint64_t took = platform::clock_us() - before;

        EXPECT_EQ(queue_.take(), c.codec);
        EXPECT_EQ(cVideoDecResolution.load(), c.codec.empty() ? c.last : c.code);
        EXPECT_EQ(gVideoDecResolution.load(), c.decoder_after);
        if (c.line != nullptr)
            EXPECT_EQ(console_.count(c.line), 1u);
        else
            EXPECT_EQ(console_.count("Resolution"), 0u) << console_.text();
        if (c.waits)
            EXPECT_GE(took, 5000000u);
        else
            EXPECT_LT(took, 1000000u);
    }
}

TEST_F(PeerCommands, TallyDrivesTheLampOnlyInRemoteMode) {
    struct Case {
        const char* name;
        unsigned mode; // 0 Remote, 1 Link status
        bool lamp_before;
        std::uint8_t value;
        bool lamp_after;
    };
    const Case cases[] = {
        {"remote, on", 0, false, 0, true},
        {"remote, any value but 1 is on", 0, false, 2, true},
        {"remote, 1 is off", 0, true, 1, false},
        {"link status leaves it off", 1, false, 0, false},
        {"link status leaves it on", 1, true, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(iSetTallyMode(c.mode), 0);
        c.lamp_before ? Tally_Set() : Tally_Clear();
        console_.clear();
        run(PEER_CMD_TALLY, c.value);
        EXPECT_EQ(Tally_Read(), c.lamp_after ? 1 : 0);
        EXPECT_EQ(iPeerTallyValue.load(), c.value);
        EXPECT_EQ(console_.count("\n\r [host] SET_TALLY:value is " + std::to_string(c.value) + "."),
                  1u);
    }
}

TEST_F(PeerCommands, ReturnVideoIsStoredThenSavedWithItsBackup) {
    const params::ParamIo io = SaveCounter::table();
    params::param_io_set(&io);
    SaveCounter::main.store(0);
    SaveCounter::backup.store(0);

    run(PEER_CMD_RETURN_VIDEO, 1);
    unsigned short flag = 0;
    ASSERT_EQ(iGetVideoReturnFlag(&flag), 0);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(SaveCounter::main.load(), 2) << "the setter's save, then the save with backup";
    EXPECT_EQ(SaveCounter::backup.load(), 1);

    // When the setter cannot save, the backup is not written either.
    SaveCounter::fail_main.store(true);
    run(PEER_CMD_RETURN_VIDEO, 0);
    SaveCounter::fail_main.store(false);
    EXPECT_EQ(SaveCounter::backup.load(), 1);
}

TEST_F(PeerCommands, RebootRunsTheShellsReboot) {
    vJournalInit(JournalResetCause::PowerOn);
    run(PEER_CMD_SYSTEM_REBOOT);
    EXPECT_EQ(g_reboots.load(), 1);
    EXPECT_EQ(console_.count("\n\r [host] System restart now!"), 1u);
    // The journal says who asked and keeps its tail for the next start.
    JournalEvent ev{};
    std::uint32_t lost = 0;
    ASSERT_EQ(uJournalRead(uiJournalLastSeq() - 1, &ev, 1, &lost), 1u);
    EXPECT_EQ(ev.code, static_cast<std::uint16_t>(JournalCode::RebootRequested));
    EXPECT_STREQ(ev.text, "peer");
    EXPECT_TRUE(txtest::file_exists(box_.path(kJournalTailFile)));
    // A reboot command that fails leaves no tail behind.
    sim::shell_set_failing("reboot");
    run(PEER_CMD_SYSTEM_REBOOT);
    sim::shell_set_failing(nullptr);
    EXPECT_FALSE(txtest::file_exists(box_.path(kJournalTailFile)));
    vJournalInit(JournalResetCause::PowerOn);
}

TEST_F(PeerCommands, ReconnectClosesTheConnectionAndDropsTheLinkState) {
    platform::Fd peer = connect_peer();
    run(PEER_CMD_RECONNECT);
    EXPECT_TRUE(txtest::wait_closed(peer.get(), 2000));
    EXPECT_EQ(iServerSocket.load(), -1);
    EXPECT_EQ(ClientSocket_connected.load(), kPeerNone);
    EXPECT_EQ(console_.count("\n\r [host] Server reconnect!"), 1u);

    // Without a connection only the line: the link state stays as it is.
    ClientSocket_connected.store(kPeerHeard);
    run(PEER_CMD_RECONNECT);
    EXPECT_EQ(ClientSocket_connected.load(), kPeerHeard);
    EXPECT_EQ(console_.count("\n\r [host] Server reconnect!"), 2u);
}

TEST_F(PeerCommands, GreetingIsPrintedAndAnswered) {
    platform::Fd peer = connect_peer();
    vNetServerMsgExecute(txtest::peer_hello());
    NetFrameBytes answer{};
    ASSERT_TRUE(txtest::recv_exact(peer.get(), answer.data(), answer.size(), 2000));

    NetFrameBytes want = txtest::peer_frame(PEER_CMD_SERVER_HELLO, 0, {}, 0); // origin 0
    std::memcpy(want.data() + 12, "NET MSG: I am Server!\n", 23);
    EXPECT_EQ(answer, want);
    EXPECT_EQ(console_.count("NET MSG: I am client!\n"), 1u);
    EXPECT_EQ(console_.count("\n\r [host] vpNetClientMsgProcess:Send MSG to client OK."), 1u);
}

TEST_F(PeerCommands, GreetingWithoutConnectionReportsTheFailedAnswer) {
    vNetServerMsgExecute(txtest::peer_hello());
    EXPECT_EQ(console_.count("\n\r [host] vpNetClientMsgProcess:Send MSG to client failed."), 1u);
}

TEST_F(PeerCommands, UnterminatedGreetingPrintsNoByteBeyondTheFrame) {
    // The frame is followed in memory by bytes a print past its end would show.
    struct {
        NetFrameBytes frame;
        char beyond[32];
    } mem;
    mem.frame = txtest::peer_frame(PEER_CMD_CLIENT_HELLO);
    std::memset(mem.frame.data() + 12, 'A', mem.frame.size() - 12); // 512 letters, no zero
    std::memset(mem.beyond, 'B', sizeof mem.beyond);
    vNetServerMsgExecute(mem.frame);
    const std::string& text = console_.text();
    const std::size_t first = text.find('A');
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(text.find_first_not_of('A', first) - first, 512u);
    EXPECT_EQ(text.find('B'), std::string::npos) << "printed past the frame";
}

TEST_F(PeerCommands, SerialDataAndConfigurationActOnTheCameraPort) {
    txtest::CameraLine camera(box_.dir());
    ASSERT_TRUE(camera.ok());
    ASSERT_GE(UartDriver_open(1), 0);

    // The bytes go out of the port; only param of them, whatever the frame holds.
    run(PEER_CMD_UART_DATA, 3, {0x81, 0x01, 0xFF, 0x55});
    EXPECT_EQ(camera.receive(4, 300), (std::vector<std::uint8_t>{0x81, 0x01, 0xFF}));

    // baud 3 (57600), 7 data bits, even parity, 2 stop bits; RS-422 off.
    run(PEER_CMD_UART_CONFIG, 1, {3, 0, 1, 0, 2, 0, 1, 0});
    const termios t = camera.settings();
    EXPECT_EQ(cfgetospeed(&t), B57600);
    EXPECT_NE(t.c_cflag & CSTOPB, 0u);
    EXPECT_EQ(txtest::read_file(box_.path("root/dev/ttyO1.line")), "57600 7E2\n");
    EXPECT_EQ(console_.count("\n\r [host] SET_UART_CONFIG:rs422Switch=1 usBaudRate=3 usDataBit=1 "
                             "usParity=2 usStopBit=1."),
              1u);
    UartDriver_close();

    // Without a port both are only refused: nothing is held up.
    run(PEER_CMD_UART_DATA, 1, {0x01});
    run(PEER_CMD_UART_CONFIG, 0, {4, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(console_.count("\n\r [host] UartDriver_setOpt:fd is -1;"), 1u);
}

TEST_F(PeerCommands, CodesThatAreNotTheUnitsDoNothing) {
    ASSERT_EQ(iSetTallyMode(0), 0);
    Tally_Clear();
    platform::Fd peer = connect_peer();
    // 1 and 4 are unused, 3 and 0xBB are meant for the peer, and the whole word
    // counts: 0x106 is not 6, 0x107 is not 7.
    for (std::uint32_t cmd : {1u, 3u, 4u, 0xBBu, 0x106u, 0x107u, 0xFFFFFFFFu})
        run(cmd, 12);
    EXPECT_EQ(queue_.take(), Codes{});
    EXPECT_EQ(Tally_Read(), 0);
    EXPECT_EQ(g_reboots.load(), 0);
    EXPECT_NE(iServerSocket.load(), -1);
    EXPECT_TRUE(txtest::quiet_for(peer.get(), 50));
    EXPECT_EQ(console_.text().find("[host]"), std::string::npos) << console_.text();
}

} // namespace
