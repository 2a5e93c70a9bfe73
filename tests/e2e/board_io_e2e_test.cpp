// The board after start-up, seen through the board socket: fan on, LED1
// blinking while no peer is there, LED0 off, and the LCD controller model
// holding what the driver wrote without a single lost write.
#include <gtest/gtest.h>

#include <string>

#include "support/txsim_harness.h"

namespace {

constexpr int kEventMs = 15000;

} // namespace

TEST(BoardIoE2E, AfterStartUpFanRunsLed1BlinksAndTheLcdLostNothing) {
    txtest::TempDir tmp;
    txtest::TxsimOptions o;
    o.dir = tmp.file("unit");
    txtest::Txsim run(o);
    const std::string console = o.dir + "/console.log";
    ASSERT_TRUE(txtest::wait_for_loop(o.dir, kEventMs))
        << run.output() << txtest::read_file(console);
    const std::string sock = o.dir + "/board.sock";

    // LED1 toggles every 500 ms: sample for up to 3 s until both levels were seen.
    bool seen_on = false;
    bool seen_off = false;
    std::string leds;
    txtest::wait_until(
        [&] {
            leds = txtest::sock_request(sock, "leds");
            if (leds.find("\"led1\":1") != std::string::npos)
                seen_on = true;
            if (leds.find("\"led1\":0") != std::string::npos)
                seen_off = true;
            return seen_on && seen_off;
        },
        3000);
    EXPECT_TRUE(seen_on && seen_off) << leds;
    EXPECT_NE(leds.find("\"fan\":1"), std::string::npos) << leds;
    EXPECT_NE(leds.find("\"led0\":0"), std::string::npos) << leds;

    const std::string lcd = txtest::sock_request(sock, "lcd");
    EXPECT_EQ(lcd.rfind("{\"rows\":[", 0), 0u) << lcd;
    EXPECT_NE(lcd.find("\"lost\":0}"), std::string::npos) << lcd;
}
