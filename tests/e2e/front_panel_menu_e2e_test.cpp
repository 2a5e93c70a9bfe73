// The front-panel menu of the running unit, used as a person would: presses
// on the board socket, the LCD read back after each, until a new video bit rate
// is confirmed; the settings file and the codec process then have it.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "support/txsim_harness.h"

using txtest::read_file;

namespace {

constexpr int kEventMs = 15000;
constexpr int kScreenMs = 5000;
// Where the settings file keeps the video bit-rate code (u16, little-endian).
constexpr std::size_t kBitRateOffset = 208;

struct Lcd {
    std::array<std::string, 2> rows;
    std::string lost; // the controller's lost-write count as answered
};

// The "lcd" answer's two rows (non-ASCII glyphs show as '.') and lost count.
Lcd read_lcd(const std::string& sock) {
    const std::string a = txtest::sock_request(sock, "lcd");
    Lcd out;
    std::size_t pos = a.find("\"rows\":[\"");
    if (pos == std::string::npos)
        return out;
    pos += 9;
    out.rows[0] = a.substr(pos, 16);
    pos = a.find("\",\"", pos);
    if (pos != std::string::npos)
        out.rows[1] = a.substr(pos + 3, 16);
    pos = a.find("\"lost\":");
    if (pos != std::string::npos)
        out.lost = a.substr(pos + 7, a.find('}', pos) - pos - 7);
    return out;
}

class FrontPanelMenuE2E : public testing::Test {
protected:
    // Presses a button and waits until the LCD shows the two rows; every look
    // at the LCD also checks that the controller lost no write.
    ::testing::AssertionResult press_until(const char* button,
                                           const std::array<std::string, 2>& rows) {
        const std::string answer = txtest::sock_request(sock_, std::string("press ") + button);
        if (answer.find("\"ok\":true") == std::string::npos)
            return ::testing::AssertionFailure() << "press " << button << ": " << answer;
        return shows(rows);
    }
    ::testing::AssertionResult shows(const std::array<std::string, 2>& rows) {
        Lcd lcd;
        bool lost_nothing = true;
        txtest::wait_until(
            [&] {
                lcd = read_lcd(sock_);
                if (lcd.lost != "0")
                    lost_nothing = false;
                return lcd.rows == rows;
            },
            kScreenMs);
        if (!lost_nothing)
            return ::testing::AssertionFailure() << "lost " << lcd.lost;
        if (lcd.rows != rows)
            return ::testing::AssertionFailure()
                   << "LCD shows [" << lcd.rows[0] << "][" << lcd.rows[1] << "], want [" << rows[0]
                   << "][" << rows[1] << "]";
        return ::testing::AssertionSuccess();
    }

    std::string sock_;
};

} // namespace

TEST_F(FrontPanelMenuE2E, VideoBitRateChangedFromTheFrontPanelReachesSettingsAndCodec) {
    txtest::TempDir tmp;
    txtest::TxsimOptions o =
        txtest::lab_options(tmp.file("unit"), {"--no-peer", "--no-wifi", "--no-camera"});
    txtest::Txsim run(o);
    const std::string console = o.dir + "/console.log";
    const std::string codec = o.dir + "/codec.log";
    sock_ = o.dir + "/board.sock";
    ASSERT_TRUE(txtest::wait_for_loop(o.dir, kEventMs)) << run.output() << read_file(console);
    EXPECT_NE(read_file(console).find("Lcd Manager Initialize"), std::string::npos);

    // The home screen right after start-up: no input, no peer.
    ASSERT_TRUE(shows({"NO_VIDEO_IN WAIT", "       0M    0dB"})) << read_file(console);
    // An input appears: the supervision loop redraws the home screen.
    ASSERT_NE(txtest::sock_request(sock_, "sdi 12").find("\"ok\":true"), std::string::npos);
    ASSERT_TRUE(shows({"1080i/50    WAIT", "       0M    0dB"}));

    // Block, arrows and the left arrow are glyphs outside ASCII: '.' here.
    ASSERT_TRUE(press_until("select", {".Wireless setup ", " Network setup ."}));
    ASSERT_TRUE(press_until("down", {" Wireless setup ", ".Network setup ."}));
    ASSERT_TRUE(press_until("down", {" Network setup .", ".Video         ."}));
    ASSERT_TRUE(press_until("select", {".H.264 profile  ", " Video bit rate."}));
    ASSERT_TRUE(press_until("down", {" H.264 profile  ", ".Video bit rate."}));
    ASSERT_TRUE(press_until("select", {" Video bit rate ", ".     AUTO      "}));
    ASSERT_TRUE(press_until("left", {" Video bit rate ", ".   25 Mbps    ."}));
    ASSERT_TRUE(press_until("left", {" Video bit rate ", ".   20 Mbps    ."}));
    ASSERT_TRUE(press_until("left", {" Video bit rate ", ".   10 Mbps    ."}));
    ASSERT_TRUE(press_until("select", {" H.264 profile  ", ".Video bit rate."}));

    ASSERT_TRUE(
        txtest::wait_for_text(codec, "rx 6 SetEncodeBitRate bitrate=2 payload=02\n", kEventMs))
        << read_file(codec);
    const std::string settings = read_file(o.dir + "/sysconfig");
    ASSERT_EQ(settings.size(), 1024u);
    EXPECT_EQ(static_cast<unsigned char>(settings[kBitRateOffset]), 2);
    EXPECT_EQ(static_cast<unsigned char>(settings[kBitRateOffset + 1]), 0);
    EXPECT_EQ(txtest::count_in_file(codec, "SetEncodeBitRate"), 1u);

    // Back to the home screen: the top menu, then home.
    ASSERT_TRUE(press_until("exit", {" Network setup .", ".Video         ."}));
    ASSERT_TRUE(press_until("exit", {"1080i/50    WAIT", "       0M    0dB"}));
    EXPECT_NE(read_file(console).find("Enter Video Menu"), std::string::npos);
}
