// Channel frequency codes, the channel check and the DFS channel pick.
#include "link/wifi_channel.h"

#include <atomic>
#include <cstdlib>
#include <ctime>

#include "link/qtn_msg.h"
#include "platform/platform.h"

namespace {

constexpr char kFile[] = "wifi_channel.cpp";

std::atomic<std::uint8_t> m_lastDfsOrder{0};

// Only the first count entries of channels are looked at; the unused slots stay zero.
struct FreqChannels {
    std::uint8_t count;
    std::uint32_t channels[10];
};
// By frequency code.
constexpr FreqChannels kFreqChannels[] = {
    {2, {36, 40}},
    {2, {44, 48}},
    {2, {149, 153}},
    {2, {157, 161}},
    {10, {52, 56, 60, 64, 100, 104, 108, 112, 132, 136}},
};
// The static_assert below ties the table's length to the codes 0..WIFI_FREQ_DFS, so indexing by
// any code in range stays inside the table.
constexpr int kFreqCodes = static_cast<int>(sizeof kFreqChannels / sizeof kFreqChannels[0]);
static_assert(kFreqCodes == WIFI_FREQ_DFS + 1, "one entry per frequency code");

// Checked at compile time: every channel in dfs_channel must appear among the DFS entry's
// channels, so Check_currect_frequency accepts any channel Set_dfs_static_frequency orders.
constexpr bool dfs_table_matches_code() {
    for (std::uint32_t ch : dfs_channel) {
        bool found = false;
        for (std::uint32_t c : kFreqChannels[WIFI_FREQ_DFS].channels)
            found = found || c == ch;
        if (!found)
            return false;
    }
    return true;
}
static_assert(dfs_table_matches_code(), "every channel the unit orders passes the DFS check");

} // namespace

int MenuWireless_set_frequency(std::uint8_t code) {
    return iQtnMsgSetChannelFreq(code);
}

int Check_currect_frequency(int freqSelect, std::uint32_t channel) {
    if (freqSelect < 0 || freqSelect >= kFreqCodes) {
        platform::console_printf("freqSelect > 3\n");
        return 0;
    }
    const FreqChannels& f = kFreqChannels[freqSelect];
    // For example, code 1 and channel 48 match the second entry and return 1, while channel 52
    // under code 1 returns 0.
    for (std::uint8_t i = 0; i < f.count; ++i) {
        if (f.channels[i] == channel) {
            platform::console_printf("%s----%s----%d\n", kFile, __func__, __LINE__);
            return 1;
        }
    }
    platform::console_printf("%s----%s----%d\n", kFile, __func__, __LINE__);
    return 0;
}

int Set_dfs_static_frequency(int itemSelect) {
    platform::console_printf("itemSelect: %d\n", itemSelect);
    if (itemSelect != WIFI_FREQ_DFS)
        return 0;
    // r is 0..4 here, so the index stays within dfs_channel. The order is stored before the send,
    // so ucWifiLastDfsOrder names it even when the send fails.
    const int r = get_rand_num(static_cast<int>(dfs_channel.size()));
    const auto channel = static_cast<std::uint8_t>(dfs_channel[static_cast<std::size_t>(r)]);
    m_lastDfsOrder.store(channel);
    return iQtnMsgSetDfsChannel(channel);
}

std::uint8_t ucWifiLastDfsOrder() {
    return m_lastDfsOrder.load();
}

int get_rand_num(int n) {
    // A count of zero or less returns 0 rather than taking a modulo by zero.
    if (n <= 0)
        return 0;
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    const int r = std::rand() % n;
    platform::console_printf("randnum: %d\n", r);
    return r;
}
