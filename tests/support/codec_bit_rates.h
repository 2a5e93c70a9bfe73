#pragma once
// What the control process told the codec about its encoder bit rate.
#include <cstdint>
#include <utility>
#include <vector>

namespace txtest {

// One command queued towards the codec: its code and first payload byte.
using CodecCmd = std::pair<std::uint32_t, int>;

// Takes every message queued towards the codec (at most 100, without waiting),
// in order.
std::vector<CodecCmd> codec_commands();

// Takes every message queued towards the codec (at most 100, without waiting)
// and returns the bit-rate codes of the set-bit-rate commands among them, in
// order. The other messages are dropped.
std::vector<int> bit_rates();

} // namespace txtest
