/*
 * Turns one control-socket request line into a Request for camera_emu to act on. It splits the
 * line into words and matches the first against send, stream, answer and the verbs that take no
 * arguments. It returns Parsed with ok set, or with ok false and an error text.
 */
#include "camera_verbs.h"

#include "common/request_words.h"

namespace camerareq {
namespace {

using simreq::Blanks;

constexpr Blanks kBlanks = Blanks::Whitespace;

Parsed fail(const char* why) {
    Parsed p;
    p.error = why;
    return p;
}

} // namespace

Parsed parse(std::string_view line) {
    const simreq::Words w = simreq::split_words(line, kBlanks);
    if (w.count == 0)
        return fail("empty request");
    const std::string_view verb = w[0];
    Parsed p;
    Request& r = p.req;
    // ok is set up front; each failure returns a fresh Parsed from fail(), where ok stays false.
    p.ok = true;
    if (verb == "send") {
        const std::string_view text = simreq::after_verb(line, kBlanks);
        // The first pass, with no buffer, only counts the hex bytes; a count of zero is a usage
        // error.
        const auto n = simreq::hex_bytes(text, kBlanks, nullptr, 0);
        if (!n || *n == 0)
            return fail("usage: send HEX...");
        r.bytes.resize(*n);
        (void)simreq::hex_bytes(text, kBlanks, r.bytes.data(), r.bytes.size());
        r.verb = Verb::Send;
        return p;
    }
    if (verb == "stream" && w.count == 2) {
        // The queue limit is checked later, in camera_emu, against what is already queued.
        const auto n = simreq::ranged(w[1], 1, static_cast<long>(kMaxStream), 10);
        if (!n)
            return fail(kStreamUsage);
        r.verb = Verb::Stream;
        r.count = static_cast<std::size_t>(*n);
        return p;
    }
    if (verb == "answer" && w.count == 2 && (w[1] == "on" || w[1] == "off")) {
        r.verb = Verb::Answer;
        r.on = w[1] == "on";
        return p;
    }
    struct Plain {
        std::string_view verb;
        Verb to;
    };
    static constexpr Plain kPlain[] = {{"received", Verb::Received},
                                       {"config", Verb::Config},
                                       {"state", Verb::State},
                                       {"help", Verb::Help}};
    for (const Plain& x : kPlain) {
        // These verbs take no arguments, so "state 1" ends as an unknown request.
        if (verb == x.verb && w.count == 1) {
            r.verb = x.to;
            return p;
        }
    }
    return fail("unknown request");
}

} // namespace camerareq
