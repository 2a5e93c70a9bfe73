// Request lines on the launcher's power switch (txsim.sock): any bytes as one
// line, cut where the socket cuts (its longest request) and ended by a zero
// byte as the socket hands it over. What is taken reads back the same.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "txsim/txsim_verbs.h"

namespace {

constexpr std::size_t kLineMax = 128; // the socket's longest request

void check(bool ok) {
    if (!ok)
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using txsim::PowerVerb;
    char line[kLineMax + 1];
    const std::size_t n = size < kLineMax ? size : kLineMax;
    std::memcpy(line, data, n);
    line[n] = '\0';
    const PowerVerb v = txsim::power_parse(line);
    const char* plain = v == PowerVerb::State   ? "state"
                        : v == PowerVerb::Cycle ? "power cycle"
                        : v == PowerVerb::Off   ? "power off"
                        : v == PowerVerb::On    ? "power on"
                        : v == PowerVerb::Help  ? "help"
                                                : nullptr;
    if (plain == nullptr)
        return 0;
    // a taken request names its verb somewhere in the line
    check(std::strstr(line, v == PowerVerb::State  ? "state"
                            : v == PowerVerb::Help ? "help"
                                                   : "power") != nullptr);
    check(txsim::power_parse(plain) == v);
    return 0;
}
