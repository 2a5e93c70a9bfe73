#pragma once
// Small helpers for the tables of the control-socket request tests.
#include <cstddef>
#include <cstdint>
#include <string>

namespace simverbs_test {

inline std::string hex_of(const std::uint8_t* p, std::size_t n) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out += kDigits[p[i] >> 4];
        out += kDigits[p[i] & 15];
    }
    return out;
}

// n bytes 00 01 02 ... as hexadecimal, each followed by sep.
inline std::string counting_bytes(std::size_t n, const char* sep) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t b = static_cast<std::uint8_t>(i);
        out += hex_of(&b, 1);
        out += sep;
    }
    return out;
}

} // namespace simverbs_test
