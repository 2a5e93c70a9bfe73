// Request lines on the camera emulator's control socket (camera.sock): any
// bytes as one line. Bytes to send read back the same from their plain form,
// a stream length stays within its bound.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "camera_emu/camera_verbs.h"

namespace {

using camerareq::Verb;

// Traps on a failed condition, so the fuzzer records the input as a crash.
void check(bool ok) {
    if (!ok)
        __builtin_trap();
}

// Rebuilds the request's text from its parsed fields, so that a second parse can be compared with
// the first. Send bytes come out as a space and two uppercase hex digits each, so bytes 0x90 0x41
// 0xFF give "send 90 41 FF". The buffer b holds the space, the two digits and the terminator.
// Verbs without fields map to their bare word.
std::string plain(const camerareq::Request& r) {
    switch (r.verb) {
    case Verb::Send: {
        std::string s = "send";
        char b[4];
        for (const std::uint8_t v : r.bytes) {
            std::snprintf(b, sizeof b, " %02X", v);
            s += b;
        }
        return s;
    }
    case Verb::Stream:
        return "stream " + std::to_string(r.count);
    case Verb::Answer:
        return r.on ? "answer on" : "answer off";
    case Verb::Received:
        return "received";
    case Verb::Config:
        return "config";
    case Verb::State:
        return "state";
    case Verb::Help:
        return "help";
    }
    // Reached only when the verb matches none of the cases above.
    return "";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    const camerareq::Parsed p = camerareq::parse(line);
    if (!p.ok) {
        check(std::strcmp(p.error, "empty request") == 0 ||
              std::strcmp(p.error, "unknown request") == 0 ||
              std::strcmp(p.error, "usage: send HEX...") == 0 ||
              std::strcmp(p.error, camerareq::kStreamUsage) == 0);
        return 0;
    }
    const camerareq::Request& r = p.req;
    // Each sent byte must come from at least two characters of the line, so a line of size n
    // yields at most n/2 bytes. Any other verb carries no bytes.
    if (r.verb == Verb::Send)
        check(!r.bytes.empty() && r.bytes.size() <= size / 2);
    else
        check(r.bytes.empty());
    if (r.verb == Verb::Stream)
        check(r.count >= 1 && r.count <= camerareq::kMaxStream);
    // The plain form must parse to the same verb, bytes, count and on flag. Fields a verb does not
    // use are compared too, so they must come out of both parses the same.
    const camerareq::Parsed q = camerareq::parse(plain(r));
    check(q.ok && q.req.verb == r.verb && q.req.bytes == r.bytes && q.req.count == r.count &&
          q.req.on == r.on);
    return 0;
}
