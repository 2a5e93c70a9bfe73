// Display effects: the scroll, blink and dots sequences, step timing, the full
// table and stopping, seen on the board's LCD; and a screen redraw racing the
// display thread.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "hw/lcd_driver.h"
#include "menu/display_manager.h"
#include "platform/sim/devices/board_model.h"
#include "support/board_fixture.h"
#include "support/sandbox.h"

using txtest::BoardSession;

namespace {

std::string window(int row, int col, int width) {
    const sim::Hd44780Model m = sim::board_lcd();
    std::string s;
    for (int c = col; c < col + width; ++c)
        s += static_cast<char>(m.shown(row, c));
    return s;
}

class Effects : public testing::Test {
protected:
    void SetUp() override {
        LcdDriver_initialize();
        DisplayManager_init();
        console_.take();
    }
    void TearDown() override {
        DisplayManager_init();
        EXPECT_EQ(sim::board_lcd().lost(), 0u);
    }

    // Runs passes until the next step of a slot registered in step with the
    // others: the step is the first pass, the other 34 passes change nothing.
    static void one_step() {
        for (std::uint32_t i = 0; i < kDisplayTicks; ++i)
            DisplayManager_pass();
    }

    // What the window shows after each of n steps, from registration on.
    static std::vector<std::string> steps(int n, int row, int col, int width) {
        std::vector<std::string> out;
        for (int i = 0; i < n; ++i) {
            DisplayManager_pass();
            out.push_back(window(row, col, width));
            for (std::uint32_t k = 1; k < kDisplayTicks; ++k)
                DisplayManager_pass();
        }
        return out;
    }

    BoardSession board_;
    txtest::ConsoleCapture console_;
};

} // namespace

TEST_F(Effects, ScrollHoldsTheStartThenMovesAndWrapsAsItsWindowAllows) {
    struct Case {
        const char* text;
        std::uint8_t width;
        std::vector<std::string> shown;
    } cases[] = {
        // Wide windows show text, four spaces, text, ... endlessly.
        {"ABCDEFG",
         5,
         {"ABCDE", "ABCDE", "ABCDE", "BCDEF", "CDEFG", "DEFG ", "EFG  ", "FG   ", "G    ", "    A",
          "   AB", "  ABC", " ABCD", "ABCDE", "ABCDE", "ABCDE", "ABCDE", "BCDEF"}},
        // Narrow windows run the text out and start again at its beginning.
        {"ABCDEF",
         4,
         {"ABCD", "ABCD", "ABCD", "BCDE", "CDEF", "DEF ", "EF  ", "F   ", "ABCD", "ABCD", "ABCD",
          "ABCD", "BCDE"}},
    };
    for (const Case& c : cases) {
        DisplayManager_init();
        LcdDriver_putString(1, 0, "                ");
        ASSERT_EQ(DisplayManager_setDynamic(1, 3, c.text, c.width), 0) << c.text;
        EXPECT_EQ(steps(static_cast<int>(c.shown.size()), 1, 3, c.width), c.shown) << c.text;
        // Nothing outside the window was touched.
        EXPECT_EQ(window(1, 0, 3), "   ") << c.text;
        EXPECT_EQ(window(1, 3 + c.width, 16 - 3 - c.width), std::string(13 - c.width, ' '));
    }
}

TEST_F(Effects, ATextThatFitsIsWrittenOnceAndFreesItsSlot) {
    ASSERT_EQ(DisplayManager_setDynamic(0, 1, "Video", 5), 0);
    EXPECT_EQ(window(0, 0, 16), std::string(16, ' ')); // nothing before the first pass
    DisplayManager_pass();
    EXPECT_EQ(window(0, 0, 16), " Video          ");
    EXPECT_EQ(DisplayManager_slot(0).mode, DISPLAY_IDLE);
    // Its slot is the first free one again.
    EXPECT_EQ(DisplayManager_setDynamic(1, 0, "Tally", 15), 0);
}

TEST_F(Effects, BlinkAlternatesEverySeventHundredMilliseconds) {
    DisplayManager_setBlink(1, 8, "ON", 1);
    DisplayManager_setBlink(1, 12, "OFF", 0);
    std::vector<std::string> on, off;
    for (const std::string& w : steps(4, 1, 8, 7)) {
        on.push_back(w.substr(0, 2));
        off.push_back(w.substr(4, 3));
    }
    EXPECT_EQ(on, (std::vector<std::string>{"ON", "  ", "ON", "  "}));
    EXPECT_EQ(off, (std::vector<std::string>{"   ", "OFF", "   ", "OFF"}));

    // A step every 35 passes of 20 ms: nothing changes on the 34 passes between.
    DisplayManager_pass();
    const std::string shown = window(1, 8, 7);
    for (std::uint32_t i = 1; i < kDisplayTicks; ++i) {
        DisplayManager_pass();
        ASSERT_EQ(window(1, 8, 7), shown) << "pass " << i;
    }
    DisplayManager_pass();
    EXPECT_NE(window(1, 8, 7), shown);
}

TEST_F(Effects, DotsGrowToThreeAndStartAgain) {
    DisplayManager_setDots(0, 2, "Saving");
    EXPECT_EQ(steps(5, 0, 2, 9), (std::vector<std::string>{"Saving.  ", "Saving.. ", "Saving...",
                                                           "Saving   ", "Saving.  "}));
}

TEST_F(Effects, DotsWithATextTooLongComplainOnEveryPassUntilStopped) {
    DisplayManager_setDots(0, 0, "Fourteen chars");
    for (int i = 0; i < 3; ++i)
        DisplayManager_pass();
    EXPECT_EQ(console_.take(), "Dots error: buff is too long\n"
                               "Dots error: buff is too long\n"
                               "Dots error: buff is too long\n");
    EXPECT_EQ(window(0, 0, 16), std::string(16, ' '));
    DisplayManager_strStop(0);
    DisplayManager_pass();
    EXPECT_EQ(console_.take(), "");
}

TEST_F(Effects, ASixthEffectFindsTheTableFullAndIsNotShown) {
    const char* texts[] = {"one-scrolling-text", "two-scrolling-text", "three-scrolling",
                           "four-scrolling-text", "five-scrolling-text"};
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(DisplayManager_setDynamic(static_cast<std::uint32_t>(i % 2),
                                            static_cast<std::uint8_t>(i), texts[i], 4),
                  i);
    EXPECT_EQ(DisplayManager_setDynamic(1, 10, "sixth", 6), kDisplayNoSlot);
    DisplayManager_setBlink(1, 10, "ON", 1);
    DisplayManager_setDots(1, 10, "Wait");
    EXPECT_EQ(console_.take(), "Dynamic string table is full\n"
                               "Blink string table is full\n"
                               "Dots string table is full\n");
    DisplayManager_pass();
    EXPECT_EQ(window(1, 10, 6), "      ");

    // A stopped slot is free again; slot numbers beyond the table are ignored.
    DisplayManager_strStop(5);
    DisplayManager_strStop(255);
    EXPECT_EQ(DisplayManager_setDynamic(1, 10, "sixth", 6), kDisplayNoSlot);
    DisplayManager_strStop(3);
    EXPECT_EQ(DisplayManager_setDynamic(1, 10, "sixth", 6), 3);
    console_.take();
}

TEST_F(Effects, AfterStopAllNothingChangesButWhatWasWrittenStays) {
    DisplayManager_setDynamic(0, 0, "A long label that scrolls", 10);
    DisplayManager_setBlink(1, 0, "ON", 1);
    one_step();
    one_step();
    const std::string top = window(0, 0, 16), bottom = window(1, 0, 16);
    EXPECT_EQ(top, "A long lab      ");
    EXPECT_EQ(bottom, "                "); // blinked off on its second step
    DisplayManager_stopAllMotion();
    for (int i = 0; i < 10; ++i)
        one_step();
    EXPECT_EQ(window(0, 0, 16), top);
    EXPECT_EQ(window(1, 0, 16), bottom);
    for (int i = 0; i < kDisplaySlotCount; ++i)
        EXPECT_EQ(DisplayManager_slot(i).mode, DISPLAY_IDLE) << i;
}

TEST_F(Effects, ARedrawIsNeverOvertakenByAStepOfAnEffectItStopped) {
    // A blink due to step at once, and the display thread's pass starting while
    // a redraw holds the UI lock: the pass must wait for the whole redraw, and
    // then find the blink stopped. Had it taken the slot before, its write
    // would land over the new screen once the lock is free.
    LcdDriver_lock(); // the redraw begins
    DisplayManager_setBlink(0, 0, "ABCDEFGHIJKLMNOP", 1);
    std::thread display([] { DisplayManager_pass(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    DisplayManager_stopAllMotion();
    LcdDriver_putString(0, 0, "new screen      ");
    DisplayManager_setDynamic(1, 0, "row one", 16);
    LcdDriver_unlock(); // and ends
    display.join();
    EXPECT_EQ(window(0, 0, 16), "new screen      ");
    EXPECT_EQ(window(1, 0, 16), "row one         ");
}

TEST_F(Effects, TheThreadSleepsWhileNoEffectRunsAndARegistrationWakesIt) {
    // Nothing registered: the wait ends only by its bound.
    EXPECT_EQ(DisplayManager_waitForEffect(30), kDisplayWaitEnded);

    // A registration from the menu side ends the wait well before its bound
    // (a lost wake-up would show as kDisplayWaitEnded after 10 s).
    std::thread menu([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        DisplayManager_setBlink(0, 0, "ON", 1);
    });
    EXPECT_EQ(DisplayManager_waitForEffect(10000), kDisplayWoken);
    menu.join();

    // With an effect running there is no wait: the thread keeps its pace.
    EXPECT_EQ(DisplayManager_waitForEffect(10000), kDisplayRunning);

    // A text that fits frees its slot on its single step; the thread then
    // sleeps again, as after a stop.
    DisplayManager_stopAllMotion();
    DisplayManager_setDynamic(1, 0, "fits", 16);
    EXPECT_EQ(DisplayManager_waitForEffect(10000), kDisplayRunning);
    DisplayManager_pass();
    EXPECT_EQ(window(1, 0, 4), "fits");
    EXPECT_EQ(DisplayManager_waitForEffect(30), kDisplayWaitEnded);
}
