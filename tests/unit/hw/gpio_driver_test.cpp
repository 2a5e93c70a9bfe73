// GPIO mapping, clock control, direction/output/input and the atomicity of the
// read-modify-write across threads, against the board model.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "hw/gpio_driver.h"
#include "platform/sim/devices/board_model.h"
#include "support/board_fixture.h"
#include "support/sandbox.h"

using txtest::BoardSession;
using txtest::gpio_reg;

namespace {

// Absolute addresses of the two clock-control registers in the board model, the PRCM base plus
// each register's offset, which the tests poke before mapping and peek after.
constexpr std::uint32_t kGpio0Clk = sim::kPrcmBase + sim::kPrcmGpio0ClkCtrl;
constexpr std::uint32_t kGpio1Clk = sim::kPrcmBase + sim::kPrcmGpio1ClkCtrl;

} // namespace

TEST(GpioDriver, ClockControlRule) {
    // GPIO0's module mode becomes 2 only when its bit 0 is set; GPIO1's always.
    // The bits above the mode field are kept.
    struct Case {
        std::uint32_t before, after;
    };
    // For GPIO0 the low two bits become 2 only when bit 0 was set, so 0x00030001 and 0x00030003
    // both end as 0x00030002, while 0x00030000 and 0xFFFFFFFC, with bit 0 clear, come back
    // unchanged.
    const Case gpio0[] = {{0x00030000, 0x00030000}, {0x00030001, 0x00030002},
                          {0x00030002, 0x00030002}, {0x00030003, 0x00030002},
                          {0xFFFFFFFC, 0xFFFFFFFC}, {0xFFFFFFFD, 0xFFFFFFFE}};
    // GPIO1's low two bits end as 2 whatever they held: 0x00030000 becomes 0x00030002 and
    // 0xFFFFFFFF becomes 0xFFFFFFFE, with the upper bits untouched.
    const Case gpio1[] = {{0x00030000, 0x00030002},
                          {0x00030001, 0x00030002},
                          {0x00000003, 0x00000002},
                          {0xFFFFFFFF, 0xFFFFFFFE}};
    for (const Case& c : gpio0) {
        // Unmapping first makes each gpio_mmap a fresh start, and the reset comes before the poke
        // so the seeded value is the one the mapping finds.
        gpio_munmap();
        sim::board_reset();
        sim::board_poke(kGpio0Clk, c.before);
        ASSERT_EQ(gpio_mmap(), 0);
        EXPECT_EQ(sim::board_peek(kGpio0Clk), c.after) << std::hex << c.before;
    }
    for (const Case& c : gpio1) {
        gpio_munmap();
        sim::board_reset();
        sim::board_poke(kGpio1Clk, c.before);
        ASSERT_EQ(gpio_mmap(), 0);
        EXPECT_EQ(sim::board_peek(kGpio1Clk), c.after) << std::hex << c.before;
    }
    // This test has no BoardSession, so it leaves the driver unmapped and the model reset itself
    // for the tests that follow.
    gpio_munmap();
    sim::board_reset();
}

TEST(GpioDriver, MappingFailuresAreReportedAndEarlierMappingsStay) {
    struct Case {
        bool fail_open;
        std::uint32_t fail_map;
        const char* message;
        bool bank0_usable, bank3_usable;
    };
    // A failing open or PRCM map leaves no bank usable, while a failing GPIO1 or GPIO3 map leaves
    // bank 0, mapped before it, still in use; bank 3 is unusable in all four cases.
    const Case cases[] = {
        {true, 0, "Can't Open /dev/mem.\n", false, false},
        {false, sim::kPrcmBase, "Map RPCM Fail\n", false, false},
        {false, sim::kGpioBankBase[1], "Map GPIO1 Fail\n", true, false},
        {false, sim::kGpioBankBase[3], "Map GPIO3 Fail\n", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        gpio_munmap();
        sim::board_reset();
        sim::board_fail_open(c.fail_open);
        sim::board_fail_map(c.fail_map);
        txtest::ConsoleCapture console;
        EXPECT_EQ(gpio_mmap(), -1);
        EXPECT_EQ(console.take(), c.message);
        // Whatever is not mapped is left alone: outputs do nothing and inputs
        // read released.
        gpio_init(0, 3, 1, 1);
        gpio_init(3, 4, 1, 1);
        // Pin 0.3 drives the tally light and pin 3.4 drives LED0, so each light shows whether
        // writes to that bank reached the model.
        EXPECT_EQ(sim::board_leds().tally, c.bank0_usable);
        EXPECT_EQ(sim::board_leds().led0, c.bank3_usable);
        sim::board_button_set(0, true); // Up on 3.12
        gpio_init(3, 12, 0, 0);
        // Pressed but on an unmapped bank, 3.12 still reads 1, the released level of an active-low
        // button.
        EXPECT_EQ(gpio_read(3, 12), 1);
    }
    gpio_munmap();
    sim::board_reset();
}

TEST(GpioDriver, InitAndSetChangeOnlyTheirPin) {
    BoardSession board;
    // Bank 3's output-enable and data-out registers; a clear output-enable bit makes the pin an
    // output.
    const std::uint32_t oe = gpio_reg(3, sim::kGpioOe);
    const std::uint32_t out = gpio_reg(3, sim::kGpioDataOut);
    struct Case {
        std::uint8_t is_output, value;
        std::uint32_t oe_before, out_before, oe_after, out_after;
    };
    // gpio_init(3, 4, ...) on registers with neighbouring bits both ways.
    const Case cases[] = {
        {1, 1, 0xFFFFFFFF, 0x00000000, 0xFFFFFFEF, 0x00000010},
        {1, 1, 0x5A5A5A5A, 0xA5A5A5A5, 0x5A5A5A4A, 0xA5A5A5B5},
        {1, 0, 0x00000010, 0xFFFFFFFF, 0x00000000, 0xFFFFFFEF},
        {0, 1, 0x00000000, 0x12345678, 0x00000010, 0x12345678},
        {0, 0, 0xFFFFFFEF, 0x00000010, 0xFFFFFFFF, 0x00000010},
    };
    // Pin 4 is mask 0x10. As an output its enable bit is cleared and its data bit set to the value
    // (0x5A5A5A5A becomes 0x5A5A5A4A, 0xA5A5A5A5 becomes 0xA5A5A5B5); as an input its enable bit
    // is set and data-out is left alone, whatever the value.
    for (const Case& c : cases) {
        sim::board_poke(oe, c.oe_before);
        sim::board_poke(out, c.out_before);
        gpio_init(3, 4, c.is_output, c.value);
        EXPECT_EQ(sim::board_peek(oe), c.oe_after) << std::hex << c.oe_before;
        EXPECT_EQ(sim::board_peek(out), c.out_after) << std::hex << c.out_before;
    }
    // gpio_init(3, 4, 1, 1) from power-on lights LED0 and nothing else.
    sim::board_reset();
    gpio_init(3, 4, 1, 1);
    EXPECT_EQ(sim::board_peek(oe), 0xFFFFFFEFu);
    EXPECT_EQ(sim::board_peek(out), 0x00000010u);
    EXPECT_TRUE(sim::board_leds().led0);
    EXPECT_FALSE(sim::board_leds().led1);

    // Pins 31 and 0, at both ends of the register, show that each set clears only its own bit.
    sim::board_poke(out, 0xFFFFFFFF);
    gpio_set(3, 31, 0);
    EXPECT_EQ(sim::board_peek(out), 0x7FFFFFFFu);
    gpio_set(3, 31, 1);
    gpio_set(3, 0, 0);
    EXPECT_EQ(sim::board_peek(out), 0xFFFFFFFEu);
    // Banks above 3 are ignored.
    gpio_set(4, 0, 1);
    gpio_init(7, 0, 1, 1);
    EXPECT_EQ(sim::board_peek(out), 0xFFFFFFFEu);
}

TEST(GpioDriver, ReadsButtonsActiveLowAndOutputsAsDriven) {
    BoardSession board;
    gpio_init(0, 28, 0, 0); // Right
    gpio_init(3, 12, 0, 0); // Up
    // Both released buttons read 1; pressing board button 3 pulls only 0.28 low, and button 0 only
    // 3.12.
    EXPECT_EQ(gpio_read(0, 28), 1);
    EXPECT_EQ(gpio_read(3, 12), 1);
    sim::board_button_set(3, true);
    EXPECT_EQ(gpio_read(0, 28), 0);
    EXPECT_EQ(gpio_read(3, 12), 1);
    sim::board_button_set(3, false);
    sim::board_button_set(0, true);
    EXPECT_EQ(gpio_read(0, 28), 1);
    EXPECT_EQ(gpio_read(3, 12), 0);
    // An output reads back the level it drives.
    gpio_init(0, 3, 1, 1);
    // An output pin's input bit follows the level it drives, so gpio_read works on outputs too.
    EXPECT_EQ(gpio_read(0, 3), 1);
    gpio_set(0, 3, 0);
    EXPECT_EQ(gpio_read(0, 3), 0);
}

TEST(GpioDriver, WritersOnDifferentThreadsNeverLoseEachOthersPins) {
    // Each thread toggles its own output of bank 3 and reads it straight back. A
    // read-modify-write that is not atomic sooner or later writes back another
    // thread's stale bit, which that thread then sees.
    BoardSession board;
    // Three pins of one bank, so all three threads read-modify-write the same data-out register.
    constexpr std::uint8_t kPins[] = {4, 10, 19};
    for (std::uint8_t pin : kPins)
        gpio_init(3, pin, 1, 0);
    constexpr int kRounds = 300000;
    std::atomic<int> mismatches{0};
    std::atomic<bool> go{false};
    auto writer = [&](std::uint8_t pin) {
        // Spinning on go releases the writers together so their writes overlap.
        while (!go.load())
            std::this_thread::yield();
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (int i = 0; i < kRounds && std::chrono::steady_clock::now() < deadline; ++i) {
            std::uint8_t level = static_cast<std::uint8_t>(i & 1);
            gpio_set(3, pin, level);
            // Only this thread writes this pin, so a readback other than what it just wrote means
            // another thread put back a stale copy of this bit.
            if (gpio_read(3, pin) != level)
                mismatches.fetch_add(1);
        }
        // Each writer leaves its pin high, so the final check catches a stale low written back
        // after the last round.
        gpio_set(3, pin, 1);
    };
    std::thread a(writer, kPins[0]), b(writer, kPins[1]), c(writer, kPins[2]);
    go.store(true);
    a.join();
    b.join();
    c.join();
    EXPECT_EQ(mismatches.load(), 0);
    for (std::uint8_t pin : kPins)
        EXPECT_EQ(gpio_read(3, pin), 1) << int(pin);
}
