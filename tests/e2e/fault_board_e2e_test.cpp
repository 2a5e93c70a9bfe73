// Faults on the unit's own board, injected through board.sock while the unit
// runs with its module and peer: the SPI link to the SDI receiver failing in
// each of its ways and coming back, and the wall clock stepped far back and
// forth. Each time the unit says what happened, keeps serving its panel, its
// peer and the module, and recovers by itself.
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "support/lab_unit.h"
#include "support/txsim_harness.h"

namespace {

using txtest::answer_ok;
using txtest::count_in_file;
using txtest::read_file;
using txtest::sock_request;

constexpr int kUpMs = 30000;
constexpr int kEventMs = 10000;

class BoardFaults : public txtest::LabUnitTest {
protected:
    void SetUp() override { start({"--no-camera", "--no-codec"}, kUpMs, kEventMs); }
    std::string board(const std::string& line) const {
        return sock_request(file("board.sock"), line);
    }

    // The unit still does its work: the menu opens and closes on the panel,
    // the peer's tally drives the lamp, and the module is polled.
    void still_works() {
        // A new input restarts the encoder, and for those 5 s the loop polls
        // no button: a press then is lost, as on the board (its answer says the
        // unit did not read it), so press again.
        bool open = false;
        for (int i = 0; i < 4 && !open; ++i) {
            (void)board("press select");
            open = txtest::wait_until(
                [&] { return board("lcd").find("Wireless setup") != std::string::npos; }, 2500);
        }
        EXPECT_TRUE(open) << board("lcd");
        ASSERT_TRUE(answer_ok(board("press exit")));
        EXPECT_TRUE(txtest::wait_until(
            [&] { return board("lcd").find("Wireless setup") == std::string::npos; }, kEventMs));
        for (const char* lamp : {"1", "0"}) {
            ASSERT_TRUE(answer_ok(sock_request(file("peer.sock"), std::string("tally ") + lamp)));
            // Tally frame value 0 lights the lamp, 1 puts it out.
            const std::string want = std::string("\"tally\":") + (lamp[0] == '0' ? "1" : "0");
            EXPECT_TRUE(txtest::wait_until(
                [&] { return board("leds").find(want) != std::string::npos; }, kEventMs))
                << board("leds") << read_file(file("peer.log"));
        }
        EXPECT_TRUE(another("wifi.log", "rx 17 GetStatus",
                            count_in_file(file("wifi.log"), "rx 17 GetStatus")))
            << read_file(file("wifi.log"));
    }
};

TEST_F(BoardFaults, SpiFailuresAreReportedAndTheInputIsTakenInAgainOnceTheyClear) {
    struct Case {
        const char* failure;
        const char* reported; // the driver's message on the console
    } const cases[] = {
        {"open", "Open device /dev/spidev1.0 failed!"},
        {"config", "can't set spi mode"},
        {"transfer", "can't send spi message"},
    };
    int code = 12;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failure);
        const std::size_t seen = count_in_file(file("console.log"), c.reported);
        ASSERT_TRUE(answer_ok(board(std::string("spi fail ") + c.failure)));
        EXPECT_TRUE(another("console.log", c.reported, seen)) << read_file(file("console.log"));
        // An input that comes while the receiver cannot be read is not seen...
        code = code == 12 ? 10 : 12;
        const std::string format = "[host] SDI input format " + std::to_string(code);
        const std::size_t formats = count_in_file(file("console.log"), format);
        ASSERT_TRUE(answer_ok(board("sdi " + std::to_string(code))));
        still_works();
        EXPECT_EQ(count_in_file(file("console.log"), format), formats);
        // ...and is taken in once the link works again.
        ASSERT_TRUE(answer_ok(board("spi fail off")));
        EXPECT_TRUE(another("console.log", format, formats)) << read_file(file("console.log"));
        still_works();
    }
}

TEST_F(BoardFaults, WallClockStepsChangeOnlyTheTraceDates) {
    const int year = [] {
        const std::time_t now = std::time(nullptr);
        std::tm t{};
        ::gmtime_r(&now, &t);
        return t.tm_year + 1900;
    }();
    constexpr long kThreeYears = 3L * 365 * 24 * 3600;
    struct Step {
        long seconds;
        int years; // where the wall clock then stands, from now
    } const steps[] = {{-kThreeYears, -3}, {2 * kThreeYears, 3}, {-kThreeYears, 0}};
    int snr = 20;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.seconds);
        ASSERT_TRUE(answer_ok(board("clock step " + std::to_string(s.seconds))));
        // The module's report trace carries the stepped date (a leap day may
        // put it a year nearer).
        const std::string near = "[" + std::to_string(year + s.years) + "-";
        const std::string nearer = "[" +
                                   std::to_string(year + s.years +
                                                  (s.years < 0   ? 1
                                                   : s.years > 0 ? -1
                                                                 : 0)) +
                                   "-";
        const std::size_t a = count_in_file(file("console.log"), near);
        const std::size_t b = count_in_file(file("console.log"), nearer);
        bool dated = false;
        for (int i = 0; i < 10 && !dated; ++i) {
            sock_request(file("wifi.sock"), "snr " + std::to_string(++snr));
            dated = txtest::wait_until(
                [&] {
                    return count_in_file(file("console.log"), near) > a ||
                           (nearer != near && count_in_file(file("console.log"), nearer) > b);
                },
                1500);
        }
        EXPECT_TRUE(dated) << read_file(file("console.log"));
        still_works();
        // The supervision loop still takes in a new input at once.
        const std::size_t formats = count_in_file(file("console.log"), "[host] SDI input format");
        ASSERT_TRUE(answer_ok(board(snr % 2 ? "sdi 12" : "sdi 24")));
        EXPECT_TRUE(another("console.log", "[host] SDI input format", formats));
    }
    EXPECT_EQ(count_in_file(file("console.log"), "network connect timeout"), 0u)
        << "the peer was never taken for lost";
    // Malformed steps move nothing.
    for (const char* bad : {"clock", "clock step", "clock step x", "clock step 99999999999",
                            "clock jump 5", "flash", "flash fail", "flash fail read"}) {
        const std::string a = board(bad);
        EXPECT_NE(a.find("\"ok\":false"), std::string::npos) << bad << ": " << a;
    }
}

} // namespace
