#pragma once
// A freshly powered board with the GPIO banks mapped, on the virtual clock
// unless asked otherwise; everything is put back when it goes out of scope.
#include <gtest/gtest.h>

#include "hw/gpio_driver.h"
#include "platform/sim/devices/board_model.h"
#include "platform/sim/sim_clock.h"

namespace txtest {

class BoardSession {
public:
    explicit BoardSession(bool virtual_clock = true) {
        gpio_munmap();
        sim::board_reset();
        sim::clock_set_virtual(virtual_clock);
        mapped_ = gpio_mmap() == 0;
        EXPECT_TRUE(mapped_);
    }
    ~BoardSession() {
        gpio_munmap();
        sim::board_reset();
        sim::clock_set_virtual(false);
    }
    BoardSession(const BoardSession&) = delete;
    BoardSession& operator=(const BoardSession&) = delete;

    bool mapped() const { return mapped_; }

private:
    bool mapped_ = false;
};

// Physical address of a register of GPIO bank b.
inline std::uint32_t gpio_reg(int bank, std::uint32_t offset) {
    return sim::kGpioBankBase[static_cast<std::size_t>(bank)] + offset;
}

} // namespace txtest
