// Faults of the peer unit that the peer-link tests leave out: its connection
// ending in the middle of a frame, by a FIN and by a reset, a reboot of the
// peer that takes longer than the unit waits before it takes the peer for
// lost, and another host that took port 5010 and greeted before the peer. (Reconnects, stray bytes,
// a reboot within the wait, a half-open connection and a rogue host holding port 5010 are in the
// peer-link tests.)
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "support/lab_unit.h"
#include "support/txsim_harness.h"

namespace {

using txtest::answer_ok;
using txtest::count_in_file;
using txtest::kPeerGreeted;
using txtest::read_file;
using txtest::sock_request;

constexpr int kUpMs = 30000;
constexpr int kEventMs = 10000;
constexpr int kLossMs = 45000; // the heartbeat's 25 s and the passes around it

// The first 100 of a tally frame's 524 bytes: header word, command 7.
std::string frame_start() {
    std::string hex = "raw aa 55 00 00 07 00 00 00 00 00 00 00 00";
    for (int i = 13; i < 100; ++i)
        hex += " 00";
    return hex;
}

class PeerFaults : public txtest::LabUnitTest {
protected:
    void SetUp() override { start({"--no-camera"}, kUpMs, kEventMs); }
    std::string peer(const std::string& line) const {
        return sock_request(file("peer.sock"), line);
    }
    // The peer's tally drives the lamp: the unit carries out its frames.
    bool lamp_follows() {
        for (const char* v : {"0", "1"}) {
            if (!answer_ok(peer(std::string("tally ") + v)))
                return false;
            const std::string want = std::string("\"tally\":") + (v[0] == '0' ? "1" : "0");
            if (!txtest::wait_until(
                    [&] {
                        return sock_request(file("board.sock"), "leds").find(want) !=
                               std::string::npos;
                    },
                    kEventMs))
                return false;
        }
        return true;
    }
};

TEST_F(PeerFaults, ConnectionEndingInTheMiddleOfAFrameIsClosedAndTheNextOneServed) {
    struct Case {
        const char* end;      // how the peer's end goes
        const char* reported; // what the unit says
    } const cases[] = {
        {"tcp drop", "Server Get a 0 Length message."},
        {"tcp reset", "Recev Server Socket failed."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.end);
        const std::size_t hellos = count_in_file(file("peer.log"), kPeerGreeted);
        const std::size_t said = count_in_file(file("console.log"), c.reported);
        ASSERT_TRUE(answer_ok(peer(frame_start())));
        ASSERT_TRUE(answer_ok(peer(c.end)));
        EXPECT_TRUE(another("console.log", c.reported, said)) << read_file(file("console.log"));
        ASSERT_TRUE(answer_ok(peer("tcp connect")));
        EXPECT_TRUE(another("peer.log", kPeerGreeted, hellos)) << read_file(file("peer.log"));
        EXPECT_TRUE(lamp_follows()) << read_file(file("peer.log"));
    }
    EXPECT_EQ(count_in_file(file("console.log"), "network connect timeout"), 0u);
}

TEST_F(PeerFaults, PeerRebootLongerThanTheLossWaitStopsTheEncoderAndServesItAfter) {
    ASSERT_TRUE(answer_ok(sock_request(file("board.sock"), "sdi 12")));
    ASSERT_TRUE(txtest::wait_for_text(file("peer.log"), "rx 6 StartDecode format=12", kEventMs))
        << read_file(file("peer.log"));
    // The peer goes away without a word and stays away.
    ASSERT_TRUE(answer_ok(peer("heartbeat off")));
    ASSERT_TRUE(answer_ok(peer("tcp abandon")));
    EXPECT_TRUE(txtest::wait_for_text(file("console.log"), "network connect timeout", kLossMs))
        << read_file(file("console.log"));
    EXPECT_TRUE(txtest::wait_until(
        [&] {
            const nlohmann::json st =
                nlohmann::json::parse(sock_request(file("codec.sock"), "state"), nullptr, false);
            return st.is_object() && st["encoding"]["running"] == false;
        },
        kEventMs))
        << sock_request(file("codec.sock"), "state");
    // Back up: served on a new connection, and the encoder starts again.
    const std::size_t hellos = count_in_file(file("peer.log"), kPeerGreeted);
    const std::size_t decodes = count_in_file(file("peer.log"), "rx 6 StartDecode format=12");
    ASSERT_TRUE(answer_ok(peer("heartbeat on")));
    ASSERT_TRUE(answer_ok(peer("tcp connect")));
    EXPECT_TRUE(another("peer.log", kPeerGreeted, hellos)) << read_file(file("peer.log"));
    EXPECT_TRUE(another("peer.log", "rx 6 StartDecode format=12", decodes, 2 * kEventMs))
        << read_file(file("peer.log"));
    EXPECT_TRUE(lamp_follows()) << read_file(file("peer.log"));
}

TEST_F(PeerFaults, HostThatGreetedFirstGivesWayToThePeerWhoseHeartbeatIsAnswered) {
    ASSERT_TRUE(answer_ok(sock_request(file("board.sock"), "sdi 24")));
    ASSERT_TRUE(txtest::wait_for_text(file("peer.log"), "rx 6 StartDecode format=24", kEventMs))
        << read_file(file("peer.log"));
    // The peer's connection ends (its heartbeat goes on); another host takes
    // the port and greets as a peer would.
    const std::size_t zero = count_in_file(file("console.log"), "Server Get a 0 Length message.");
    ASSERT_TRUE(answer_ok(peer("tcp drop")));
    ASSERT_TRUE(another("console.log", "Server Get a 0 Length message.", zero));
    const std::size_t answered = count_in_file(file("console.log"), "Send MSG to client OK.");
    ASSERT_TRUE(answer_ok(peer("silent open 192.168.98.100")));
    ASSERT_TRUE(answer_ok(peer("silent greet")));
    ASSERT_TRUE(another("console.log", "Send MSG to client OK.", answered))
        << read_file(file("console.log"));
    ASSERT_EQ(count_in_file(file("console.log"), "accept a new client, ip:192.168.98.100"), 1u);

    // The peer connects: it is served at once, the other host's connection is
    // closed, and the peer is told what to decode.
    const std::size_t hellos = count_in_file(file("peer.log"), kPeerGreeted);
    const std::size_t decodes = count_in_file(file("peer.log"), "rx 6 StartDecode format=24");
    const std::size_t closed = count_in_file(file("peer.log"), "silent closed by unit");
    ASSERT_TRUE(answer_ok(peer("tcp connect")));
    EXPECT_TRUE(another("peer.log", kPeerGreeted, hellos, 3000)) << read_file(file("peer.log"));
    EXPECT_TRUE(another("peer.log", "silent closed by unit", closed, 3000));
    EXPECT_TRUE(another("peer.log", "rx 6 StartDecode format=24", decodes, 3000))
        << read_file(file("peer.log"));
    EXPECT_EQ(count_in_file(file("peer.log"), "tcp closed by unit"), 0u)
        << read_file(file("console.log"));
    EXPECT_EQ(count_in_file(file("console.log"), "refused client 192.168.98.111"), 0u);
    EXPECT_NE(sock_request(file("codec.sock"), "state").find("\"peer_address\":\"192.168.98.111\""),
              std::string::npos);
    EXPECT_TRUE(lamp_follows()) << read_file(file("peer.log"));

    // The other host tries again, greeting at once: it is turned away and the
    // peer stays served.
    const std::size_t refused = count_in_file(file("console.log"), "refused client 192.168.98.100");
    ASSERT_TRUE(answer_ok(peer("silent open 192.168.98.100")));
    (void)peer("silent greet"); // the connection may be gone already
    EXPECT_TRUE(another("console.log", "refused client 192.168.98.100", refused));
    EXPECT_TRUE(lamp_follows()) << read_file(file("peer.log"));
    EXPECT_EQ(count_in_file(file("peer.log"), "tcp closed by unit"), 0u);
}

} // namespace
