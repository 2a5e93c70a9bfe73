#pragma once
// Radio channel of the Wi-Fi module. The user picks a channel frequency code:
// one of four fixed 40 MHz channel pairs in the 5 GHz band, or "DFS" (code 4),
// which leaves the module on a channel that needs radar detection. The status
// thread checks the channel the module reports against the code and, for DFS,
// orders the module onto a DFS channel picked at random when it does not fit.
#include <array>
#include <cstdint>

// Channel frequency codes.
constexpr int WIFI_FREQ_5190 = 0; // channels 36, 40
constexpr int WIFI_FREQ_5230 = 1; // 44, 48
constexpr int WIFI_FREQ_5755 = 2; // 149, 153
constexpr int WIFI_FREQ_5795 = 3; // 157, 161
constexpr int WIFI_FREQ_DFS = 4;  // 52..64, 100..112, 132, 136

// The lower channel of each DFS pair the unit orders the module onto.
constexpr std::array<std::uint32_t, 5> dfs_channel = {52, 60, 100, 108, 132};

// Sends the frequency code to the module (command 7, param = code, byte 13 = 0).
// The send's result, 0 or -1.
int MenuWireless_set_frequency(std::uint8_t code);

// 1 when channel is one of the channels of code freqSelect, else 0 (also for a
// code outside 0..4). Each decision leaves a trace line.
int Check_currect_frequency(int freqSelect, std::uint32_t channel);

// For code 4 only: orders the module onto dfs_channel[get_rand_num(5)]
// (command 7, param 10, byte 13 = 0, byte 14 = channel) and returns the send's
// result. Any other code sends nothing and returns 0.
int Set_dfs_static_frequency(int itemSelect);
// The channel the last DFS order sent named (0 before the first).
std::uint8_t ucWifiLastDfsOrder();

// A pseudo-random number 0..n-1. The generator is seeded from the time in
// seconds at every call, so calls within one second give the same number.
int get_rand_num(int n);
