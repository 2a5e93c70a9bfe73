/*
 * Turns one request line into a Parsed. It matches an exact "state" or "help", or "burst "
 * followed by one or two decimal words; any other line keeps the default Error::Unknown.
 */
#include "codec_verbs.h"

#include "common/request_words.h"

namespace codecreq {

Parsed parse(std::string_view line) {
    using simreq::Blanks;
    Parsed p;
    if (line == "state" || line == "help") {
        p.error = Error::None;
        p.req.verb = line == "state" ? Verb::State : Verb::Help;
        return p;
    }
    constexpr std::string_view kBurst = "burst ";
    if (line.substr(0, kBurst.size()) != kBurst)
        return p; // unknown
    // "burst N [CODE]", each a whole decimal number
    p.error = Error::Usage;
    const simreq::Words w = simreq::split_words(line.substr(kBurst.size()), Blanks::Whitespace);
    if (w.count < 1 || w.count > 2)
        return p;
    const auto count = simreq::ranged(w[0], 1, kBurstMax, 10);
    // The code defaults to 3. "burst 10 5" gives count 10 and code 5, while "burst 0" or "burst 10
    // 4" is a usage error.
    const auto code = w.count == 2 ? simreq::number(w[1], 10) : std::optional<long>(3);
    if (!count || !code || (*code != 3 && *code != 5))
        return p;
    p.error = Error::None;
    p.req.verb = Verb::Burst;
    p.req.count = static_cast<int>(*count);
    p.req.code = static_cast<int>(*code);
    return p;
}

} // namespace codecreq
