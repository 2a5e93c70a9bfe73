#pragma once
// What the control process told the codec about its encoder bit rate.
#include <vector>

namespace txtest {

// Takes every message queued towards the codec (at most 100, without waiting)
// and returns the bit-rate codes of the set-bit-rate commands among them, in
// order. The other messages are dropped.
std::vector<int> bit_rates();

} // namespace txtest
