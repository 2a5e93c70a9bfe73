// The codec process at start-up, seen from the codec emulator and the shell
// log: the intercom levels, the audio and intercom states, and the answers to
// the codec's two requests.
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>

#include "support/txsim_harness.h"

using txtest::read_file;

namespace {

constexpr int kEventMs = 15000;

// True when the lines appear in this order (other lines may stand between).
bool in_order(const std::string& text, std::initializer_list<const char*> lines) {
    std::size_t pos = 0;
    for (const char* line : lines) {
        pos = text.find(std::string(line) + "\n", pos);
        if (pos == std::string::npos)
            return false;
        pos += std::strlen(line);
    }
    return true;
}

} // namespace

TEST(CodecE2E, StartUpTellsTheCodecItsStatesAndAnswersItsRequests) {
    txtest::TempDir tmp;
    txtest::TxsimOptions o =
        txtest::lab_options(tmp.file("unit"), {"--no-peer", "--no-wifi", "--no-camera"});
    txtest::Txsim run(o);
    const std::string log = o.dir + "/codec.log";
    ASSERT_TRUE(txtest::wait_for_text(log, "rx 10 SetIntercomStatus", kEventMs))
        << run.output() << read_file(o.dir + "/console.log");

    const std::string codec = read_file(log);
    EXPECT_TRUE(in_order(codec, {"start profile=2 bitrate=5 address=192.168.98.112",
                                 "tx 3 GetRS422Param", "tx 5 GetRemoteInterface"}))
        << codec;
    EXPECT_NE(codec.find("rx 1 SetRS422Param baud=2 data=0 parity=0 stop=0 "
                         "payload=0200000000000000\n"),
              std::string::npos)
        << codec;
    EXPECT_NE(codec.find("rx 4 SetRemoteInterface interface=1 payload=01\n"), std::string::npos);
    EXPECT_TRUE(in_order(codec, {"rx 8 SetSdiAudio embedded_audio=0 payload=00",
                                 "rx 10 SetIntercomStatus intercom=0 payload=00"}))
        << codec;
    EXPECT_EQ(codec.find("bad_size"), std::string::npos);
    EXPECT_EQ(codec.find("nonzero"), std::string::npos);

    EXPECT_TRUE(in_order(read_file(o.dir + "/shell.log"),
                         {"amixer-volume name='PGA Capture Volume' 60%,60%&",
                          "amixer-volume name='PCM Playback Volume' 90%,90%&",
                          "./bin/dvr_rdk_demo_mcfw_api.out 2 5 192.168.98.112 &"}))
        << read_file(o.dir + "/shell.log");
    const std::string state = txtest::sock_request(o.dir + "/codec.sock", "state");
    EXPECT_NE(state.find("\"embedded_audio\":0"), std::string::npos) << state;
    EXPECT_NE(state.find("\"intercom\":0"), std::string::npos) << state;
}

// A codec process that fires a burst of requests before it reads its answers
// must not freeze the unit: every request gets in, a later one is answered, and
// the front panel still follows its buttons.
TEST(CodecE2E, BurstOfRequestsLeavesTheUnitAnsweringAndItsPanelLive) {
    txtest::TempDir tmp;
    txtest::TxsimOptions o =
        txtest::lab_options(tmp.file("unit"), {"--no-peer", "--no-wifi", "--no-camera"});
    txtest::Txsim run(o);
    const std::string log = o.dir + "/codec.log";
    const std::string console = o.dir + "/console.log";
    const std::string board = o.dir + "/board.sock";
    ASSERT_TRUE(txtest::wait_for_loop(o.dir, kEventMs)) << run.output() << read_file(console);
    ASSERT_TRUE(txtest::wait_for_text(log, "rx 10 SetIntercomStatus", kEventMs)) << read_file(log);
    auto top_row = [&] {
        const std::string a = txtest::sock_request(board, "lcd");
        const std::size_t pos = a.find("\"rows\":[\"");
        return pos == std::string::npos ? std::string() : a.substr(pos + 9, 16);
    };
    ASSERT_TRUE(txtest::wait_until([&] { return top_row() == "NO_VIDEO_IN WAIT"; }, kEventMs))
        << top_row();

    const std::string burst = txtest::sock_request(o.dir + "/codec.sock", "burst 100");
    EXPECT_NE(burst.find("\"ok\":true"), std::string::npos) << burst << read_file(console);
    EXPECT_NE(burst.find("\"sent\":100"), std::string::npos) << burst;

    // A later request still gets its answer.
    const std::size_t answered = txtest::count_in_file(log, "rx 4 SetRemoteInterface");
    EXPECT_NE(txtest::sock_request(o.dir + "/codec.sock", "burst 1 5").find("\"ok\":true"),
              std::string::npos);
    EXPECT_TRUE(txtest::wait_until(
        [&] { return txtest::count_in_file(log, "rx 4 SetRemoteInterface") > answered; }, 5000))
        << read_file(log);

    // The main loop still runs: a press opens the top menu.
    ASSERT_NE(txtest::sock_request(board, "press select").find("\"ok\":true"), std::string::npos);
    EXPECT_TRUE(txtest::wait_until([&] { return top_row() == ".Wireless setup "; }, 5000))
        << top_row();
    EXPECT_EQ(read_file(log).find("malformed"), std::string::npos);
}
