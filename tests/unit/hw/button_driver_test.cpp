// Front-panel buttons: short press, auto-repeat, several buttons, late polls,
// on the virtual clock with the board model's buttons.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "hw/button_driver.h"
#include "platform/clock.h"
#include "platform/sim/devices/board_model.h"
#include "platform/sim/sim_clock.h"
#include "platform/sim/sim_panel.h"
#include "support/board_fixture.h"
#include "support/sandbox.h"

using txtest::BoardSession;

namespace {

constexpr int kUp = 0, kSelect = 4, kExit = 5, kRight = 3;

struct Sent {
    int command;
    std::uint32_t at_ms; // since the fixture's start
};

std::vector<Sent> g_sent;
std::uint32_t g_origin = 0;

void record(int command, int arg) {
    EXPECT_EQ(arg, 0);
    g_sent.push_back({command, platform::clock_ms() - g_origin});
}

class Buttons : public testing::Test {
protected:
    void SetUp() override {
        g_sent.clear();
        ButtonDriver_setCommandHandler(record);
        ButtonDriver_initialize();
        g_origin = platform::clock_ms();
    }
    void TearDown() override { ButtonDriver_setCommandHandler(nullptr); }

    // Polls every period_ms for total_ms (the poll's own 50 us sleep included).
    static void poll_for(std::uint32_t total_ms, std::uint32_t period_ms = 5) {
        std::uint32_t begin = platform::clock_ms();
        for (int i = 0; i < 100000 && platform::clock_ms() - begin < total_ms; ++i) {
            ButtonDriver_poll();
            sim::clock_advance_us(period_ms * 1000 - 50);
        }
    }
    static std::vector<int> commands() {
        std::vector<int> out;
        for (const Sent& s : g_sent)
            out.push_back(s.command);
        return out;
    }

    BoardSession board_;
    txtest::ConsoleCapture console_;
};

} // namespace

TEST_F(Buttons, InitialisationReportsAndSendsNothing) {
    poll_for(100);
    EXPECT_TRUE(g_sent.empty());
    EXPECT_EQ(console_.take(), "Button Init Done\n");
}

TEST_F(Buttons, ShortPressSendsOnceAtTheRelease) {
    poll_for(20);
    sim::board_button_set(kRight, true);
    poll_for(100);
    EXPECT_TRUE(g_sent.empty());
    sim::board_button_set(kRight, false);
    std::uint32_t released = platform::clock_ms() - g_origin;
    poll_for(500);
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_sent[0].command, kRight);
    EXPECT_LE(g_sent[0].at_ms - released, 5u);
}

TEST_F(Buttons, LongPressRepeatsEveryThreeHundredMillisecondsAndNotAtTheRelease) {
    sim::board_button_set(kUp, true);
    std::uint32_t pressed = platform::clock_ms() - g_origin;
    poll_for(1000);
    sim::board_button_set(kUp, false);
    poll_for(200);
    ASSERT_EQ(g_sent.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        std::uint32_t due = pressed + 300u * static_cast<std::uint32_t>(i + 1);
        EXPECT_EQ(g_sent[i].command, kUp);
        EXPECT_GT(g_sent[i].at_ms, due) << i; // the hold must exceed 300 ms
        EXPECT_LE(g_sent[i].at_ms, due + 6) << i;
    }
}

TEST_F(Buttons, PressesTooShortToMeasureSendNothing) {
    // Seen in a single poll.
    sim::board_button_set(kSelect, true);
    ButtonDriver_poll();
    sim::board_button_set(kSelect, false);
    poll_for(50);
    // Started and ended between two polls.
    sim::board_button_set(kExit, true);
    sim::clock_advance_us(3000);
    sim::board_button_set(kExit, false);
    poll_for(50);
    // Held at initialisation and released before the first poll.
    sim::board_button_set(kUp, true);
    ButtonDriver_initialize();
    sim::board_button_set(kUp, false);
    poll_for(50);
    EXPECT_TRUE(g_sent.empty());
}

TEST_F(Buttons, TwoButtonsHeldTogetherEachFollowTheirOwnRecord) {
    sim::board_button_set(kSelect, true);
    poll_for(300);
    sim::board_button_set(kUp, true); // 300 ms later
    poll_for(400);
    sim::board_button_set(kSelect, false);
    sim::board_button_set(kUp, false);
    poll_for(50);
    // Select repeats at 305 and 605 ms of the run, Up at 305 ms of its own hold,
    // in the same poll as Select's second: button order then, Up before Select.
    ASSERT_EQ(commands(), (std::vector<int>{kSelect, kUp, kSelect}));
    EXPECT_EQ(g_sent[1].at_ms, g_sent[2].at_ms);
    // A short press of one while the other repeats.
    g_sent.clear();
    sim::board_button_set(kRight, true);
    poll_for(350);
    sim::board_button_set(kExit, true);
    poll_for(100);
    sim::board_button_set(kExit, false);
    poll_for(100);
    sim::board_button_set(kRight, false);
    poll_for(50);
    EXPECT_EQ(commands(), (std::vector<int>{kRight, kExit}));
}

TEST_F(Buttons, AfterALatePollTheMissedRepeatsFollowOnePerPoll) {
    sim::board_button_set(kUp, true);
    poll_for(400); // one repeat, press start moved to +300
    ASSERT_EQ(g_sent.size(), 1u);
    sim::clock_advance_us(2000000); // the loop stalls for 2 s
    std::vector<std::size_t> per_poll;
    for (int i = 0; i < 20; ++i) {
        std::size_t before = g_sent.size();
        ButtonDriver_poll();
        per_poll.push_back(g_sent.size() - before);
        sim::clock_advance_us(5000 - 50);
    }
    // Held about 2.4 s against a press start at +300: the schedule is seven
    // repeats behind, caught up one per poll, then quiet until the next 300 ms.
    std::vector<std::size_t> expected(20, 0);
    for (int i = 0; i < 7; ++i)
        expected[static_cast<std::size_t>(i)] = 1;
    EXPECT_EQ(per_poll, expected);
    sim::board_button_set(kUp, false);
    poll_for(50);
    EXPECT_EQ(g_sent.size(), 8u);
}

TEST_F(Buttons, PressedStateByIndex) {
    sim::board_button_set(kExit, true);
    EXPECT_EQ(ButtonDriver_isButtonPressed(kExit), 1);
    EXPECT_EQ(ButtonDriver_isButtonPressed(kUp), 0);
    EXPECT_EQ(ButtonDriver_isButtonPressed(6), 0);
    EXPECT_EQ(ButtonDriver_isButtonPressed(255), 0);
}

TEST_F(Buttons, EachLookSetsThePaceOfTheNextAndReportsWhatItMadeOfThePress) {
    // The loop looks again soon after a press is first seen (it must be seen
    // down twice to count), often while one is held, and at the idle pace
    // otherwise; each look tells the platform which buttons are down and which
    // holds already count, and only after the command it sent was carried out.
    static std::uint64_t looks_at_command;
    looks_at_command = 0;
    ButtonDriver_setCommandHandler([](int command, int arg) {
        looks_at_command = sim::panel_last_look().looks;
        record(command, arg);
    });
    struct Step {
        const char* what;
        int button; // changed before the look: pressed (>= 0) or all released (-1)
        std::uint32_t advance_ms;
        std::uint32_t due_us;
        std::uint8_t down, measured;
    } steps[] = {
        {"idle", -1, 5, kButtonLookIdleUs, 0, 0},
        {"select first seen", kSelect, 0, kButtonLookConfirmUs, 1u << kSelect, 0},
        {"select measured", kSelect, 5, kButtonLookHeldUs, 1u << kSelect, 1u << kSelect},
        {"up first seen beside it", kUp, 3, kButtonLookConfirmUs, 1u << kSelect | 1u << kUp,
         1u << kSelect},
        {"both measured", kUp, 5, kButtonLookHeldUs, 1u << kSelect | 1u << kUp,
         1u << kSelect | 1u << kUp},
        {"both released", -1, 10, kButtonLookIdleUs, 0, 0},
    };
    for (const Step& st : steps) {
        if (st.button >= 0) {
            sim::board_button_set(st.button, true);
        } else {
            sim::board_button_set(kSelect, false);
            sim::board_button_set(kUp, false);
        }
        sim::clock_advance_us(st.advance_ms * 1000u);
        const std::uint64_t before = sim::panel_last_look().looks;
        ButtonDriver_look();
        const sim::PanelLook look = sim::panel_last_look();
        EXPECT_EQ(look.looks, before + 1) << st.what;
        EXPECT_EQ(look.down, st.down) << st.what;
        EXPECT_EQ(look.measured, st.measured) << st.what;
        EXPECT_EQ(ButtonDriver_lookDueUs(), st.due_us) << st.what;
    }
    // The release's look sent both commands before it reported.
    EXPECT_EQ(commands(), (std::vector<int>{kUp, kSelect}));
    EXPECT_LT(looks_at_command, sim::panel_last_look().looks);
}
