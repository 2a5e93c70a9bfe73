// Board control socket verbs of the front panel: lcd, cgram, leds, press, hold,
// release, times, answered from the board model as the drivers leave it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "hw/gpio_driver.h"
#include "hw/lcd_driver.h"
#include "hw/led_driver.h"
#include "platform/clock.h"
#include "platform/sim/board_model.h"
#include "platform/sim/board_sock.h"
#include "support/board_fixture.h"
#include "support/sandbox.h"

using txtest::BoardSession;

namespace {

std::string ask(const char* line) {
    char out[sim::kBoardAnswerMax];
    std::size_t n = sim::board_handle_line(line, out, sizeof out);
    return std::string(out, n);
}

class PanelVerbs : public testing::Test {
protected:
    BoardSession board_;
    txtest::ConsoleCapture console_; // keeps the drivers' traces off the test output
};

} // namespace

TEST_F(PanelVerbs, LcdShowsTheVisibleColumnsEscapedAndTheRawCodes) {
    LcdDriver_initialize();
    LcdDriver_putString(0, 0, "Say \"hi\" \\ ok~}0123");
    LcdDriver_putChar(1, 0, 2);    // right arrow icon
    LcdDriver_putChar(1, 1, 0xDF); // a code outside ASCII
    LcdDriver_putString(1, 2, "x");
    LcdDriver_cursorBlink(1, 5);
    EXPECT_EQ(ask("lcd"),
              "{\"rows\":[\"Say \\\"hi\\\" \\\\ ok.}0\",\"..x             \"],"
              "\"codes\":[[83,97,121,32,34,104,105,34,32,92,32,111,107,126,125,48],"
              "[2,223,120,32,32,32,32,32,32,32,32,32,32,32,32,32]],"
              "\"cursor\":{\"row\":1,\"col\":5,\"on\":true,\"blink\":true},\"lost\":0}");
}

TEST_F(PanelVerbs, LcdCountsWritesTheControllerDropped) {
    LcdDriver_initialize();
    LcdDriver_writeCmd(0x80);
    // Two bus cycles back to back, with no time for the first to execute.
    for (std::uint8_t c : {'a', 'b'}) {
        LcdDriver_setDataBus(c);
        gpio_set(3, 11, 1);
        gpio_set(3, 20, 1);
        gpio_set(3, 20, 0);
    }
    std::string answer = ask("lcd");
    EXPECT_NE(answer.find("\"lost\":1}"), std::string::npos) << answer;
    EXPECT_EQ(answer.substr(0, 14), "{\"rows\":[\"a   ") << answer;
}

TEST_F(PanelVerbs, CgramListsTheEightUserCharacters) {
    LcdDriver_initialize();
    EXPECT_EQ(ask("cgram"), "{\"cgram\":[[4,14,21,4,4,4,4,0],[0,4,4,4,4,21,14,4],"
                            "[0,4,2,31,2,4,0,0],[0,0,0,0,0,0,0,31],[0,0,0,0,0,0,31,31],"
                            "[0,0,0,0,31,31,31,31],[0,0,31,31,31,31,31,31],"
                            "[31,31,31,31,31,31,31,31]]}");
}

TEST_F(PanelVerbs, LedsReportEachOutput) {
    EXPECT_EQ(ask("leds"), "{\"led0\":0,\"led1\":0,\"tally\":0,\"fan\":0}");
    LedDriver_initialize();
    Fan_Set();
    EXPECT_EQ(ask("leds"), "{\"led0\":1,\"led1\":0,\"tally\":0,\"fan\":1}");
    Led0_Clear();
    Led1_Set();
    Tally_Set();
    EXPECT_EQ(ask("leds"), "{\"led0\":0,\"led1\":1,\"tally\":1,\"fan\":1}");
    // An output switched back to an input no longer lights anything.
    gpio_init(0, 22, 0, 0);
    EXPECT_EQ(ask("leds"), "{\"led0\":0,\"led1\":1,\"tally\":1,\"fan\":0}");
}

TEST_F(PanelVerbs, ButtonsAreHeldReleasedAndPressed) {
    const char* names[] = {"up", "down", "left", "right", "select", "exit"};
    const std::uint8_t pins[][2] = {{3, 12}, {3, 8}, {3, 7}, {0, 28}, {3, 21}, {3, 22}};
    for (int i = 0; i < 6; ++i) {
        gpio_init(pins[i][0], pins[i][1], 0, 0);
        std::string hold = std::string("hold ") + names[i];
        std::string release = std::string("release ") + names[i];
        EXPECT_EQ(ask(hold.c_str()), "{\"ok\":true}");
        EXPECT_EQ(gpio_read(pins[i][0], pins[i][1]), 0) << names[i];
        for (int j = 0; j < 6; ++j) {
            if (j != i) {
                EXPECT_EQ(gpio_read(pins[j][0], pins[j][1]), 1) << names[j];
            }
        }
        EXPECT_EQ(ask(release.c_str()), "{\"ok\":true}");
        EXPECT_EQ(gpio_read(pins[i][0], pins[i][1]), 1) << names[i];
    }
    // press holds for at least the time asked (100 ms by default) and answers
    // after the release; with nothing reading the buttons it gives up waiting
    // for a poll 2 s after the time asked, and 1 s after the release.
    std::uint32_t t0 = platform::clock_ms();
    EXPECT_EQ(ask("press select"), "{\"ok\":true}");
    EXPECT_EQ(platform::clock_ms() - t0, 100u + 3000u);
    t0 = platform::clock_ms();
    EXPECT_EQ(ask("press exit 250"), "{\"ok\":true}");
    EXPECT_EQ(platform::clock_ms() - t0, 250u + 3000u);
    EXPECT_FALSE(sim::board_button_pressed(4));
    EXPECT_FALSE(sim::board_button_pressed(5));
}

TEST_F(PanelVerbs, BadButtonRequestsAreRefused) {
    const char* bad_button = "{\"ok\":false,\"error\":\"unknown button (up, down, left, right, "
                             "select, exit)\"}";
    const char* bad_time = "{\"ok\":false,\"error\":\"hold time must be 1 to 60000 ms\"}";
    EXPECT_EQ(ask("press"), bad_button);
    EXPECT_EQ(ask("hold UP"), bad_button);
    EXPECT_EQ(ask("release enter"), bad_button);
    for (const char* line : {"press up 0", "press up -5", "press up 60001", "press up 1x"})
        EXPECT_EQ(ask(line), bad_time) << line;
    EXPECT_FALSE(sim::board_button_pressed(0));
}

TEST(BoardModel, GpioRegistersBehaveAsTheBankDoes) {
    BoardSession board;
    const std::uint32_t out = txtest::gpio_reg(2, sim::kGpioDataOut);
    const std::uint32_t oe = txtest::gpio_reg(2, sim::kGpioOe);
    const std::uint32_t in = txtest::gpio_reg(2, sim::kGpioDataIn);
    EXPECT_EQ(sim::board_peek(oe), 0xFFFFFFFFu); // every pin an input at power-on
    sim::board_poke(oe, 0xFFFF0000u);
    sim::board_poke(out, 0x12345678u);
    EXPECT_EQ(sim::board_peek(in), 0x00005678u); // outputs read back, open inputs low
    sim::board_poke(in, 0xFFFFFFFFu);            // read-only
    EXPECT_EQ(sim::board_peek(in), 0x00005678u);
    sim::board_poke(txtest::gpio_reg(2, sim::kGpioSetDataOut), 0x00000081u);
    sim::board_poke(txtest::gpio_reg(2, sim::kGpioClearDataOut), 0x00000008u);
    EXPECT_EQ(sim::board_peek(out), 0x123456F1u);
}

TEST_F(PanelVerbs, TimesStampTheLastButtonChangeAndTheLastLatchedLcdWrite) {
    // Virtual clock: only the drivers' waits and the test move it.
    EXPECT_NE(ask("times").find("\"button_us\":0,\"lcd_us\":0,\"lcd_writes\":0}"),
              std::string::npos)
        << "nothing happened since power-on";
    LcdDriver_initialize();
    const sim::BoardTimes init = sim::board_times();
    EXPECT_GT(init.lcd_writes, 0u);
    EXPECT_EQ(init.button_us, 0u);

    platform::sleep_us(1000);
    ask("hold up");
    const sim::BoardTimes held = sim::board_times();
    EXPECT_EQ(held.button_us, held.now_us);
    EXPECT_EQ(held.lcd_writes, init.lcd_writes) << "a button writes nothing";
    ask("hold up"); // no change of state: the stamp stays
    platform::sleep_us(1000);
    EXPECT_EQ(sim::board_times().button_us, held.button_us);

    LcdDriver_putString(0, 0, "ab");
    const sim::BoardTimes drawn = sim::board_times();
    EXPECT_GE(drawn.lcd_writes, init.lcd_writes + 2) << "at least the two characters";
    EXPECT_GT(drawn.lcd_us, held.button_us);
    EXPECT_LE(drawn.lcd_us, drawn.now_us);

    platform::sleep_us(1000);
    ask("release up");
    EXPECT_GT(sim::board_times().button_us, drawn.lcd_us);
    EXPECT_NE(ask("times").find("\"lcd_writes\":" + std::to_string(drawn.lcd_writes) + "}"),
              std::string::npos);
}

// A unit that polls its buttons slowly (a busy main loop) still sees a short
// press as a press: down on two polls, then up on the next one.
TEST(PanelPress, ASlowPollSeesAShortPressDownTwiceThenUp) {
    BoardSession board(false); // real time: the poll runs on its own thread
    txtest::ConsoleCapture console;
    gpio_init(3, 21, 0, 0); // select
    std::atomic<bool> stop{false};
    std::atomic<int> down{0};
    std::atomic<int> up_after{0};
    std::thread poll([&] {
        for (int i = 0; i < 200 && !stop.load(); ++i) {
            if (gpio_read(3, 21) == 0)
                down.fetch_add(1);
            else if (down.load() > 0)
                up_after.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(60));
        }
    });
    EXPECT_EQ(ask("press select 10"), "{\"ok\":true}");
    const int down_at_answer = down.load();
    const int up_at_answer = up_after.load();
    stop.store(true);
    poll.join();
    EXPECT_GE(down_at_answer, 2) << "held until two polls saw it down";
    EXPECT_GE(up_at_answer, 1) << "answered once a poll saw it up again";
}
