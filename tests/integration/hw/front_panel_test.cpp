// The front panel in process on the real clock: the start-up order of the panel
// drivers, a supervision-like loop blinking LED1 and polling the buttons, several
// threads writing the LCD at once, all watched through board.sock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <vector>

#include "hw/button_driver.h"
#include "hw/gpio_driver.h"
#include "hw/lcd_driver.h"
#include "hw/led_driver.h"
#include "hw/led_monitor.h"
#include "platform/clock.h"
#include "platform/fd.h"
#include "platform/sim/devices/board_model.h"
#include "platform/sim/devices/board_sock.h"
#include "support/sandbox.h"
#include "support/unix_client.h"

namespace {

class BoardClient {
public:
    explicit BoardClient(const std::string& path) {
        fd_ = txtest::unix_connect(path, 10);
        connected_ = fd_.valid();
    }
    bool connected() const { return connected_; }

    std::string ask(const std::string& line) {
        std::string req = line + "\n";
        if (::send(fd_.get(), req.data(), req.size(), MSG_NOSIGNAL) != ssize_t(req.size()))
            return "";
        std::string got;
        char buf[512];
        for (int i = 0; i < 64 && got.find('\n') == std::string::npos; ++i) {
            ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
            if (n <= 0)
                break;
            got.append(buf, static_cast<std::size_t>(n));
        }
        return got.substr(0, got.find('\n'));
    }

private:
    platform::Fd fd_;
    bool connected_ = false;
};

std::mutex g_cmd_lock;
std::vector<int> g_commands;

void on_command(int command, int) {
    std::lock_guard<std::mutex> lock(g_cmd_lock);
    g_commands.push_back(command);
}

class FrontPanel : public testing::Test {
protected:
    static void SetUpTestSuite() {
        box_ = new txtest::TempSandbox;
        ASSERT_EQ(sim::board_sock_start(), 0);
    }
    static void TearDownTestSuite() {
        delete box_;
        box_ = nullptr;
    }
    void SetUp() override {
        gpio_munmap();
        sim::board_reset();
        monitor_reset();
        // Start-up's order: map, LEDs, LCD, buttons, then the fan.
        ASSERT_EQ(gpio_mmap(), 0);
        LedDriver_initialize();
        LcdDriver_initialize();
        ButtonDriver_initialize();
        Fan_Set();
        ButtonDriver_setCommandHandler(on_command);
        std::lock_guard<std::mutex> lock(g_cmd_lock);
        g_commands.clear();
    }
    void TearDown() override {
        ButtonDriver_setCommandHandler(nullptr);
        gpio_munmap();
        sim::board_reset();
    }

    static txtest::TempSandbox* box_;
    txtest::ConsoleCapture console_;
};

txtest::TempSandbox* FrontPanel::box_ = nullptr;

} // namespace

TEST_F(FrontPanel, AfterStartUpTheFanRunsLed0IsLitAndTheLcdIsBlank) {
    BoardClient board(box_->path("board.sock"));
    ASSERT_TRUE(board.connected());
    EXPECT_EQ(board.ask("leds"), "{\"led0\":1,\"led1\":0,\"tally\":0,\"fan\":1}");
    EXPECT_EQ(board.ask("lcd"), "{\"rows\":[\"                \",\"                \"],"
                                "\"codes\":[[32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32],"
                                "[32,32,32,32,32,32,32,32,32,32,32,32,32,32,32,32]],"
                                "\"cursor\":{\"row\":0,\"col\":0,\"on\":false,\"blink\":false},"
                                "\"lost\":0}");
    EXPECT_EQ(console_.take(), "Led TALLY FAN Init Done\nLcd Init Done\nButton Init Done\n");
}

TEST_F(FrontPanel, NoPeerBlinksLed1WhileAPressReachesTheMenuOnce) {
    // The supervision loop's part: LED state 5 (no peer) in link-status tally
    // mode and a button poll, every 5 ms, for about 2 s.
    std::vector<std::uint32_t> toggles;
    std::atomic<bool> led0_seen{false}, tally_apart{false};
    std::thread loop([&] {
        int last = 0;
        std::uint32_t start = platform::clock_ms();
        for (int pass = 0; pass < 2000 && platform::clock_ms() - start < 2000; ++pass) {
            monitor_update_led(5, 1);
            ButtonDriver_poll();
            sim::BoardLeds l = sim::board_leds();
            if (l.led0)
                led0_seen.store(true);
            if (l.tally != l.led1)
                tally_apart.store(true);
            if (int(l.led1) != last) {
                toggles.push_back(platform::clock_ms());
                last = l.led1;
            }
            platform::sleep_us(5000);
        }
    });
    BoardClient board(box_->path("board.sock"));
    ASSERT_TRUE(board.connected());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(board.ask("press select 150"), "{\"ok\":true,\"home\":true}");
    loop.join();

    EXPECT_FALSE(led0_seen.load());
    EXPECT_FALSE(tally_apart.load());
    ASSERT_GE(toggles.size(), 3u);
    ASSERT_LE(toggles.size(), 4u);
    // Each toggle is seen up to one pass late, so the measured gaps may be a few
    // ms short of the 500 ms the monitor keeps.
    for (std::size_t i = 1; i < toggles.size(); ++i)
        EXPECT_GE(toggles[i] - toggles[i - 1], 480u);
    std::lock_guard<std::mutex> lock(g_cmd_lock);
    EXPECT_EQ(g_commands, std::vector<int>{4});
}

TEST_F(FrontPanel, ThreadsWritingTheLcdAtOnceLoseNothing) {
    // As the menus, the display effects and the wireless-status screen would:
    // each thread its own region, text, cursor and icon operations, at once.
    std::atomic<bool> go{false};
    auto writer = [&](int id) {
        while (!go.load())
            std::this_thread::yield();
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (int i = 0; i < 40 && std::chrono::steady_clock::now() < deadline; ++i) {
            switch (id) {
            case 0:
                LcdDriver_putString(0, 0, i % 2 ? "MENU ONE" : "menu two");
                LcdDriver_cursorOff();
                break;
            case 1:
                LcdDriver_putString(0, 8, i % 2 ? "<scroll>" : ">SCROLL<");
                break;
            default:
                LcdDriver_putString(1, 0, i % 2 ? "SIG 54dB" : "sig 12dB");
                LcdDriver_putChar(1, 15, static_cast<std::uint8_t>(3 + i % 5));
                LcdDriver_setDefaultIcon();
                break;
            }
        }
    };
    std::thread a(writer, 0), b(writer, 1), c(writer, 2);
    go.store(true);
    a.join();
    b.join();
    c.join();
    BoardClient board(box_->path("board.sock"));
    ASSERT_TRUE(board.connected());
    std::string lcd = board.ask("lcd");
    // Each thread's last text is whole: its 39th pass wrote the odd-numbered one.
    const std::string rows = "{\"rows\":[\"MENU ONE<scroll>\",\"SIG 54dB       .\"]";
    EXPECT_EQ(lcd.substr(0, rows.size()), rows) << lcd;
    EXPECT_NE(lcd.find("\"lost\":0}"), std::string::npos) << lcd;
    EXPECT_EQ(board.ask("cgram").substr(0, 29), "{\"cgram\":[[4,14,21,4,4,4,4,0]");
}
