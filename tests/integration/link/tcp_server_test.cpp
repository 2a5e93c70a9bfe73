// The peer server with its real threads on loopback: accepting, greeting,
// frames however they are cut, a stream out of step, command 5, the peer
// closing and connecting again, the restart the heartbeat makes, one
// connection at a time (a new one replacing or refused), keepalive, the link
// lock, and exactly one receiver throughout.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "codec/msg_server.h"
#include "link/peer_commands.h"
#include "link/peer_state.h"
#include "link/tcp_server.h"
#include "params/ctrl_sys_param.h"
#include "support/journal_probe.h"
#include "support/peer_wire.h"

namespace {

using txtest::kLoopback;
// On loopback a second source address stands for another host on the network.
constexpr char kOtherHost[] = "127.0.0.2";

constexpr int kAnswerMs = 3000; // an answer the server owes
constexpr int kQuietMs = 1500;  // longer than the server's one-second polls

class PeerServer : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(iSysParamInit(), 0);
        ASSERT_TRUE(queue_.ok());
        ClientSocket_connected.store(kPeerNone);
        cVideoDecResolution.store(0);
        gVideoDecResolution.store(0);
        vTcpServerSetListenAddr(kLoopback, NET_SERVER_PORT);
        vTcpServerSetFrameHandler(vNetServerMsgExecute);
        ASSERT_EQ(iTcpServerTskCreate("192.168.98.112", 16), 0);
        ASSERT_TRUE(txtest::eventually([] { return iTcpServerListenPort() == NET_SERVER_PORT; }));
    }
    void TearDown() override {
        iTcpServerTskStop();
        vTcpServerSetListenAddr(nullptr, NET_SERVER_PORT);
        ClientSocket_connected.store(kPeerNone);
        gVideoDecResolution.store(0);
        gHeartbeatPeerAddr.store(0);
    }

    static platform::Fd connect(const char* from = nullptr) {
        return txtest::tcp_connect(kLoopback, NET_SERVER_PORT, 2000, from);
    }

    static bool send_frame(int fd, const NetFrameBytes& f,
                           const std::vector<std::size_t>& cuts = {}) {
        return txtest::send_in_pieces(fd, f.data(), f.size(), cuts);
    }

    // The server's answer to a greeting, within ms.
    static bool answered(int fd, int ms = kAnswerMs) {
        NetFrameBytes f{};
        return txtest::recv_exact(fd, f.data(), f.size(), ms) && f[4] == PEER_CMD_SERVER_HELLO &&
               std::memcmp(f.data() + 12, PEER_SERVER_HELLO_TEXT, 23) == 0;
    }

    // Connects and greets; the connection is served once the greeting is answered.
    platform::Fd served_peer(const char* from = nullptr) {
        platform::Fd fd = connect(from);
        EXPECT_TRUE(fd.valid());
        EXPECT_TRUE(send_frame(fd.get(), txtest::peer_hello()));
        EXPECT_TRUE(answered(fd.get()));
        return fd;
    }

    // Greets on fd and returns what the unit sent after its answer, as
    // "CMD:PARAM", until it has been quiet for a while.
    static std::vector<std::string> told_after_greeting(int fd) {
        std::vector<std::string> out;
        if (!send_frame(fd, txtest::peer_hello()) || !answered(fd)) {
            ADD_FAILURE() << "greeting not answered";
            return out;
        }
        for (int i = 0; i < 10 && !txtest::quiet_for(fd, 300); ++i) {
            NetFrameBytes f{};
            if (!txtest::recv_exact(fd, f.data(), f.size(), kAnswerMs))
                break;
            out.push_back(std::to_string(uiNetFrameCmd(f)) + ":" +
                          std::to_string(ucNetFrameParam(f)));
        }
        return out;
    }

    txtest::TempSandbox box_;
    txtest::CodecQueueTap queue_;
    txtest::ConsoleWatch console_;
};

// The heartbeat answers this address (network byte order), or none.
void heartbeat_from(const char* ip) {
    in_addr a{};
    if (ip != nullptr) {
        ASSERT_EQ(::inet_pton(AF_INET, ip, &a), 1);
    }
    gHeartbeatPeerAddr.store(a.s_addr);
}

TEST_F(PeerServer, AcceptedPeerIsReportedAndItsSplitGreetingAnswered) {
    disconnect_counter.store(3);
    platform::Fd peer = connect();
    ASSERT_TRUE(peer.valid());
    ASSERT_TRUE(send_frame(peer.get(), txtest::peer_hello(), {1, 12, 13, 300}));
    EXPECT_TRUE(answered(peer.get()));

    EXPECT_EQ(ClientSocket_connected.load(), kPeerConnected);
    EXPECT_EQ(disconnect_counter.load(), 0);
    char remote[REMOTE_IP_TEXT_SIZE];
    vGetRemoteIpaddress(remote);
    EXPECT_STREQ(remote, "127.0.0.1");
    EXPECT_TRUE(console_.wait_for(
        "\n\r [host] ***************accept a new client, ip:127.0.0.1**********************\n"));
    EXPECT_EQ(console_.count("NET MSG: I am client!\n"), 1u) << "one greeting, printed once";
    char local[NET_LOCAL_IP_SIZE];
    vTcpServerGetLocalIpaddress(local);
    EXPECT_STREQ(local, "192.168.98.112");
}

TEST_F(PeerServer, TwoFramesInOneSegmentAreBothCarriedOut) {
    platform::Fd peer = served_peer();
    const NetFrameBytes a = txtest::peer_frame(PEER_CMD_START_DECODE, 12);
    const NetFrameBytes b = txtest::peer_frame(PEER_CMD_RETURN_VIDEO, 1);
    std::vector<std::uint8_t> both(a.begin(), a.end());
    both.insert(both.end(), b.begin(), b.end());
    ASSERT_TRUE(txtest::send_all(peer.get(), both.data(), both.size()));

    unsigned short flag = 0;
    EXPECT_TRUE(txtest::eventually([&] { return iGetVideoReturnFlag(&flag) == 0 && flag == 1; }));
    EXPECT_EQ(queue_.take(), std::vector<std::string>{"11:12"});
}

TEST_F(PeerServer, StreamOutOfStepClosesTheConnectionAndTheNextOneStartsAligned) {
    const NetFrameBytes decode = txtest::peer_frame(PEER_CMD_START_DECODE, 12);
    NetFrameBytes bad_word = decode;
    bad_word[2] = 0x01; // AA 55 01 00: the whole word counts
    const std::vector<std::uint8_t> stray = {0x0D, 0x0A, 0x00};

    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes; // sent after the greeting
    };
    std::vector<Case> cases;
    {
        Case c{"stray bytes before a frame", stray};
        c.bytes.insert(c.bytes.end(), decode.begin(), decode.end());
        cases.push_back(c);
    }
    cases.push_back({"header word not 0x55AA", {bad_word.begin(), bad_word.end()}});
    {
        // A short write: 500 bytes of one frame, then a whole one. The first
        // read takes the start of the second; the one after is out of step.
        Case c{"short frame, then a whole one", {decode.begin(), decode.begin() + 500}};
        c.bytes.insert(c.bytes.end(), decode.begin(), decode.end());
        c.bytes.insert(c.bytes.end(), decode.begin(), decode.end());
        cases.push_back(c);
    }

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        console_.clear();
        platform::Fd peer = served_peer();
        ASSERT_TRUE(txtest::send_all(peer.get(), c.bytes.data(), c.bytes.size()));
        EXPECT_TRUE(txtest::wait_closed(peer.get(), kAnswerMs));
        EXPECT_TRUE(console_.wait_for("is wrong, connection closed."));
        // (The short write's first frame was whole as far as the unit could
        // tell, and was carried out.)
        (void)queue_.take();
        cVideoDecResolution.store(0);
        gVideoDecResolution.store(0);

        // The next connection is read from its first byte on.
        platform::Fd again = served_peer();
        ASSERT_TRUE(send_frame(again.get(), txtest::peer_frame(PEER_CMD_START_DECODE, 24)));
        EXPECT_TRUE(txtest::eventually([] { return gVideoDecResolution.load() == 24; }));
        // The start message follows the decode state: on a slow CPU it can
        // come a moment after it.
        std::vector<std::string> sent;
        EXPECT_TRUE(txtest::eventually([&] {
            for (const std::string& m : queue_.take())
                sent.push_back(m);
            return !sent.empty();
        }));
        EXPECT_EQ(sent, std::vector<std::string>{"11:24"});
        EXPECT_EQ(ClientSocket_connected.load(), kPeerConnected);
        cVideoDecResolution.store(0);
        gVideoDecResolution.store(0);
    }
}

TEST_F(PeerServer, ReconnectCommandClosesAndTheSameTaskServesTheNextConnection) {
    platform::Fd peer = served_peer();
    ASSERT_TRUE(send_frame(peer.get(), txtest::peer_frame(PEER_CMD_RECONNECT)));
    EXPECT_TRUE(txtest::wait_closed(peer.get(), kAnswerMs));
    EXPECT_TRUE(console_.wait_for("\n\r [host] Recev Server Socket failed."));
    EXPECT_EQ(console_.count("\n\r [host] Server reconnect!"), 1u);
    EXPECT_EQ(ClientSocket_connected.load(), kPeerNone);
    EXPECT_TRUE(console_.wait_for("\n\r [host] restart Accept Server Socket"));

    platform::Fd again = served_peer();
    EXPECT_EQ(ClientSocket_connected.load(), kPeerConnected);
    EXPECT_TRUE(bTcpServerMsgTaskRunning());
    EXPECT_EQ(console_.count("vpNetServerMsgProcess EXIT."), 0u);
}

TEST_F(PeerServer, PeerClosingAndConnectingAgainIsServedEachTime) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        console_.clear();
        { platform::Fd peer = served_peer(); }
        EXPECT_TRUE(console_.wait_for("\n\r [host] Server Get a 0 Length message."));
    }
    // Served at once, without a restart of the task.
    platform::Fd peer = served_peer();
    EXPECT_TRUE(bTcpServerMsgTaskRunning());
    EXPECT_EQ(ClientSocket_connected.load(), kPeerConnected);
    EXPECT_EQ(console_.count("vpNetServerMsgProcess EXIT."), 0u);

    // The restart without an address finds the task running: the local address
    // and the single accept thread stay, and the connection is still served.
    console_.clear();
    ASSERT_EQ(iTcpServerTskCreate(nullptr, 0), 0);
    EXPECT_EQ(console_.count("\n\r [host] Invalid param, cpIpaddress = 0, iIplen = 0\n"), 1u);
    char local[NET_LOCAL_IP_SIZE];
    vTcpServerGetLocalIpaddress(local);
    EXPECT_STREQ(local, "192.168.98.112");
    EXPECT_EQ(console_.count("Create Server Socket OK."), 0u) << "no second accept thread";
    ASSERT_TRUE(send_frame(peer.get(), txtest::peer_hello()));
    EXPECT_TRUE(answered(peer.get()));
}

TEST_F(PeerServer, RestartWhileServingKeepsExactlyOneReceiver) {
    platform::Fd peer = served_peer();
    ASSERT_EQ(iTcpServerTskExit(), 0);
    ASSERT_EQ(iTcpServerTskCreate(nullptr, 0), 0);
    EXPECT_TRUE(txtest::wait_closed(peer.get(), kAnswerMs));
    EXPECT_TRUE(console_.wait_for("\n\r [host] NET: Server message process task still running."));

    // Every greeting, each cut in pieces, is read whole by one receiver and
    // answered once.
    platform::Fd again = connect();
    constexpr int kGreetings = 10;
    for (int i = 0; i < kGreetings; ++i)
        ASSERT_TRUE(send_frame(again.get(), txtest::peer_hello(), {100, 400}));
    for (int i = 0; i < kGreetings; ++i)
        EXPECT_TRUE(answered(again.get())) << "greeting " << i;
    EXPECT_TRUE(txtest::quiet_for(again.get(), 300));
    EXPECT_EQ(console_.count("NET MSG: I am client!\n"), 1u + kGreetings);
}

TEST_F(PeerServer, NewConnectionReplacesTheOpenOneOrIsRefused) {
    struct Case {
        const char* name;
        const char* beating; // the address whose heartbeat the unit answers
        const char* first_from;
        bool first_greets;
        const char* second_from;
        bool replaces;
    };
    const Case cases[] = {
        // The peer again, the old connection dead or half-open behind it.
        {"same address", nullptr, nullptr, true, nullptr, true},
        // Another host that connected and says nothing holds the port no longer.
        {"other host after a silent one", nullptr, kOtherHost, false, nullptr, true},
        // A served peer is not taken over by another host.
        {"other host while the peer is served", nullptr, nullptr, true, kOtherHost, false},
        {"other host while the heartbeat's peer is served", kLoopback, nullptr, true, kOtherHost,
         false},
        // Another host that got in first and greeted gives way to the address
        // whose heartbeat the unit answers.
        {"the heartbeat's peer after a host that greeted", kLoopback, kOtherHost, true, nullptr,
         true},
        // ... and cannot push that peer out before its greeting.
        {"other host while the heartbeat's peer is silent", kLoopback, nullptr, false, kOtherHost,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(heartbeat_from(c.beating));
        console_.clear();
        platform::Fd first = c.first_greets ? served_peer(c.first_from) : connect(c.first_from);
        ASSERT_TRUE(first.valid());
        ASSERT_TRUE(console_.wait_for("accept a new client"));
        console_.clear();

        platform::Fd second = connect(c.second_from);
        ASSERT_TRUE(second.valid());
        if (c.replaces) {
            EXPECT_TRUE(txtest::wait_closed(first.get(), kAnswerMs));
            EXPECT_TRUE(console_.wait_for("new client replaces the connection of"));
            // One receiver moved to the new connection: every greeting, cut in
            // pieces, is read whole and answered once.
            for (int i = 0; i < 3; ++i)
                ASSERT_TRUE(send_frame(second.get(), txtest::peer_hello(), {100, 400}));
            for (int i = 0; i < 3; ++i)
                EXPECT_TRUE(answered(second.get())) << "greeting " << i;
            EXPECT_TRUE(txtest::quiet_for(second.get(), 300));
            EXPECT_EQ(ClientSocket_connected.load(), kPeerConnected);
            char remote[REMOTE_IP_TEXT_SIZE];
            vGetRemoteIpaddress(remote);
            EXPECT_STREQ(remote, c.second_from != nullptr ? c.second_from : kLoopback);
        } else {
            EXPECT_TRUE(txtest::wait_closed(second.get(), kAnswerMs));
            EXPECT_TRUE(console_.wait_for("refused client 127.0.0.2"));
            ASSERT_TRUE(send_frame(first.get(), txtest::peer_hello()));
            EXPECT_TRUE(answered(first.get()));
            char remote[REMOTE_IP_TEXT_SIZE];
            vGetRemoteIpaddress(remote);
            EXPECT_STREQ(remote, kLoopback);
        }
        (void)queue_.take();
        second.reset();
        first.reset();
        ASSERT_TRUE(txtest::eventually([] { return iServerSocket.load() < 0; }));
    }
}

TEST_F(PeerServer, CodecProcessLearnsTheAddressOfAConnectionThatReplacesAnotherHost) {
    platform::Fd squatter = connect(kOtherHost);
    ASSERT_TRUE(console_.wait_for("accept a new client, ip:127.0.0.2"));
    (void)queue_.take();

    // The state stays "connected" across the replacement: the report cannot
    // wait for the state to change.
    platform::Fd peer = served_peer();
    char remote[REMOTE_IP_TEXT_SIZE];
    vGetRemoteIpaddress(remote);
    EXPECT_STREQ(remote, kLoopback);
    std::vector<std::string> sent;
    EXPECT_TRUE(txtest::eventually([&] {
        for (const std::string& c : queue_.take())
            sent.push_back(c);
        return !sent.empty();
    }));
    EXPECT_EQ(sent, std::vector<std::string>{"16"});

    // The same peer connecting again changes nothing the codec process knows.
    platform::Fd again = served_peer();
    EXPECT_TRUE(console_.wait_for("new client replaces the connection of 127.0.0.1"));
    EXPECT_TRUE(txtest::quiet_for(again.get(), 300));
    EXPECT_EQ(queue_.take(), std::vector<std::string>{});
}

TEST_F(PeerServer, DeadPeerIsFoundByKeepaliveWithinFifteenSeconds) {
    platform::Fd peer = served_peer();
    const int fd = iServerSocket.load();
    ASSERT_GE(fd, 0);
    auto opt = [fd](int level, int name) {
        int v = -1;
        socklen_t len = sizeof v;
        EXPECT_EQ(::getsockopt(fd, level, name, &v, &len), 0);
        return v;
    };
    EXPECT_EQ(opt(SOL_SOCKET, SO_KEEPALIVE), 1);
    const int idle = opt(IPPROTO_TCP, TCP_KEEPIDLE);
    const int interval = opt(IPPROTO_TCP, TCP_KEEPINTVL);
    const int probes = opt(IPPROTO_TCP, TCP_KEEPCNT);
    EXPECT_GT(idle, 0);
    EXPECT_GT(interval, 0);
    EXPECT_GT(probes, 0);
    EXPECT_LE(idle + interval * probes, 15) << "seconds until a silent dead peer is dropped";
    // Data the dead peer never acknowledges does not hold the connection longer.
    const int user_timeout = opt(IPPROTO_TCP, TCP_USER_TIMEOUT);
    EXPECT_GT(user_timeout, 0);
    EXPECT_LE(user_timeout, 15000);
}

TEST_F(PeerServer, AcceptWaitsForTheLossSequenceToEnd) {
    platform::Fd old = served_peer();
    console_.clear();
    platform::Fd peer;
    {
        // The heartbeat's loss sequence, with a connection arriving between
        // its server restart and its "state -1".
        std::lock_guard<std::mutex> link(peer_link_lock());
        ASSERT_EQ(iTcpServerTskExit(), 0);
        ASSERT_EQ(iTcpServerTskCreate(nullptr, 0), 0);
        peer = connect();
        ASSERT_TRUE(peer.valid());
        (void)console_.wait_for("accept a new client", 1500);
        ClientSocket_connected.store(kPeerNone);
    }
    EXPECT_TRUE(console_.wait_for("accept a new client"));
    EXPECT_TRUE(txtest::eventually([] { return ClientSocket_connected.load() == kPeerConnected; }))
        << "the link is up: the state must say so";
    EXPECT_GE(iServerSocket.load(), 0);
}

} // namespace

TEST_F(PeerServer, AConnectionThatGreetsIsToldTheLastDecodeFormatOnce) {
    using Told = std::vector<std::string>;
    // No connection: the tell goes nowhere, but the format is kept.
    EXPECT_EQ(iNetServerTellDecode(24), -1);
    EXPECT_TRUE(console_.wait_for("Please Connect first."));

    struct Step {
        const char* what;
        int tell_first; // format told on the new connection before its greeting, 0: none
        bool forget;    // the encoder stopped for good before the greeting
        Told told;      // after the greeting's answer
    };
    const Step steps[] = {
        {"told while there was no connection", 0, false, {"6:24"}},
        // The one told on this connection before its greeting is not told again.
        {"told on this connection already", 10, false, {}},
        // That newer format is what the next connection learns.
        {"a connection after a newer tell", 0, false, {"6:10"}},
        {"format forgotten", 0, true, {}},
    };
    for (const Step& st : steps) {
        SCOPED_TRACE(st.what);
        platform::Fd peer = connect();
        ASSERT_TRUE(peer.valid());
        ASSERT_TRUE(txtest::eventually([&] { return iServerSocket.load() >= 0; }));
        if (st.tell_first != 0) {
            EXPECT_EQ(iNetServerTellDecode(static_cast<unsigned char>(st.tell_first)), 0);
            NetFrameBytes f{};
            ASSERT_TRUE(txtest::recv_exact(peer.get(), f.data(), f.size(), kAnswerMs));
            EXPECT_EQ(uiNetFrameCmd(f), PEER_CMD_START_DECODE);
        }
        if (st.forget)
            vNetServerForgetDecode();
        EXPECT_EQ(told_after_greeting(peer.get()), st.told);
        EXPECT_EQ(told_after_greeting(peer.get()), Told{}) << "a second greeting: nothing more";
        peer.reset();
        ASSERT_TRUE(txtest::eventually([] { return iServerSocket.load() < 0; }));
    }
}

// The journal hears of each connection once and of its end once, with why it
// ended; the peer-lost alarm is up from the loss to the next connection.
TEST_F(PeerServer, JournalTellsEachConnectionAndWhyItEnded) {
    struct Case {
        const char* why;
        std::function<void(platform::Fd&)> end;
        int connected; // connections told, the first included
        bool alarm;    // peer-lost alarm after the end
    };
    NetFrameBytes out_of_step = txtest::peer_frame(PEER_CMD_TALLY, 0);
    out_of_step[0] ^= 0xFF;
    const Case cases[] = {
        {"close", [](platform::Fd& fd) { fd.reset(); }, 1, true},
        {"framing", [&](platform::Fd& fd) { ASSERT_TRUE(send_frame(fd.get(), out_of_step)); }, 1,
         true},
        {"reconnect",
         [](platform::Fd& fd) {
             ASSERT_TRUE(send_frame(fd.get(), txtest::peer_frame(PEER_CMD_RECONNECT)));
         },
         1, true},
        {"timeout", [](platform::Fd&) { (void)iTcpServerTskExit("timeout"); }, 1, true},
        {"replaced", [&](platform::Fd& fd) { fd = served_peer(); }, 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const std::uint32_t since = uiJournalLastSeq();
        platform::Fd peer = served_peer();
        EXPECT_FALSE(txtest::alarm_on(JournalAlarm::PeerLost));
        c.end(peer);
        EXPECT_TRUE(txtest::eventually([&] {
            return !txtest::journal_of(since, JournalCode::PeerLost).empty();
        })) << txtest::journal_dump(since);
        const auto lost = txtest::journal_of(since, JournalCode::PeerLost);
        ASSERT_EQ(lost.size(), 1u) << txtest::journal_dump(since);
        EXPECT_EQ(lost[0].text, c.why);
        const auto connected = txtest::journal_of(since, JournalCode::PeerConnected);
        ASSERT_EQ(connected.size(), static_cast<std::size_t>(c.connected))
            << txtest::journal_dump(since);
        EXPECT_EQ(connected[0].v0, 0x7F000001);
        EXPECT_EQ(txtest::alarm_on(JournalAlarm::PeerLost), c.alarm);
        peer.reset();
        ASSERT_TRUE(txtest::eventually([] { return iServerSocket.load() < 0; }));
    }
}

// A host refused while the peer's connection stays is no change of the peer:
// nothing is told.
TEST_F(PeerServer, RefusedConnectionTellsNothing) {
    platform::Fd peer = served_peer();
    heartbeat_from(kLoopback);
    const std::uint32_t since = uiJournalLastSeq();
    platform::Fd other = connect(kOtherHost);
    ASSERT_TRUE(other.valid());
    EXPECT_TRUE(txtest::wait_closed(other.get(), kAnswerMs));
    EXPECT_EQ(txtest::journal_after(since).size(), 0u) << txtest::journal_dump(since);
}
