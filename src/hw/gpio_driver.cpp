// GPIO register access: mapping, clock enable, direction, output and input.
#include "hw/gpio_driver.h"

#include <array>
#include <atomic>
#include <mutex>

#include "platform/console.h"
#include "platform/regs.h"

namespace {

constexpr std::uint32_t kPrcmBase = 0x48180000u;
constexpr std::size_t kPrcmMapLen = 0x2FFF;
constexpr std::array<std::uint32_t, 4> kBankBase = {0x48032000u, 0x4804C000u, 0x481AC000u,
                                                    0x481AE000u};
constexpr std::size_t kBankMapLen = 511;

constexpr std::uint32_t kGpio0ClkCtrl = 0x155C;
constexpr std::uint32_t kGpio1ClkCtrl = 0x1560;
constexpr std::uint32_t kModuleModeMask = 0x3u;
constexpr std::uint32_t kModuleEnabled = 0x2u;

constexpr std::uint32_t kOe = 0x134;
constexpr std::uint32_t kDataIn = 0x138;
constexpr std::uint32_t kDataOut = 0x13C;

static_assert(kPrcmMapLen >= kGpio1ClkCtrl + 4, "clock controls inside the PRCM mapping");
static_assert(kBankMapLen >= kDataOut + 4, "bank registers inside the bank mapping");

constexpr std::array<const char*, 4> kMapFail = {"Map GPIO0 Fail", "Map GPIO1 Fail",
                                                 "Map GPIO2 Fail", "Map GPIO3 Fail"};

std::atomic<platform::RegRegion*> p_map_prcm{nullptr};
std::array<std::atomic<platform::RegRegion*>, 4> p_map_gpio{};
// One lock per bank around every read-modify-write of its registers.
std::array<std::mutex, 4> m_bankLock;

std::uint32_t with_mode(std::uint32_t reg, std::uint32_t mode) {
    return (reg & ~kModuleModeMask) | mode;
}

platform::RegRegion* bank_region(std::uint8_t bank) {
    return bank < p_map_gpio.size() ? p_map_gpio[bank].load() : nullptr;
}

// The level bit of a pin: any non-zero value drives it high.
std::uint32_t level_bit(std::uint8_t pin, std::uint8_t value) {
    return value != 0 ? 1u << pin : 0u;
}

} // namespace

int gpio_mmap() {
    platform::Fd mem = platform::regs_open();
    if (!mem.valid()) {
        platform::console_printf("Can't Open /dev/mem.\n");
        return -1;
    }
    platform::RegRegion* prcm = platform::regs_map(mem, kPrcmBase, kPrcmMapLen);
    if (prcm == nullptr) {
        platform::console_printf("Map RPCM Fail\n");
        return -1;
    }
    p_map_prcm.store(prcm);
    // GPIO0's clock is switched to enabled only when its module mode has bit 0
    // set; GPIO1's always.
    std::uint32_t clk0 = platform::reg_read32(prcm, kGpio0ClkCtrl);
    if (clk0 & 0x1u)
        platform::reg_write32(prcm, kGpio0ClkCtrl, with_mode(clk0, kModuleEnabled));
    std::uint32_t clk1 = platform::reg_read32(prcm, kGpio1ClkCtrl);
    platform::reg_write32(prcm, kGpio1ClkCtrl, with_mode(clk1, kModuleEnabled));

    for (std::size_t i = 0; i < kBankBase.size(); ++i) {
        platform::RegRegion* bank = platform::regs_map(mem, kBankBase[i], kBankMapLen);
        p_map_gpio[i].store(bank);
        if (bank == nullptr) {
            platform::console_printf("%s\n", kMapFail[i]);
            return -1;
        }
    }
    return 0;
}

void gpio_munmap() {
    platform::regs_unmap(p_map_prcm.exchange(nullptr));
    for (std::size_t i = 0; i < p_map_gpio.size(); ++i) {
        std::lock_guard<std::mutex> lock(m_bankLock[i]);
        platform::regs_unmap(p_map_gpio[i].exchange(nullptr));
    }
}

namespace {

// Drives pin of bank to value by a read-modify-write of DATAOUT, under the
// bank's lock so that other threads' pins of the bank are never lost. With
// dir Output the pin is made an output first; with Input it is only made an
// input and its level is left alone.
enum class PinDir { Keep, Output, Input };

void update_pin(std::uint8_t bank, std::uint8_t pin, PinDir dir, std::uint8_t value) {
    if (bank >= p_map_gpio.size() || pin > 31)
        return;
    std::lock_guard<std::mutex> lock(m_bankLock[bank]);
    platform::RegRegion* r = bank_region(bank);
    if (r == nullptr)
        return;
    const std::uint32_t bit = 1u << pin;
    if (dir != PinDir::Keep) {
        const std::uint32_t oe = platform::reg_read32(r, kOe);
        platform::reg_write32(r, kOe, dir == PinDir::Input ? oe | bit : oe & ~bit);
        if (dir == PinDir::Input)
            return;
    }
    const std::uint32_t out = platform::reg_read32(r, kDataOut);
    platform::reg_write32(r, kDataOut, (out & ~bit) | level_bit(pin, value));
}

} // namespace

void gpio_init(std::uint8_t bank, std::uint8_t pin, std::uint8_t is_output, std::uint8_t value) {
    update_pin(bank, pin, is_output == 0 ? PinDir::Input : PinDir::Output, value);
}

void gpio_set(std::uint8_t bank, std::uint8_t pin, std::uint8_t value) {
    update_pin(bank, pin, PinDir::Keep, value);
}

std::uint8_t gpio_read(std::uint8_t bank, std::uint8_t pin) {
    platform::RegRegion* r = bank_region(bank);
    if (r == nullptr || pin > 31)
        return 1;
    return static_cast<std::uint8_t>((platform::reg_read32(r, kDataIn) >> pin) & 1u);
}
