// Request lines on the codec emulator's socket (codec.sock): any bytes as one
// line. A burst keeps its count and code in range and reads back the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "codec_emu/codec_verbs.h"

namespace {

void check(bool ok) {
    if (!ok)
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using codecreq::Error;
    using codecreq::Verb;
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    const codecreq::Parsed p = codecreq::parse(line);
    if (p.error == Error::Unknown) {
        // only what is neither "state" nor starts "burst "
        check(line != "state" && line != "help" && line.substr(0, 6) != "burst ");
        return 0;
    }
    if (p.error == Error::Usage) {
        check(line.substr(0, 6) == "burst ");
        return 0;
    }
    check(p.error == Error::None);
    if (p.req.verb == Verb::State || p.req.verb == Verb::Help) {
        check(line == (p.req.verb == Verb::State ? "state" : "help"));
        return 0;
    }
    check(p.req.count >= 1 && p.req.count <= codecreq::kBurstMax);
    check(p.req.code == 3 || p.req.code == 5);
    const std::string again =
        "burst " + std::to_string(p.req.count) + " " + std::to_string(p.req.code);
    const codecreq::Parsed q = codecreq::parse(again);
    check(q.error == Error::None && q.req.verb == Verb::Burst && q.req.count == p.req.count &&
          q.req.code == p.req.code);
    return 0;
}
