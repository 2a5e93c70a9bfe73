#pragma once
// The request lines of the Wi-Fi module emulator's control socket (wifi.sock),
// parsed into what to do. No I/O: wifi_emu acts on the result.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace wifireq {

constexpr long kMaxStrayBytes = 4096;
constexpr long kMaxFlood = 60;
constexpr long kMaxCut = 523;               // a status answer is 524 bytes
constexpr std::uint64_t kMaxSeconds = 3600; // fade and restart

enum class Verb {
    State,
    Signal,    // value 0..100
    Snr,       // value -100..100
    Rate,      // value 0..100000
    Channel,   // value 1..196
    Connected, // value 0..1
    Obey,      // on
    Silent,    // on
    Search,    // on
    Fade,      // from, to, ms
    Drop,
    Stray,   // value 1..kMaxStrayBytes
    Flood,   // value 1..kMaxFlood
    Cut,     // value 1..kMaxCut
    Restart, // ms
    Help,
};

struct Request {
    Verb verb = Verb::State;
    long value = 0;
    bool on = false;
    long from = 0, to = 0;
    std::uint64_t ms = 0;
    std::string_view name; // the verb as written (part of the line)
    // The argument words as written (parts of the line), for the log.
    std::array<std::string_view, 3> text{};
};

struct Parsed {
    bool ok = false;
    Request req;
    std::array<char, 96> error{}; // the answer's error text when !ok
};

// What `help` lists: each request as written.
constexpr const char* kHelp[] = {
    "help",
    "state",
    "signal N",
    "snr N",
    "rate N",
    "channel N",
    "connected 0|1",
    "obey on|off",
    "silent on|off",
    "search on|off",
    "fade FROM TO SECONDS",
    "drop",
    "restart SECONDS",
    "stray N",
    "flood N",
    "cut N",
};

// One request line, without its line end.
Parsed parse(std::string_view line);

} // namespace wifireq
