/*
 * Turns one control-socket request line into a Parsed value. The line is split into
 * blank-separated words, and the first word picks the verb. The remaining words are checked
 * against that verb's word count and bounds. Numeric verbs share one bounds table, on/off verbs
 * share another, and the remaining verbs are matched one by one. On success ok is set and the
 * Request holds views into the caller's line; on failure only the error text is filled.
 */
#include "wifi_verbs.h"

#include <cstdio>

#include "common/request_words.h"

namespace wifireq {
namespace {

using simreq::Blanks;

// Builds a failed result: ok stays false and the message is copied, cut short to fit the error
// buffer.
Parsed fail(const char* why) {
    Parsed p;
    std::snprintf(p.error.data(), p.error.size(), "%s", why);
    return p;
}

// One numeric verb with its bounds and usage text; a null usage means parse builds the text from
// the verb and hi.
struct Range {
    std::string_view verb;
    Verb to;
    long lo, hi;
    const char* usage;
};

constexpr Range kRanges[] = {
    {"signal", Verb::Signal, 0, 100, "usage: signal N (0 to 100)"},
    {"snr", Verb::Snr, -100, 100, "usage: snr N (-100 to 100)"},
    {"rate", Verb::Rate, 0, 100000, "usage: rate N (0 to 100000, twice the rate shown)"},
    {"channel", Verb::Channel, 1, 196, "usage: channel N (1 to 196)"},
    {"connected", Verb::Connected, 0, 1, "usage: connected 0|1"},
    // the usage of these three is made from the verb and the upper bound
    {"stray", Verb::Stray, 1, kMaxStrayBytes, nullptr},
    {"flood", Verb::Flood, 1, kMaxFlood, nullptr},
    {"cut", Verb::Cut, 1, kMaxCut, nullptr},
};

struct Switch {
    std::string_view verb;
    Verb to;
    const char* usage;
};

constexpr Switch kSwitches[] = {
    {"obey", Verb::Obey, "usage: obey on|off"},
    {"silent", Verb::Silent, "usage: silent on|off"},
    {"search", Verb::Search, "usage: search on|off"},
};

} // namespace

Parsed parse(std::string_view line) {
    const simreq::Words w = simreq::split_words(line, Blanks::SpaceTab);
    if (w.count == 0)
        return fail("empty request");
    const std::string_view verb = w[0];
    Parsed p;
    Request& r = p.req;
    r.name = verb;
    // Argument words are copied before the verb is checked; every failure returns a fresh Parsed
    // instead, so only accepted requests carry them.
    for (std::size_t i = 0; i < r.text.size(); ++i)
        r.text[i] = w[i + 1];
    p.ok = true;
    if (verb == "state") {
        if (w.count != 1)
            return fail("usage: state");
        r.verb = Verb::State;
        return p;
    }
    if (verb == "help") {
        if (w.count != 1)
            return fail("usage: help");
        r.verb = Verb::Help;
        return p;
    }
    for (const Range& x : kRanges) {
        if (verb != x.verb)
            continue;
        // Any word count but two gives no value, the same as an out-of-range number, so both end
        // in the usage text.
        const auto v = w.count == 2 ? simreq::ranged(w[1], x.lo, x.hi, 10) : std::nullopt;
        if (!v) {
            if (x.usage != nullptr)
                return fail(x.usage);
            // For example "flood" with a bad argument answers "usage: flood N (1 to 60)".
            Parsed bad;
            std::snprintf(bad.error.data(), bad.error.size(), "usage: %.*s N (1 to %ld)",
                          static_cast<int>(verb.size()), verb.data(), x.hi);
            return bad;
        }
        r.verb = x.to;
        r.value = *v;
        return p;
    }
    for (const Switch& x : kSwitches) {
        if (verb != x.verb)
            continue;
        if (w.count != 2 || (w[1] != "on" && w[1] != "off"))
            return fail(x.usage);
        r.verb = x.to;
        // Anything but on or off was refused above, so false here means off.
        r.on = w[1] == "on";
        return p;
    }
    if (verb == "fade") {
        const auto from = w.count == 4 ? simreq::ranged(w[1], 0, 100, 10) : std::nullopt;
        const auto to = w.count == 4 ? simreq::ranged(w[2], 0, 100, 10) : std::nullopt;
        const auto ms = w.count == 4 ? simreq::seconds_ms(w[3], kMaxSeconds) : std::nullopt;
        // A zero duration is refused even though seconds_ms accepted it.
        if (!from || !to || !ms || *ms == 0)
            return fail("usage: fade FROM TO SECONDS (signal 0 to 100, 0 < SECONDS <= 3600)");
        r.verb = Verb::Fade;
        r.from = *from;
        r.to = *to;
        r.ms = *ms;
        return p;
    }
    if (verb == "drop") {
        if (w.count != 1)
            return fail("usage: drop");
        r.verb = Verb::Drop;
        return p;
    }
    if (verb == "restart") {
        // Unlike fade, restart accepts zero seconds.
        const auto ms = w.count == 2 ? simreq::seconds_ms(w[1], kMaxSeconds) : std::nullopt;
        if (!ms)
            return fail("usage: restart SECONDS (0 to 3600)");
        r.verb = Verb::Restart;
        r.ms = *ms;
        return p;
    }
    return fail("unknown request");
}

} // namespace wifireq
