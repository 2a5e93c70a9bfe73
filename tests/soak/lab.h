#pragma once
// Small helpers of the long-running tools (power cuts, soak): a virtual unit
// with every emulator, driven only through its sockets and files.
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "support/txsim_harness.h"

namespace lab {

inline bool answered(const std::string& a) {
    return a.find("\"ok\":true") != std::string::npos;
}

inline void pause_ms(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// The daemon's pid as the sandbox names it; 0 when unknown.
inline long daemon_pid(const std::string& dir) {
    return std::atol(txtest::read_file(dir + "/daemon.pid").c_str());
}

// Times the unit has reached its supervision loop in this sandbox.
inline std::size_t loops_reached(const std::string& dir) {
    return txtest::count_in_file(dir + "/console.log", txtest::kLoopReached);
}

// Little-endian words of a settings image.
inline std::uint32_t word(const std::string& img, std::size_t off) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = v << 8 | static_cast<unsigned char>(img[off + static_cast<std::size_t>(i)]);
    return v;
}

// A settings image the unit would take: 1024 bytes or more, the magic word,
// and the wrapping sum of the words at 16..1023 at byte 8.
inline bool image_valid(const std::string& img, std::uint32_t magic) {
    if (img.size() < 1024 || word(img, 0) != magic)
        return false;
    std::uint32_t sum = 0;
    for (std::size_t i = 16; i < 1024; i += 4)
        sum += word(img, i);
    return sum == word(img, 8);
}

} // namespace lab
