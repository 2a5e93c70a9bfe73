// The Wi-Fi module as the running unit sees it, with the module emulator in the
// lab: the home screen follows the module's figures, the AUTO bit rate follows
// its signal, a DFS setting moves it off a channel that does not fit, a module
// restart is survived (without a bit-rate change), the start-up search finds
// the module, and the front panel never waits for the module.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "support/sys_param_util.h"
#include "support/txsim_harness.h"

namespace {

using txtest::count_in_file;
using txtest::read_file;

constexpr int kUpMs = 20000;    // start-up with its 3 s search, and the first status report
constexpr int kChangeMs = 5000; // a module change reaches the home screen
constexpr int kPromptMs = 2000; // the front panel answers a press
constexpr int kPollsMs = 12000; // a few status polls

// Settings offsets (file layout).
constexpr std::size_t kChannelFreqOffset = 16;
constexpr std::size_t kWifiIpOffset = 124;

// What the home screen shows of the module: the bar count (cells 0-5 of the
// bottom row holding a bar glyph, user characters 3 to 7), the SNR field
// (columns 10-15) and the link field (columns 12-15 of the top row).
struct Home {
    int bars = -1;
    std::string snr;
    std::string link;
    std::array<std::string, 2> rows;
    bool operator==(const Home& o) const {
        return bars == o.bars && snr == o.snr && link == o.link;
    }
};

std::string trim(const std::string& s) {
    const std::size_t a = s.find_first_not_of(' ');
    if (a == std::string::npos)
        return "";
    return s.substr(a, s.find_last_not_of(' ') - a + 1);
}

// The "lcd" answer of the board socket.
Home read_home(const std::string& board) {
    const std::string a = txtest::sock_request(board, "lcd");
    Home h;
    std::size_t pos = a.find("\"rows\":[\"");
    if (pos == std::string::npos)
        return h;
    h.rows[0] = a.substr(pos + 9, 16);
    pos = a.find("\",\"", pos + 9);
    if (pos == std::string::npos)
        return h;
    h.rows[1] = a.substr(pos + 3, 16);
    pos = a.find("\"codes\":[[");
    if (pos == std::string::npos)
        return h;
    pos = a.find("],[", pos);
    if (pos == std::string::npos)
        return h;
    std::istringstream codes(a.substr(pos + 3));
    h.bars = 0;
    for (int col = 0; col < 6; ++col) {
        int code = 0;
        char comma = 0;
        codes >> code >> comma;
        if (code >= 3 && code <= 7)
            ++h.bars;
    }
    h.snr = trim(h.rows[1].substr(10));
    h.link = trim(h.rows[0].substr(12));
    return h;
}

std::string show(const Home& h) {
    return "[" + h.rows[0] + "][" + h.rows[1] + "] bars=" + std::to_string(h.bars);
}

// Waits until the home screen shows bars, SNR and link field, at most ms.
::testing::AssertionResult home_shows(const std::string& board, const Home& want, int ms) {
    Home h;
    if (txtest::wait_until(
            [&] {
                h = read_home(board);
                return h == want;
            },
            ms))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "home screen " << show(h) << ", want bars=" << want.bars
                                         << " snr=" << want.snr << " link=" << want.link;
}

Home home(int bars, const char* snr, const char* link) {
    Home h;
    h.bars = bars;
    h.snr = snr;
    h.link = link;
    return h;
}

// A settings file as the factory writes it (bit rate AUTO), with the channel
// frequency code and, when given, the module's address changed.
void write_settings(const std::string& dir, unsigned code, const char* module_ip = nullptr) {
    std::string img = ptest::factory_image(1);
    ptest::put_u16(img, kChannelFreqOffset, static_cast<std::uint16_t>(code));
    if (module_ip != nullptr) {
        std::fill(img.begin() + kWifiIpOffset, img.begin() + kWifiIpOffset + 16, '\0');
        ptest::put_text(img, kWifiIpOffset, module_ip);
    }
    ptest::seal(img);
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    txtest::write_file(dir + "/sysconfig", img);
}

std::string wifi_request(const std::string& dir, const std::string& line) {
    return txtest::sock_request(dir + "/wifi.sock", line);
}

txtest::TxsimOptions unit(const std::string& dir, std::vector<std::string> leave_out) {
    leave_out.emplace_back("--no-camera");
    return txtest::lab_options(dir, leave_out);
}

// The bit-rate codes the codec process was sent, in order, from byte `from` of
// codec.log on.
std::vector<int> bit_rate_codes(const std::string& codec_log, std::size_t from) {
    const std::string log = read_file(codec_log);
    std::vector<int> codes;
    const std::string key = "rx 6 SetEncodeBitRate bitrate=";
    for (std::size_t at = log.find(key, from); at != std::string::npos; at = log.find(key, at + 1))
        codes.push_back(std::atoi(log.c_str() + at + key.size()));
    return codes;
}

} // namespace

TEST(WifiModuleE2E, HomeScreenShowsTheModuleFiguresAndFollowsThem) {
    txtest::TempDir tmp;
    const std::string dir = tmp.file("unit");
    write_settings(dir, 2); // 5755 MHz: the module's channel 149 fits
    txtest::Txsim run(unit(dir, {}));
    const std::string board = dir + "/board.sock";
    ASSERT_TRUE(txtest::wait_for_loop(dir, kUpMs)) << run.output();

    // The factory module: signal 45 (4 bars), SNR 30, rate 300 shown as 150;
    // the link field shows the speed once the peer is connected.
    ASSERT_TRUE(home_shows(board, home(4, "30dB", "150M"), kUpMs))
        << read_file(dir + "/console.log");

    struct Step {
        const char* verb;
        Home want;
    } steps[] = {
        {"signal 50", home(5, "30dB", "150M")},
        {"snr 12", home(5, "12dB", "150M")},
        {"rate 108", home(5, "12dB", "54M")},
        {"signal 14", home(1, "12dB", "54M")},
        // Not connected: no bars and no SNR, whatever the figures say.
        {"connected 0", home(0, "0dB", "54M")},
        {"connected 1", home(1, "12dB", "54M")},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.verb);
        ASSERT_EQ(wifi_request(dir, s.verb), "{\"ok\":true}\n");
        EXPECT_TRUE(home_shows(board, s.want, kChangeMs));
    }
}

TEST(WifiModuleE2E, AutoBitRateStepsDownToCodeZeroAsTheSignalFades) {
    txtest::TempDir tmp;
    const std::string dir = tmp.file("unit");
    write_settings(dir, 2);
    txtest::Txsim run(unit(dir, {"--no-peer"}));
    const std::string codec = dir + "/codec.log";
    ASSERT_TRUE(txtest::wait_for_loop(dir, kUpMs)) << run.output();
    // Signal 45 is 4 bars: code 3 at the first report.
    ASSERT_TRUE(txtest::wait_for_text(codec, "rx 6 SetEncodeBitRate bitrate=3 ", kUpMs))
        << read_file(codec) << read_file(dir + "/console.log");

    const std::size_t from = read_file(codec).size();
    ASSERT_EQ(wifi_request(dir, "fade 55 5 20"), "{\"ok\":true}\n");
    ASSERT_TRUE(txtest::wait_until(
        [&] {
            const auto codes = bit_rate_codes(codec, from);
            return !codes.empty() && codes.back() == 0;
        },
        35000))
        << read_file(codec);
    // One command per bar count the signal passes, downwards: 3 and below are
    // each at least 4 s wide, so none is skipped at one poll every 2 s.
    const std::vector<int> codes = bit_rate_codes(codec, from);
    std::string seen;
    for (int c : codes)
        seen += std::to_string(c) + " ";
    const std::vector<int> tail(codes.end() - std::min<std::size_t>(codes.size(), 4), codes.end());
    EXPECT_EQ(tail, (std::vector<int>{3, 2, 1, 0})) << seen;
    for (std::size_t i = 1; i < codes.size(); ++i)
        EXPECT_LT(codes[i], codes[i - 1]) << seen;
}

TEST(WifiModuleE2E, DfsSettingOrdersTheModuleOffANonDfsChannel) {
    txtest::TempDir tmp;
    const std::string dir = tmp.file("unit");
    write_settings(dir, 4);
    txtest::Txsim run(unit(dir, {"--no-peer", "--no-codec"}));
    const std::string wlog = dir + "/wifi.log";
    ASSERT_TRUE(txtest::wait_for_loop(dir, kUpMs)) << run.output();
    // Channel 149 does not fit DFS either: the module is ordered off it first.
    ASSERT_TRUE(txtest::wait_for_text(wlog, "channel 149->", kUpMs)) << read_file(wlog);

    ASSERT_EQ(wifi_request(dir, "channel 116"), "{\"ok\":true}\n");
    ASSERT_TRUE(txtest::wait_for_text(wlog, "channel 116->", kPollsMs)) << read_file(wlog);
    const std::string log = read_file(wlog);
    const std::size_t at = log.rfind('\n', log.find("channel 116->")) + 1;
    const std::string line = log.substr(at, log.find('\n', at) - at);
    EXPECT_EQ(line.rfind("rx 7 SetChannel param=10 byte13=0 byte14=", 0), 0u) << line;
    EXPECT_NE(line.find(" dfs=1"), std::string::npos) << line;
    EXPECT_EQ(line.find("unused_nonzero"), std::string::npos) << line;
}

TEST(WifiModuleE2E, ModuleRestartIsPolledAgainAndTheHomeScreenStaysLive) {
    txtest::TempDir tmp;
    const std::string dir = tmp.file("unit");
    write_settings(dir, 2);
    txtest::Txsim run(unit(dir, {}));
    const std::string board = dir + "/board.sock";
    const std::string wlog = dir + "/wifi.log";
    ASSERT_TRUE(txtest::wait_for_loop(dir, kUpMs)) << run.output();
    ASSERT_TRUE(home_shows(board, home(4, "30dB", "150M"), kUpMs));

    const std::string codec = dir + "/codec.log";
    ASSERT_TRUE(txtest::wait_for_text(codec, "rx 6 SetEncodeBitRate bitrate=3 ", kUpMs));
    const std::size_t rates_from = read_file(codec).size();
    const std::size_t connects = count_in_file(wlog, "tcp connected");
    ASSERT_EQ(wifi_request(dir, "restart 3"), "{\"ok\":true}\n");
    // While the module is away the figures are not shown as current.
    EXPECT_TRUE(home_shows(board, home(0, "0dB", "0M"), kChangeMs)) << read_file(wlog);
    // Connections are refused for 3 s; within 4 s after that it is polled again.
    ASSERT_TRUE(txtest::wait_until([&] { return count_in_file(wlog, "tcp connected") > connects; },
                                   kPollsMs))
        << read_file(wlog);
    const std::string log = read_file(wlog);
    const std::size_t again = log.rfind("tcp connected");
    ASSERT_TRUE(txtest::wait_until(
        [&] { return read_file(wlog).find("rx 17 GetStatus", again) != std::string::npos; },
        kChangeMs))
        << read_file(wlog);
    EXPECT_TRUE(home_shows(board, home(4, "30dB", "150M"), kChangeMs));
    ASSERT_EQ(wifi_request(dir, "snr 21"), "{\"ok\":true}\n");
    EXPECT_TRUE(home_shows(board, home(4, "21dB", "150M"), kChangeMs));
    // The radio never changed: the AUTO bit rate stayed where it was, while
    // the module was away and after.
    EXPECT_EQ(bit_rate_codes(codec, rates_from), std::vector<int>{}) << read_file(codec);
}

TEST(WifiModuleE2E, StartUpSearchGivesTheStatusLinkTheModuleAddress) {
    txtest::TempDir tmp;
    const std::string dir = tmp.file("unit");
    // Stored: an address where no module is. The search's answer, kept in
    // memory, is where the status link goes.
    write_settings(dir, 2, "192.168.98.77");
    const std::string stored = read_file(dir + "/sysconfig");
    txtest::Txsim run(unit(dir, {"--no-peer", "--no-codec"}));
    const std::string wlog = dir + "/wifi.log";
    ASSERT_TRUE(txtest::wait_for_text(wlog, "udp tx 1 SearchAnswer to=192.168.98.112:6889", kUpMs))
        << read_file(wlog);
    ASSERT_TRUE(txtest::wait_for_text(wlog, "tcp connected from=192.168.98.112:", kUpMs))
        << read_file(wlog) << read_file(dir + "/console.log");
    EXPECT_TRUE(txtest::wait_for_text(wlog, "rx 17 GetStatus origin=1", kChangeMs));
    EXPECT_EQ(read_file(dir + "/sysconfig"), stored) << "the answer is not saved";
}

TEST(WifiModuleE2E, FrontPanelNeverWaitsForTheModule) {
    struct Case {
        const char* what;
        bool module;    // the emulator runs (and is then silenced)
        Home connected; // what the home screen shows first
    } cases[] = {
        {"silent module", true, home(4, "30dB", "WAIT")},
        {"no module", false, home(0, "0dB", "WAIT")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        txtest::TempDir tmp;
        const std::string dir = tmp.file("unit");
        write_settings(dir, 2);
        std::vector<std::string> out = {"--no-peer"};
        if (!c.module)
            out.emplace_back("--no-wifi");
        txtest::Txsim run(unit(dir, out));
        const std::string board = dir + "/board.sock";
        ASSERT_TRUE(txtest::wait_for_loop(dir, kUpMs)) << run.output();
        ASSERT_TRUE(home_shows(board, c.connected, kUpMs));
        if (c.module) {
            ASSERT_EQ(wifi_request(dir, "silent on"), "{\"ok\":true}\n");
            // A missed answer: the figures go, rather than stay as if current.
            EXPECT_TRUE(home_shows(board, home(0, "0dB", "WAIT"), 2 * kChangeMs));
        }
        // Presses are answered at once while the status thread waits for the
        // module: several rounds, to fall into its waits.
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(round);
            ASSERT_NE(txtest::sock_request(board, "press select").find("\"ok\":true"),
                      std::string::npos);
            EXPECT_TRUE(txtest::wait_until(
                [&] { return trim(read_home(board).rows[0]) == ".Wireless setup"; }, kPromptMs))
                << show(read_home(board));
            ASSERT_NE(txtest::sock_request(board, "press exit").find("\"ok\":true"),
                      std::string::npos);
            EXPECT_TRUE(txtest::wait_until(
                [&] { return read_home(board).rows[0].rfind("NO_VIDEO_IN", 0) == 0; }, kPromptMs))
                << show(read_home(board));
        }
        // And the supervision loop redraws the home screen for a new input.
        // (Last: after an input change the loop may pause for the encoder.)
        txtest::sock_request(board, "sdi 12");
        EXPECT_TRUE(txtest::wait_until(
            [&] { return read_home(board).rows[0].rfind("1080i/50", 0) == 0; }, kPromptMs))
            << show(read_home(board));
    }
}

TEST(WifiModuleE2E, StatusLinkRecoversFromAModuleThatMisbehaves) {
    txtest::TempDir tmp;
    const std::string dir = tmp.file("unit");
    write_settings(dir, 2);
    txtest::Txsim run(unit(dir, {"--no-peer"}));
    const std::string board = dir + "/board.sock";
    const std::string wlog = dir + "/wifi.log";
    ASSERT_TRUE(txtest::wait_for_loop(dir, kUpMs)) << run.output();
    ASSERT_TRUE(home_shows(board, home(4, "30dB", "WAIT"), kUpMs));

    struct Attack {
        const char* verb;
        const char* change; // a new SNR the home screen must come to show
        const char* shown;
    } attacks[] = {
        {"stray 10", "snr 21", "21dB"},  // bytes nobody asked for, between answers
        {"flood 60", "snr 22", "22dB"},  // answers nobody asked for, all at once
        {"cut 300", "snr 23", "23dB"},   // an answer that stops half-way
        {"drop", "snr 24", "24dB"},      // the connection closed under the unit
        {"stray 600", "snr 25", "25dB"}, // more than a frame of rubbish
    };
    std::string before = "30dB";
    for (const Attack& a : attacks) {
        SCOPED_TRACE(a.verb);
        ASSERT_EQ(wifi_request(dir, a.verb), "{\"ok\":true}\n");
        ASSERT_EQ(wifi_request(dir, a.change), "{\"ok\":true}\n");
        // Meanwhile the screen shows the old figures, the new ones or the link
        // as down: never figures read from a frame out of step. (A redraw
        // caught half-way is let pass: odd is what two looks in a row show.)
        Home h;
        std::string last_odd, odd;
        const bool shown = txtest::wait_until(
            [&] {
                h = read_home(board);
                const bool old_or_new = h.bars == 4 && (h.snr == before || h.snr == a.shown);
                const bool down = h.bars == 0 && h.snr == "0dB";
                const std::string now = old_or_new || down ? "" : show(h);
                if (!now.empty() && now == last_odd && odd.empty())
                    odd = now;
                last_odd = now;
                return h.bars == 4 && h.snr == a.shown;
            },
            kPollsMs);
        EXPECT_TRUE(shown) << show(h) << "\n" << read_file(wlog);
        EXPECT_EQ(odd, "") << read_file(wlog);
        before = a.shown;
    }
}
