// The board socket's `lcd` read while the unit redraws: every answer is one
// whole screen, never rows of two (a reader in the middle of a redraw once got
// ".mware upddate .").
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "hw/lcd_driver.h"
#include "platform/sim/devices/board_sock.h"
#include "support/board_fixture.h"
#include "support/sandbox.h"

namespace {

struct Screen {
    const char* rows[2];
};

// Screens that differ in every cell, so that any mix shows.
constexpr Screen kScreens[] = {
    {{"Firmware update ", " in progress... "}},
    {{"0123456789ABCDEF", "fedcba9876543210"}},
    {{"                ", "                "}}, // the blank start, before the first redraw
};

// Draws the screen as the menus do: the whole of it under the driver's lock,
// a row at a time.
void draw(const Screen& s) {
    LcdDriverLock hold;
    LcdDriver_putString(0, 0, s.rows[0]);
    LcdDriver_putString(1, 0, s.rows[1]);
}

} // namespace

TEST(LcdScreen, ReadsDuringRedrawsAnswerWholeScreens) {
    txtest::TempSandbox box;
    txtest::BoardSession board(false); // real time: the reader runs beside the writes
    txtest::ConsoleCapture console;
    LcdDriver_initialize();
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < 400; ++i)
            draw(kScreens[i % 2]);
        done.store(true);
    });
    int reads = 0;
    int mixed = 0;
    std::string first_mix;
    while (!done.load() && reads < 1000000) {
        char out[sim::kBoardAnswerMax];
        const std::size_t n = sim::board_handle_line("lcd", out, sizeof out);
        const auto a = nlohmann::json::parse(std::string(out, n), nullptr, false);
        ASSERT_TRUE(a.is_object()) << std::string(out, n);
        const std::string top = a["rows"][0].get<std::string>();
        const std::string bottom = a["rows"][1].get<std::string>();
        bool whole = false;
        for (const Screen& s : kScreens)
            whole = whole || (top == s.rows[0] && bottom == s.rows[1]);
        if (!whole && mixed++ == 0)
            first_mix = "'" + top + "' / '" + bottom + "'";
        ++reads;
    }
    writer.join();
    EXPECT_EQ(mixed, 0) << mixed << " of " << reads << " reads mixed screens, first " << first_mix;
    EXPECT_GT(reads, 100) << "too few reads fell into the redraws";
}
