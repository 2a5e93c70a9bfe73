// Request lines on the Wi-Fi module emulator's control socket (wifi.sock): any
// bytes as one line. A request taken keeps its values in their documented
// ranges and reads back the same from its plain form.
#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "wifi_emu/wifi_verbs.h"

namespace {

using wifireq::Verb;

// A failed property traps, which the fuzzer records as a crash.
void check(bool ok) {
    if (!ok)
        __builtin_trap();
}

// Holds when part's bytes lie inside line's own buffer, so the parser's views point into the
// request itself; an empty view always passes.
bool inside(std::string_view part, std::string_view line) {
    return part.empty() ||
           (part.data() >= line.data() && part.data() + part.size() <= line.data() + line.size());
}

// Milliseconds as seconds with three decimals, e.g. 12345 gives "12.345" and 7 gives "0.007".
std::string seconds(std::uint64_t ms) {
    char b[48];
    std::snprintf(b, sizeof b, "%" PRIu64 ".%03" PRIu64, ms / 1000, ms % 1000);
    return b;
}

// Rebuilds a request text that should parse back to the same Request; the default case covers
// verbs that carry one number, such as signal or channel.
std::string plain(const wifireq::Request& r) {
    const std::string name(r.name);
    switch (r.verb) {
    case Verb::State:
    case Verb::Drop:
    case Verb::Help:
        return name;
    case Verb::Obey:
    case Verb::Silent:
    case Verb::Search:
        return name + (r.on ? " on" : " off");
    case Verb::Fade:
        return "fade " + std::to_string(r.from) + " " + std::to_string(r.to) + " " + seconds(r.ms);
    case Verb::Restart:
        return "restart " + seconds(r.ms);
    default:
        return name + " " + std::to_string(r.value);
    }
}

bool same(const wifireq::Request& a, const wifireq::Request& b) {
    return a.verb == b.verb && a.value == b.value && a.on == b.on && a.from == b.from &&
           a.to == b.to && a.ms == b.ms && a.name == b.name;
}

bool in(long v, long lo, long hi) {
    return v >= lo && v <= hi;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    const wifireq::Parsed p = wifireq::parse(line);
    if (!p.ok) {
        const std::size_t n = std::strlen(p.error.data());
        // strlen must stay below size minus 1, so a message that filled the whole buffer fails.
        check(n > 0 && n < p.error.size() - 1); // never cut
        check(std::strncmp(p.error.data(), "usage: ", 7) == 0 ||
              std::strcmp(p.error.data(), "empty request") == 0 ||
              std::strcmp(p.error.data(), "unknown request") == 0);
        return 0;
    }
    const wifireq::Request& r = p.req;
    // Every text view must point into the input line, not into a copy.
    check(inside(r.name, line));
    for (const std::string_view t : r.text)
        check(inside(t, line));
    switch (r.verb) {
    case Verb::Signal:
        check(in(r.value, 0, 100));
        break;
    case Verb::Snr:
        check(in(r.value, -100, 100));
        break;
    case Verb::Rate:
        check(in(r.value, 0, 100000));
        break;
    case Verb::Channel:
        check(in(r.value, 1, 196));
        break;
    case Verb::Connected:
        check(in(r.value, 0, 1));
        break;
    case Verb::Stray:
        check(in(r.value, 1, wifireq::kMaxStrayBytes));
        break;
    case Verb::Flood:
        check(in(r.value, 1, wifireq::kMaxFlood));
        break;
    case Verb::Cut:
        check(in(r.value, 1, wifireq::kMaxCut));
        break;
    case Verb::Fade:
        check(in(r.from, 0, 100) && in(r.to, 0, 100));
        // Fade needs at least 1 ms, while Restart below accepts 0.
        check(r.ms >= 1 && r.ms <= wifireq::kMaxSeconds * 1000);
        break;
    case Verb::Restart:
        check(r.ms <= wifireq::kMaxSeconds * 1000);
        break;
    default:
        break;
    }
    // Round trip: the plain form must parse, and every compared field must match the first parse.
    const std::string again = plain(r);
    const wifireq::Parsed q = wifireq::parse(again);
    check(q.ok && same(q.req, r));
    return 0;
}
