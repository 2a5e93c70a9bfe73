#pragma once
// The request lines of the codec emulator's socket (codec.sock), parsed into
// what to do. No I/O: codec_emu acts on the result.
#include <string_view>

namespace codecreq {

constexpr int kBurstMax = 1000;

enum class Verb {
    State,
    Burst, // count 1..kBurstMax, code 3 or 5
    Help,
};

// Why a line is not taken: a verb nobody knows, or a known one used wrongly
// (answered with the usage).
enum class Error { None, Unknown, Usage };

struct Request {
    Verb verb = Verb::State;
    int count = 0;
    int code = 3;
};

struct Parsed {
    Error error = Error::Unknown;
    Request req;
};

constexpr const char* kBurstUsage = "usage: burst N (1 to 1000) [3|5]";

// What `help` lists: each request as written.
constexpr const char* kHelp[] = {"help", "state", "burst N [3|5]"};

// One request line, without its line end.
Parsed parse(std::string_view line);

} // namespace codecreq
