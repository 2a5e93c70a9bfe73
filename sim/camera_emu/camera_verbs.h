#pragma once
// The request lines of the camera emulator's control socket (camera.sock),
// parsed into what to do. No I/O: camera_emu acts on the result.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace camerareq {

constexpr std::size_t kMaxStream = 16u << 20; // largest `stream N` (the queue allows less)

enum class Verb {
    Send,   // bytes
    Stream, // count
    Answer, // on
    Received,
    Config,
    State,
    Help,
};

struct Request {
    Verb verb = Verb::State;
    std::vector<std::uint8_t> bytes;
    std::size_t count = 0;
    bool on = false;
};

struct Parsed {
    bool ok = false;
    Request req;
    const char* error = ""; // the answer's error text when !ok
};

// The usage answer of `stream`, also when the queue has no room for N.
constexpr const char* kStreamUsage = "usage: stream N (1 to 4194304 bytes, with what is queued)";

// What `help` lists: each request as written.
constexpr const char* kHelp[] = {
    "help", "state", "send HEX...", "stream N", "answer on|off", "received", "config",
};

// One request line, without its line end.
Parsed parse(std::string_view line);

} // namespace camerareq
