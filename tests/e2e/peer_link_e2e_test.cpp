// The peer link in the virtual unit, with the peer-unit emulator in the lab:
// format changes reach the codec process and the peer in the right order, and a
// silent peer stops the encoder until its heartbeat comes back.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/txsim_harness.h"

namespace {

using Clock = std::chrono::steady_clock;
using txtest::count_in_file;
using txtest::read_file;

constexpr int kEventMs = 15000;
constexpr int kLossMs = 40000; // five 5 s waits and the passes around them

// Waits until `text` appears in the file more than `seen` times.
bool another(const std::string& path, const std::string& text, std::size_t seen, int ms) {
    return txtest::wait_until([&] { return count_in_file(path, text) > seen; }, ms);
}

double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

} // namespace

TEST(PeerLinkE2E, FormatChangesReachThePeerAndASilentPeerStopsTheEncoder) {
    txtest::TempDir tmp;
    txtest::TxsimOptions o;
    o.dir = tmp.file("unit");
    o.no_emulators = false;
    o.args = {"--no-wifi", "--no-camera"};
    txtest::Txsim run(o);
    const std::string console = o.dir + "/console.log";
    const std::string codec = o.dir + "/codec.log";
    const std::string peer = o.dir + "/peer.log";
    const std::string board = o.dir + "/board.sock";
    const std::string peer_sock = o.dir + "/peer.sock";

    ASSERT_TRUE(txtest::wait_for_text(console, "Listen Server Socket OK.", kEventMs))
        << run.output() << read_file(console);

    ASSERT_TRUE(txtest::wait_for_text(peer, "rx 187 ServerHello", kEventMs))
        << run.output() << read_file(peer);

    // First input: the peer's address goes to the codec process, encoding
    // starts, the peer is told to decode.
    txtest::sock_request(board, "sdi 12");
    EXPECT_TRUE(txtest::wait_for_text(codec, "rx 16 ReportRemoteIp ip=192.168.98.111", kEventMs))
        << read_file(codec);
    EXPECT_TRUE(txtest::wait_for_text(codec, "rx 13 StartVideoCapEncProc format=12 ", kEventMs));
    EXPECT_TRUE(txtest::wait_for_text(peer, "rx 6 StartDecode format=12", kEventMs))
        << read_file(peer);

    // A new input: stop, the peer decodes the new format, capture restarts 5 s
    // later.
    const std::size_t stops = count_in_file(codec, "rx 14 StopVideoCapEncProc");
    txtest::sock_request(board, "sdi 24");
    ASSERT_TRUE(another(codec, "rx 14 StopVideoCapEncProc", stops, kEventMs)) << read_file(codec);
    const Clock::time_point stopped = Clock::now();
    EXPECT_TRUE(txtest::wait_for_text(peer, "rx 6 StartDecode format=24", kEventMs));
    EXPECT_TRUE(txtest::wait_for_text(codec, "rx 13 StartVideoCapEncProc format=24 ", kEventMs));
    EXPECT_GE(seconds_since(stopped), 4.9);

    // The peer goes silent: after five heartbeat waits the encoder stops and the
    // connection is dropped.
    const std::size_t stops_before_loss = count_in_file(codec, "rx 14 StopVideoCapEncProc");
    const std::size_t starts = count_in_file(codec, "rx 13 StartVideoCapEncProc format=24 ");
    const std::size_t decodes = count_in_file(peer, "rx 6 StartDecode format=24");
    txtest::sock_request(peer_sock, "heartbeat off");
    const Clock::time_point silent = Clock::now();
    ASSERT_TRUE(another(codec, "rx 14 StopVideoCapEncProc", stops_before_loss, kLossMs))
        << read_file(console);
    EXPECT_GE(seconds_since(silent), 20.0);
    EXPECT_TRUE(txtest::wait_for_text(console, "network connect timeout", kEventMs));
    EXPECT_TRUE(txtest::wait_for_text(peer, "tcp closed by unit", kEventMs));

    // It comes back: a fresh first start, toward the codec and the peer.
    txtest::sock_request(peer_sock, "heartbeat on");
    EXPECT_TRUE(another(codec, "rx 13 StartVideoCapEncProc format=24 ", starts, kEventMs))
        << read_file(codec);
    EXPECT_TRUE(another(peer, "rx 6 StartDecode format=24", decodes, kEventMs)) << read_file(peer);
}
