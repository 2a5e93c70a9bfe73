// Request lines of the codec emulator's socket and the launcher's power switch.
#include <gtest/gtest.h>

#include <string>

#include "codec_emu/codec_verbs.h"
#include "txsim/txsim_verbs.h"

namespace {

using namespace std::string_literals;

// Unlike the power switch below, this parser trims nothing: a leading or trailing blank, or a tab
// straight after the verb, makes the line unknown. Blanks and tabs between burst's arguments are
// allowed.
TEST(CodecVerbs, StateAndBurst) {
    using codecreq::Error;
    using codecreq::Verb;
    // In refused rows verb, count and code are never compared, so they hold State and zeros.
    const struct {
        std::string line;
        Error error;
        Verb verb;
        // Compared only for an accepted burst; "burst 1" must yield code 3 when the second
        // argument is left out, and code 4 is refused where 3 and 5 pass.
        int count, code;
    } kCases[] = {
        {"state", Error::None, Verb::State, 0, 0},
        {"help", Error::None, Verb::Help, 0, 0},
        {"help me", Error::Unknown, Verb::State, 0, 0},
        {"burst 1", Error::None, Verb::Burst, 1, 3},
        {"burst 1000 5", Error::None, Verb::Burst, 1000, 5},
        {"burst  20\t3 ", Error::None, Verb::Burst, 20, 3},
        {"burst 0", Error::Usage, Verb::State, 0, 0},
        {"burst 1001", Error::Usage, Verb::State, 0, 0},
        {"burst -1", Error::Usage, Verb::State, 0, 0},
        {"burst 10 4", Error::Usage, Verb::State, 0, 0},
        {"burst 10 3 3", Error::Usage, Verb::State, 0, 0},
        {"burst ", Error::Usage, Verb::State, 0, 0},
        // numbers are whole words: no trailing bytes, no wrap past the int range
        {"burst 5x", Error::Usage, Verb::State, 0, 0},
        {"burst 5,3", Error::Usage, Verb::State, 0, 0},
        {"burst 4294967297", Error::Usage, Verb::State, 0, 0},
        {"burst 10 4294967299", Error::Usage, Verb::State, 0, 0},
        {"burst 5\0"s, Error::Usage, Verb::State, 0, 0},
        {"burst", Error::Unknown, Verb::State, 0, 0},
        {"burst\t5", Error::Unknown, Verb::State, 0, 0},
        {"state ", Error::Unknown, Verb::State, 0, 0},
        {" state", Error::Unknown, Verb::State, 0, 0},
        {"", Error::Unknown, Verb::State, 0, 0},
        {"\xff\xfe", Error::Unknown, Verb::State, 0, 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.line);
        const codecreq::Parsed p = codecreq::parse(c.line);
        EXPECT_EQ(p.error, c.error);
        // A refusal must carry the exact kind: Usage for a known verb with bad arguments and
        // Unknown otherwise. Nothing in p.req is compared then.
        if (c.error == Error::None) {
            EXPECT_EQ(p.req.verb, c.verb);
            if (c.verb == Verb::Burst) {
                EXPECT_EQ(p.req.count, c.count);
                EXPECT_EQ(p.req.code, c.code);
            }
        }
    }
}

// power_parse returns only a verb, so every refusal is Unknown. Surrounding blanks, tabs and a
// trailing carriage return are skipped, but each word must match exactly and in lower case, with
// no extra word.
TEST(TxsimVerbs, PowerSwitch) {
    using txsim::PowerVerb;
    const struct {
        const char* line;
        PowerVerb verb;
    } kCases[] = {
        {"state", PowerVerb::State},
        {"help", PowerVerb::Help},
        {"help me", PowerVerb::Unknown},
        {"power cycle", PowerVerb::Cycle},
        {"power off", PowerVerb::Off},
        {"power on", PowerVerb::On},
        {"  power\ton\r", PowerVerb::On},
        {"", PowerVerb::Unknown},
        {"power", PowerVerb::Unknown},
        {"power up", PowerVerb::Unknown},
        {"power on now", PowerVerb::Unknown},
        {"power onn", PowerVerb::Unknown},
        {"power cyclecyclecyclecycle", PowerVerb::Unknown},
        {"powerpowerpowerpower on", PowerVerb::Unknown},
        {"state power", PowerVerb::Unknown},
        {"Power on", PowerVerb::Unknown},
        {"power\x01on", PowerVerb::Unknown},
        {"\xff", PowerVerb::Unknown},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.line);
        // The lines are char pointers, so each ends at its first NUL and no case here can carry
        // one.
        EXPECT_EQ(txsim::power_parse(c.line), c.verb);
    }
}

} // namespace
