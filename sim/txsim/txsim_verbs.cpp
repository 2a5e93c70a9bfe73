/*
 * Turns one power-switch request line into a PowerVerb by splitting it into whitespace-separated
 * words and matching both the word count and each word's exact spelling.
 */
#include "txsim_verbs.h"

#include <cstring>
#include <string_view>

#include "common/request_words.h"

namespace txsim {

PowerVerb power_parse(const char* line) {
    const simreq::Words w =
        simreq::split_words(std::string_view(line, std::strlen(line)), simreq::Blanks::Whitespace);
    if (w.count == 1 && w[0] == "state")
        return PowerVerb::State;
    if (w.count == 1 && w[0] == "help")
        return PowerVerb::Help;
    // Extra words make a request unknown: "power cycle now" has three words and "state x" has two,
    // so neither matches any verb.
    if (w.count != 2 || w[0] != "power")
        return PowerVerb::Unknown;
    if (w[1] == "cycle")
        return PowerVerb::Cycle;
    if (w[1] == "off")
        return PowerVerb::Off;
    if (w[1] == "on")
        return PowerVerb::On;
    return PowerVerb::Unknown;
}

} // namespace txsim
