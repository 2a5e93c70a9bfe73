// Board control socket verbs of the front panel: lcd, cgram, leds, press, hold,
// release, wait, home, times, answered from the board model as the drivers
// leave it; press, wait and home against a panel loop that looks at the buttons
// as the unit does.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <sys/msg.h>
#include <thread>

#include "codec/msg_queue.h"
#include "hw/button_driver.h"
#include "hw/gpio_driver.h"
#include "hw/lcd_driver.h"
#include "hw/led_driver.h"
#include "menu/lcdmenu_manager.h"
#include "params/ctrl_sys_param.h"
#include "platform/clock.h"
#include "platform/panel.h"
#include "platform/screen.h"
#include "platform/sim/devices/board_model.h"
#include "platform/sim/devices/board_sock.h"
#include "platform/sim/sim_panel.h"
#include "support/board_fixture.h"
#include "support/sandbox.h"
#include "unit/menu/panel_fixture.h"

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
}

TEST_F(PanelVerbs, WithNoUnitLookingAtTheButtonsPressWaitAndHomeTimeOut) {
    // Nothing polls here: each verb gives up after its bound (capped short for
    // the test) and says so; press lets the button go again.
    sim::panel_set_wait_cap_ms(50);
    struct Case {
        const char* line;
        const char* answer;
    } cases[] = {
        {"press select", "{\"ok\":false,\"error\":\"timeout: the unit did not read the button\"}"},
        {"press exit 250",
         "{\"ok\":false,\"error\":\"timeout: the unit did not read the button\"}"},
        {"wait", "{\"ok\":false,\"error\":\"timeout: the unit is busy or a button is held\"}"},
        {"home", "{\"ok\":false,\"error\":\"timeout: the unit did not read its buttons\"}"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ask(c.line), c.answer) << c.line;
    sim::panel_set_wait_cap_ms(-1);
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
    for (const char* line : {"wait 0", "wait 4001", "wait soon"})
        EXPECT_EQ(ask(line), "{\"ok\":false,\"error\":\"wait time must be 1 to 4000 ms\"}") << line;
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

// A panel loop on the real clock: a poll, then the looks the button driver asks
// for, as the supervision loop does with nothing else to do.
class PanelLoop {
public:
    explicit PanelLoop(std::uint32_t pass_us = 0)
        : thread_([this, pass_us] {
              for (int i = 0; i < 100000 && !stop_.load(); ++i) {
                  ButtonDriver_poll();
                  platform::sleep_us(pass_us != 0 ? pass_us : ButtonDriver_lookDueUs());
              }
          }) {}
    ~PanelLoop() {
        stop_.store(true);
        thread_.join();
    }
    PanelLoop(const PanelLoop&) = delete;
    PanelLoop& operator=(const PanelLoop&) = delete;

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

std::atomic<int> g_commands{0};
std::atomic<int> g_busy_ms{0};

void count_command(int, int) {
    const int busy = g_busy_ms.load();
    if (busy > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(busy));
    g_commands.fetch_add(1);
}

// A unit that polls its buttons slowly (a busy main loop) still counts a short
// press: the button stays down until the unit has seen it twice, and the answer
// comes once the unit has carried out the command.
TEST(PanelPress, ASlowUnitCountsAShortPressAndIsDoneWithItAtTheAnswer) {
    BoardSession board(false);
    txtest::ConsoleCapture console;
    ButtonDriver_initialize();
    ButtonDriver_setCommandHandler(count_command);
    g_commands.store(0);
    {
        PanelLoop loop(60000);
        EXPECT_EQ(ask("press select 10"), "{\"ok\":true,\"home\":true}");
        EXPECT_EQ(g_commands.load(), 1);
        // A long hold repeats while it is held and sends nothing at the release.
        EXPECT_EQ(ask("press select 700"), "{\"ok\":true,\"home\":true}");
        EXPECT_EQ(g_commands.load(), 3);
    }
    {
        // A command that keeps the unit longer than the press waits: the answer
        // says so, and `wait` answers once the unit is done.
        PanelLoop loop;
        g_busy_ms.store(400);
        sim::panel_set_wait_cap_ms(100);
        EXPECT_EQ(ask("press up 20"),
                  "{\"ok\":false,\"error\":\"timeout: the unit is still busy with the press\"}");
        sim::panel_set_wait_cap_ms(-1);
        EXPECT_EQ(ask("wait"), "{\"ok\":true,\"home\":true}");
        EXPECT_EQ(g_commands.load(), 4);
        // nowait answers at the release; wait then sees the command through.
        EXPECT_EQ(ask("press down 20 nowait"), "{\"ok\":true}");
        EXPECT_EQ(ask("wait"), "{\"ok\":true,\"home\":true}");
        EXPECT_EQ(g_commands.load(), 5);
        g_busy_ms.store(0);
    }
    ButtonDriver_setCommandHandler(nullptr);
}

// The display thread tells that its effect's first step is done while it still
// holds the LCD, and `lcd` answers the screen from before a change under way: a
// wait for a whole screen ends only once that change is over, or a script reads
// the row half written.
TEST(PanelWait, AWholeScreenWaitsForTheChangeUnderWayToEnd) {
    BoardSession board(false);
    platform::panel_buttons_seen(0, 0);
    const sim::PanelLook before = sim::panel_last_look();
    sim::PanelWant want;
    want.after = before.looks - 1;
    want.whole = true;

    platform::screen_change_begin();
    platform::panel_effects_pending(false);
    sim::PanelLook last;
    EXPECT_FALSE(sim::panel_wait(want, 50, &last));
    EXPECT_TRUE(last.screen_changing);

    const auto start = std::chrono::steady_clock::now();
    std::thread drawer([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        platform::screen_change_end();
    });
    EXPECT_TRUE(sim::panel_wait(want, 5000, &last));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(90));
    EXPECT_FALSE(last.screen_changing);
    drawer.join();
}

// The display thread's work, stoppable: a pass, then the thread's own wait.
class DisplayLoop {
public:
    DisplayLoop()
        : thread_([this] {
              for (int i = 0; i < 100000 && !stop_.load(); ++i) {
                  DisplayManager_pass();
                  if (DisplayManager_waitForEffect(20) == kDisplayRunning)
                      platform::sleep_us(kDisplayPassUs);
              }
          }) {}
    ~DisplayLoop() {
        stop_.store(true);
        thread_.join();
    }
    DisplayLoop(const DisplayLoop&) = delete;
    DisplayLoop& operator=(const DisplayLoop&) = delete;

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The unit's menus in process, walked through the board socket: every answer
// comes with its screen on the LCD already (the list texts are written by the
// display thread), and home leaves any depth of menu.
class PanelScript : public txtest::PanelTest {
protected:
    PanelScript() : PanelTest(false) {}
    void SetUp() override {
        PanelTest::SetUp();
        ASSERT_EQ(iSysParamInit(), 0);
        txtest::write_file(box_.path("root/var/msgqueue"), "");
        ASSERT_EQ(iServerMsgQidInit(), 0);
        LcdManager_initialize();
        DisplayManager_init();
        display_.emplace();
        loop_.emplace();
    }
    void TearDown() override {
        loop_.reset();
        display_.reset();
        ::msgctl(iServerMsgId.load(), IPC_RMID, nullptr);
        iServerMsgId.store(-1);
        PanelTest::TearDown();
    }
    std::optional<DisplayLoop> display_;
    std::optional<PanelLoop> loop_;
};

TEST_F(PanelScript, EachAnswerComesWithItsScreenDrawnAndHomeLeavesAnyMenu) {
    using Screen = std::array<std::string, 2>;
    const Screen home = {"NO_VIDEO_IN WAIT", "       0M    0dB"};
    struct Step {
        const char* line;
        const char* answer;
        Screen screen; // "" : the row is not checked
    } steps[] = {
        {"home", "{\"ok\":true,\"home\":true,\"exits\":0}", home},
        {"press select", "{\"ok\":true,\"home\":false}", {"#Wireless setup ", " Network setup v"}},
        {"press down 30", "{\"ok\":true,\"home\":false}", {" Wireless setup ", "#Network setup v"}},
        {"press down", "{\"ok\":true,\"home\":false}", {" Network setup ^", "#Video         v"}},
        {"press select", "{\"ok\":true,\"home\":false}", {"#H.264 profile  ", " Video bit ratev"}},
        {"press select", "{\"ok\":true,\"home\":false}", {" H.264 profile  ", ""}},
        {"home", "{\"ok\":true,\"home\":true,\"exits\":3}", home},
        {"wait", "{\"ok\":true,\"home\":true}", home},
        // The top menu kept its entry; one exit leads home from there.
        {"press up", "{\"ok\":true,\"home\":false}", {" Network setup ^", "#Video         v"}},
        {"home", "{\"ok\":true,\"home\":true,\"exits\":1}", home},
    };
    for (const Step& st : steps) {
        EXPECT_EQ(ask(st.line), st.answer) << st.line;
        const Screen now = txtest::lcd_screen();
        for (int row = 0; row < 2; ++row) {
            if (!st.screen[row].empty()) {
                EXPECT_EQ(now[row], st.screen[row]) << st.line << ", row " << row;
            }
        }
    }
}
