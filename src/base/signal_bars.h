#pragma once
// Signal bars of the Wi-Fi link, counted from the module's signal level (0 to
// 100). The control process shows them and adapts the encoder's bit rate to
// them; the front panel program draws them from the same level.
#include <cstdint>

constexpr int kSignalBarsMax = 5;

// The lowest level of each bar count, from the most bars down; a level below
// the last step gives one bar.
struct SignalBarStep {
    std::uint32_t level;
    int bars;
};
constexpr SignalBarStep kSignalBarSteps[] = {{50, 5}, {40, 4}, {30, 3}, {15, 2}};

constexpr int iSignalBarsForLevel(std::uint32_t level) {
    for (const SignalBarStep& step : kSignalBarSteps)
        if (level >= step.level)
            return step.bars;
    return 1;
}

namespace signal_bars_detail {
// Steps fall in level and count down one bar at a time from the most to two.
constexpr bool steps_well_formed() {
    int bars = kSignalBarsMax;
    std::uint32_t above = ~std::uint32_t{0};
    for (const SignalBarStep& step : kSignalBarSteps) {
        if (step.bars != bars || step.level >= above)
            return false;
        above = step.level;
        --bars;
    }
    return bars == 1;
}
} // namespace signal_bars_detail
static_assert(signal_bars_detail::steps_well_formed(), "signal bar steps out of order");
