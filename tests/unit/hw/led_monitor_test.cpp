// LEDs, tally lamp and fan, and the link LED monitor's states and blink timing
// on the virtual clock.
#include <gtest/gtest.h>

#include <vector>

#include "hw/led_driver.h"
#include "hw/led_monitor.h"
#include "platform/clock.h"
#include "platform/sim/devices/board_model.h"
#include "platform/sim/sim_clock.h"
#include "support/board_fixture.h"
#include "support/sandbox.h"

using txtest::BoardSession;

namespace {

struct Leds {
    int led0, led1, tally, fan;
    bool operator==(const Leds& o) const {
        return led0 == o.led0 && led1 == o.led1 && tally == o.tally && fan == o.fan;
    }
};

std::ostream& operator<<(std::ostream& os, const Leds& l) {
    return os << "led0=" << l.led0 << " led1=" << l.led1 << " tally=" << l.tally
              << " fan=" << l.fan;
}

Leds leds() {
    sim::BoardLeds b = sim::board_leds();
    return Leds{b.led0, b.led1, b.tally, b.fan};
}

class LedMonitor : public testing::Test {
protected:
    void SetUp() override {
        monitor_reset();
        LedDriver_initialize();
    }
    BoardSession board_;
    txtest::ConsoleCapture console_;
};

} // namespace

TEST_F(LedMonitor, InitialisationLightsLed0OnlyAndStartUpThenRunsTheFan) {
    EXPECT_EQ(console_.take(), "Led TALLY FAN Init Done\n");
    EXPECT_EQ(leds(), (Leds{1, 0, 0, 0}));
    Fan_Set();
    EXPECT_EQ(leds(), (Leds{1, 0, 0, 1}));
    Fan_Clear();
    EXPECT_EQ(leds().fan, 0);
}

TEST_F(LedMonitor, DriverSwitchesEachOutputAndReadsTheTallyBack) {
    Led1_Set();
    Tally_Set();
    EXPECT_EQ(leds(), (Leds{1, 1, 1, 0}));
    EXPECT_EQ(Tally_Read(), 1);
    Led0_Clear();
    Tally_Clear();
    EXPECT_EQ(leds(), (Leds{0, 1, 0, 0}));
    EXPECT_EQ(Tally_Read(), 0);
    Led1_Clear();
    Led0_Set();
    EXPECT_EQ(leds(), (Leds{1, 0, 0, 0}));
}

TEST_F(LedMonitor, SteadyStatesAndTheTallyLampInBothModes) {
    struct Case {
        int state, mode, tally_before;
        Leds after;
    };
    // Both LEDs start lit, so every case also shows that the other LED goes off.
    const Case cases[] = {
        {0, 0, 1, {0, 0, 1, 0}}, {0, 1, 1, {0, 0, 1, 0}}, {1, 1, 0, {1, 0, 0, 0}},
        {1, 1, 1, {1, 0, 1, 0}}, {3, 1, 1, {0, 0, 0, 0}}, {3, 0, 1, {0, 0, 1, 0}},
        {4, 1, 0, {0, 1, 1, 0}}, {4, 0, 0, {0, 1, 0, 0}}, {4, 0, 1, {0, 1, 1, 0}},
    };
    for (const Case& c : cases) {
        Led0_Set();
        Led1_Set();
        if (c.tally_before)
            Tally_Set();
        else
            Tally_Clear();
        EXPECT_EQ(monitor_update_led(c.state, c.mode), 0);
        EXPECT_EQ(leds(), c.after) << "state " << c.state << " mode " << c.mode;
    }
}

TEST_F(LedMonitor, UnknownStatesChangeNothing) {
    Led1_Set();
    Tally_Set();
    Fan_Set();
    for (int state : {-1, 6, 100}) {
        EXPECT_EQ(monitor_update_led(state, 1), -1) << state;
        EXPECT_EQ(leds(), (Leds{1, 1, 1, 1})) << state;
    }
    EXPECT_EQ(monitor_switch_led(1, 2, 1), -1);
    EXPECT_EQ(console_.take(),
              "Led TALLY FAN Init Done\nNew LED state is neither off nor on in switch LED\n");
}

TEST_F(LedMonitor, BlinkStepsEveryFiveHundredMillisecondsStartingWithOn) {
    // State 5 every 5 ms for 3 s: LED1 toggles at most once per 500 ms, first
    // to on, and in link-status mode the tally lamp goes with it.
    std::vector<std::uint32_t> changes;
    int last = 0;
    const std::uint32_t start = platform::clock_ms();
    for (int pass = 0; pass < 600; ++pass) {
        EXPECT_EQ(monitor_update_led(5, 1), 0);
        Leds l = leds();
        ASSERT_EQ(l.led0, 0);
        ASSERT_EQ(l.tally, l.led1);
        if (l.led1 != last) {
            changes.push_back(platform::clock_ms() - start);
            last = l.led1;
        }
        sim::clock_advance_us(5000);
    }
    ASSERT_EQ(changes.size(), 6u);
    EXPECT_EQ(changes[0], 0u);
    for (std::size_t i = 1; i < changes.size(); ++i) {
        EXPECT_GE(changes[i] - changes[i - 1], 500u);
        EXPECT_LE(changes[i] - changes[i - 1], 505u);
    }
    // The first toggle switched LED1 on.
    EXPECT_EQ(changes.size() % 2, 0u);
    EXPECT_EQ(leds().led1, 0);
}

TEST_F(LedMonitor, BlinkOfLed0AndInRemoteModeLeavesTheTallyToThePeer) {
    Tally_Set();
    Led1_Set();
    EXPECT_EQ(monitor_update_led(2, 0), 0);
    EXPECT_EQ(leds(), (Leds{1, 0, 1, 0}));
    sim::clock_advance_us(499000);
    monitor_update_led(2, 0);
    EXPECT_EQ(leds().led0, 1);
    sim::clock_advance_us(1000);
    monitor_update_led(2, 0);
    EXPECT_EQ(leds(), (Leds{0, 0, 1, 0}));
    // Blinking LED1 in Remote mode never touches the lamp either.
    sim::clock_advance_us(500000);
    monitor_update_led(5, 0);
    EXPECT_EQ(leds(), (Leds{0, 1, 1, 0}));
}

TEST_F(LedMonitor, ASteadyStateKeepsTheBlinkPhaseForTheNextBlink) {
    monitor_update_led(5, 1); // first step: on
    EXPECT_EQ(leds().led1, 1);
    monitor_update_led(3, 1); // steady off
    EXPECT_EQ(leds().led1, 0);
    sim::clock_advance_us(200000);
    monitor_update_led(5, 1); // within 500 ms of the last step: nothing
    EXPECT_EQ(leds().led1, 0);
    sim::clock_advance_us(300000);
    monitor_update_led(5, 1); // the stored phase was on, so this step is off
    EXPECT_EQ(leds().led1, 0);
    sim::clock_advance_us(500000);
    monitor_update_led(5, 1);
    EXPECT_EQ(leds().led1, 1);
}

TEST_F(LedMonitor, BlinkKeepsItsPaceAcrossTheMillisecondWrap) {
    // Put the clock 1.2 s before the 32-bit millisecond counter wraps.
    std::uint64_t now_us = platform::clock_us();
    std::uint64_t wrap_us = ((now_us / 1000 >> 32) + 1) * (std::uint64_t{1} << 32) * 1000;
    sim::clock_advance_us(wrap_us - 1200000 - now_us);
    int toggles = 0;
    int last = leds().led1;
    for (int pass = 0; pass < 500; ++pass) { // 2.5 s in 5 ms passes
        monitor_update_led(5, 1);
        if (leds().led1 != last) {
            ++toggles;
            last = leds().led1;
        }
        sim::clock_advance_us(5000);
    }
    EXPECT_EQ(toggles, 5);
}
