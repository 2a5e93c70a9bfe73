// The peer link in the virtual unit, with the peer-unit emulator in the lab:
// format changes reach the codec process and the peer in the right order, a
// silent peer stops the encoder until its heartbeat comes back, and the peer is
// served again at once after whatever broke its connection while its heartbeat
// went on.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/txsim_harness.h"

namespace {

using Clock = std::chrono::steady_clock;
using txtest::count_in_file;
using txtest::read_file;
using txtest::wait_for_another;

constexpr int kEventMs = 15000;
constexpr int kLossMs = 40000; // five 5 s waits and the passes around them
constexpr int kServedAgainMs = 3000;

double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

} // namespace

TEST(PeerLinkE2E, FormatChangesReachThePeerAndASilentPeerStopsTheEncoder) {
    txtest::TempDir tmp;
    txtest::TxsimOptions o = txtest::lab_options(tmp.file("unit"), {"--no-wifi", "--no-camera"});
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
    ASSERT_TRUE(wait_for_another(codec, "rx 14 StopVideoCapEncProc", stops, kEventMs))
        << read_file(codec);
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
    ASSERT_TRUE(wait_for_another(codec, "rx 14 StopVideoCapEncProc", stops_before_loss, kLossMs))
        << read_file(console);
    EXPECT_GE(seconds_since(silent), 20.0);
    EXPECT_TRUE(txtest::wait_for_text(console, "network connect timeout", kEventMs));
    EXPECT_TRUE(txtest::wait_for_text(peer, "tcp closed by unit", kEventMs));

    // It comes back: a fresh first start, toward the codec and the peer.
    txtest::sock_request(peer_sock, "heartbeat on");
    EXPECT_TRUE(wait_for_another(codec, "rx 13 StartVideoCapEncProc format=24 ", starts, kEventMs))
        << read_file(codec);
    EXPECT_TRUE(wait_for_another(peer, "rx 6 StartDecode format=24", decodes, kEventMs))
        << read_file(peer);
}

TEST(PeerLinkE2E, PeerIsServedAgainAfterReconnectStrayBytesRebootAndASilentHost) {
    txtest::TempDir tmp;
    txtest::TxsimOptions o = txtest::lab_options(tmp.file("unit"), {"--no-wifi", "--no-camera"});
    txtest::Txsim run(o);
    const std::string console = o.dir + "/console.log";
    const std::string peer = o.dir + "/peer.log";
    const std::string board = o.dir + "/board.sock";
    const std::string peer_sock = o.dir + "/peer.sock";
    const std::string hello = "rx 187 ServerHello";

    ASSERT_TRUE(txtest::wait_for_text(peer, hello, kEventMs)) << run.output() << read_file(peer);

    // The peer drives the lamp (tally mode "Remote"): a tally that lights or
    // puts it out shows the unit carries out the peer's frames.
    bool lit = false;
    auto lamp_follows_peer = [&] {
        lit = !lit;
        EXPECT_NE(txtest::sock_request(peer_sock, lit ? "tally 0" : "tally 1").find("\"ok\":true"),
                  std::string::npos);
        const std::string want = lit ? "\"tally\":1" : "\"tally\":0";
        return txtest::wait_until(
            [&] { return txtest::sock_request(board, "leds").find(want) != std::string::npos; },
            kServedAgainMs);
    };
    ASSERT_TRUE(lamp_follows_peer()) << read_file(peer);

    struct Step {
        const char* request;
        int pause_ms; // after it
    };
    struct Scenario {
        const char* name;
        std::vector<Step> steps;
        bool greets_again;        // a new connection of the peer is served
        const char* silent_ended; // the silent host's connection is closed by the unit
    };
    const Scenario scenarios[] = {
        {"the peer closes and connects again",
         {{"tcp drop", 300}, {"tcp connect", 0}},
         true,
         nullptr},
        // The frame after the stray bytes is read out of step: the connection
        // is closed and the peer's next one starts aligned.
        {"stray bytes from the peer", {{"raw 0d 0a 00", 100}, {"serial 00", 0}}, true, nullptr},
        // The old connection stays half-open behind the peer's new one.
        {"the peer reboots within 25 s",
         {{"heartbeat off", 0}, {"tcp abandon", 3000}, {"heartbeat on", 0}},
         true,
         nullptr},
        // Another host holds the port and says nothing; the peer's connection
        // takes it over, and the codec process learns the peer's address again.
        {"a silent host holds the port",
         {{"tcp drop", 300}, {"silent open 192.168.98.100", 500}, {"tcp connect", 0}},
         true,
         "silent closed by unit"},
        // While the peer is served, another host is turned away.
        {"a silent host while the peer is served",
         {{"silent open 192.168.98.100", 0}},
         false,
         "silent closed by unit"},
    };
    for (const Scenario& sc : scenarios) {
        SCOPED_TRACE(sc.name);
        const std::size_t greetings = count_in_file(peer, hello);
        const std::size_t silent_ends =
            sc.silent_ended != nullptr ? count_in_file(peer, sc.silent_ended) : 0;
        for (const Step& st : sc.steps) {
            EXPECT_NE(txtest::sock_request(peer_sock, st.request).find("\"ok\":true"),
                      std::string::npos)
                << st.request;
            std::this_thread::sleep_for(std::chrono::milliseconds(st.pause_ms));
        }
        if (sc.greets_again) {
            EXPECT_TRUE(wait_for_another(peer, hello, greetings, kServedAgainMs))
                << read_file(peer);
        }
        if (sc.silent_ended != nullptr) {
            EXPECT_TRUE(wait_for_another(peer, sc.silent_ended, silent_ends, kServedAgainMs));
        }
        EXPECT_TRUE(lamp_follows_peer()) << read_file(peer);
    }
    EXPECT_NE(txtest::sock_request(o.dir + "/codec.sock", "state")
                  .find("\"peer_address\":\"192.168.98.111\""),
              std::string::npos);
    EXPECT_EQ(count_in_file(console, "network connect timeout"), 0u)
        << "the heartbeat went on: the peer was never lost";
}
