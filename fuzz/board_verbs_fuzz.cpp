// Request lines on the virtual unit's board socket: any bytes as one line,
// answered as the socket's thread answers them.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "platform/sim/devices/board_sock.h"
#include "support/fuzz_env.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzenv::setup();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > sim::kBoardRequestMax)
        size = sim::kBoardRequestMax;
    std::unique_ptr<char[]> line(new char[size + 1]);
    std::memcpy(line.get(), data, size);
    line[size] = '\0';
    char out[sim::kBoardAnswerMax + 1];
    const std::size_t n = sim::board_handle_line(line.get(), out, sizeof out);
    if (n >= sizeof out || std::strlen(out) != n)
        __builtin_trap();
    return 0;
}
