// The peer server with its real threads on loopback: accepting, greeting,
// frames however they are cut, command 5, the peer closing, the restart the
// heartbeat makes, one peer at a time, and exactly one receiver throughout.
#include <gtest/gtest.h>

#include <cstring>

#include "codec/msg_server.h"
#include "link/peer_commands.h"
#include "link/peer_state.h"
#include "link/tcp_server.h"
#include "params/ctrl_sys_param.h"
#include "support/peer_wire.h"

namespace {

using txtest::kLoopback;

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
        ASSERT_EQ(iTcpServerTskCreate("192.168.98.112", 16), 0);
        ASSERT_TRUE(txtest::eventually([] { return iTcpServerListenPort() == NET_SERVER_PORT; }));
    }
    void TearDown() override {
        iTcpServerTskStop();
        vTcpServerSetListenAddr(nullptr, NET_SERVER_PORT);
        ClientSocket_connected.store(kPeerNone);
        gVideoDecResolution.store(0);
    }

    static platform::Fd connect() { return txtest::tcp_connect(kLoopback, NET_SERVER_PORT); }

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
    platform::Fd served_peer() {
        platform::Fd fd = connect();
        EXPECT_TRUE(fd.valid());
        EXPECT_TRUE(send_frame(fd.get(), txtest::peer_hello()));
        EXPECT_TRUE(answered(fd.get()));
        return fd;
    }

    txtest::TempSandbox box_;
    txtest::CodecQueueTap queue_;
    txtest::ConsoleWatch console_;
};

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

TEST_F(PeerServer, FrameWithAWrongHeaderIsDropped) {
    platform::Fd peer = served_peer();
    NetFrameBytes bad = txtest::peer_frame(PEER_CMD_START_DECODE, 12);
    bad[2] = 0x01; // AA 55 01 00: the whole word counts
    ASSERT_TRUE(send_frame(peer.get(), bad));
    ASSERT_TRUE(send_frame(peer.get(), txtest::peer_frame(PEER_CMD_START_DECODE, 24)));
    EXPECT_TRUE(txtest::eventually([] { return gVideoDecResolution.load() == 24; }));
    EXPECT_EQ(queue_.take(), std::vector<std::string>{"11:24"});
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

TEST_F(PeerServer, PeerClosingEndsTheTaskUntilTheRestartStartsANewOne) {
    { platform::Fd peer = served_peer(); }
    EXPECT_TRUE(console_.wait_for("\n\r [host] Server Get a 0 Length message."));
    EXPECT_TRUE(console_.wait_for("\n\r [host] vpNetServerMsgProcess EXIT."));
    EXPECT_TRUE(txtest::eventually([] { return !bTcpServerMsgTaskRunning(); }));

    // A new connection is accepted, but nobody reads it...
    platform::Fd peer = connect();
    ASSERT_TRUE(send_frame(peer.get(), txtest::peer_hello()));
    EXPECT_TRUE(console_.wait_for("accept a new client", kAnswerMs));
    EXPECT_FALSE(answered(peer.get(), kQuietMs));

    // ...until the restart without an address starts a message task; the local
    // address and the single accept thread stay.
    console_.clear();
    ASSERT_EQ(iTcpServerTskCreate(nullptr, 0), 0);
    EXPECT_TRUE(answered(peer.get()));
    EXPECT_EQ(console_.count("\n\r [host] Invalid param, cpIpaddress = 0, iIplen = 0\n"), 1u);
    char local[NET_LOCAL_IP_SIZE];
    vTcpServerGetLocalIpaddress(local);
    EXPECT_STREQ(local, "192.168.98.112");
    EXPECT_EQ(console_.count("Create Server Socket OK."), 0u) << "no second accept thread";
    EXPECT_EQ(console_.count("Bind Server Socket failed."), 0u);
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

TEST_F(PeerServer, SecondPeerWaitsInTheBacklogUntilTheFirstIsGone) {
    platform::Fd first = served_peer();
    platform::Fd second = connect();
    ASSERT_TRUE(second.valid()) << "the listen backlog takes it";
    ASSERT_TRUE(send_frame(second.get(), txtest::peer_hello()));
    EXPECT_FALSE(answered(second.get(), kQuietMs));

    ASSERT_TRUE(send_frame(first.get(), txtest::peer_frame(PEER_CMD_RECONNECT)));
    EXPECT_TRUE(txtest::wait_closed(first.get(), kAnswerMs));
    EXPECT_TRUE(answered(second.get()));
}

} // namespace
