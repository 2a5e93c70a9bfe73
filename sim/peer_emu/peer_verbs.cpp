/*
 * Turns one control-socket request line into a Parsed result. The line is split into
 * blank-separated words, and the first word picks the verb. Each branch checks the word count and
 * the argument forms before it fills a Request and returns through done, or through fail with a
 * usage text. The branches are tried in a fixed order and the first match returns. A line that
 * matches none gets "unknown request".
 */
#include "peer_verbs.h"

#include <arpa/inet.h>
#include <string>

#include "common/request_words.h"

namespace peerreq {
namespace {

using simreq::Blanks;

// The same blank set is used for splitting words and for reading the hex bytes of serial and raw,
// so both separate arguments alike.
constexpr Blanks kBlanks = Blanks::SpaceTab;

Parsed fail(const char* why) {
    Parsed p;
    p.error = why;
    return p;
}

Parsed done(const Request& r) {
    Parsed p;
    p.ok = true;
    p.req = r;
    return p;
}

// A byte value: 0 to 255, decimal, 0x hexadecimal or 0 octal.
bool byte_arg(std::string_view word, std::uint8_t& out) {
    // The value is range-checked to 0..255 before the narrowing cast below, so a word such as 256
    // fails instead of wrapping to 0.
    const auto v = simreq::ranged(word, 0, 255, 0);
    if (!v)
        return false;
    out = static_cast<std::uint8_t>(*v);
    return true;
}

bool ipv4(std::string_view word) {
    char text[INET_ADDRSTRLEN];
    // INET_ADDRSTRLEN leaves room for the longest dotted address plus its terminator. A longer
    // word cannot be an address. An embedded NUL is rejected because it would end the copied text
    // early and let the rest of the word go unchecked.
    if (word.size() >= sizeof text || word.find('\0') != std::string_view::npos)
        return false;
    word.copy(text, word.size());
    text[word.size()] = '\0';
    in_addr probe{};
    // Only the validity answer matters and the converted address in probe is discarded. inet_pton
    // returns 1 only for a well-formed dotted-decimal IPv4 address.
    return ::inet_pton(AF_INET, text, &probe) == 1;
}

} // namespace

Parsed parse(std::string_view line) {
    const simreq::Words w = simreq::split_words(line, kBlanks);
    if (w.count == 0)
        return fail("empty request");
    const std::string_view verb = w[0];
    Request r;
    // The argument words are kept for the log before the verb is known, so every successful branch
    // carries them.
    for (std::size_t i = 0; i < r.text.size(); ++i)
        r.text[i] = w[i + 1];
    // n counts the verb too, and an empty arg matches any first argument. For example, "tcp drop"
    // gives count 2, verb "tcp" and w[1] "drop", while "tally 5 6" has count 3 and fails the tally
    // test, ending as an unknown request.
    const auto word_is = [&](std::size_t n, std::string_view v, std::string_view arg) {
        return w.count == n && verb == v && (arg.empty() || w[1] == arg);
    };
    if (word_is(1, "state", "")) {
        r.verb = Verb::State;
        return done(r);
    }
    if (word_is(1, "help", "")) {
        r.verb = Verb::Help;
        return done(r);
    }
    // tally and return-video share the byte parsing; the usage text and the Verb are chosen by
    // which word matched.
    if (word_is(2, "tally", "") || word_is(2, "return-video", "")) {
        const bool tally = verb == "tally";
        if (!byte_arg(w[1], r.value))
            return fail(tally ? "usage: tally N (0..255)"
                              : "usage: return-video FLAG (0 on, 1 off)");
        r.verb = tally ? Verb::Tally : Verb::ReturnVideo;
        return done(r);
    }
    // There is no word_is count check here: the bytes come from the whole rest of the line after
    // the verb, however many words that is.
    if (verb == "serial" || verb == "raw") {
        const bool serial = verb == "serial";
        const std::size_t max = serial ? kSerialMax : kRawMax;
        const auto n =
            simreq::hex_bytes(simreq::after_verb(line, kBlanks), kBlanks, r.bytes.data(), max);
        // The request fails on a hex parse failure, on zero bytes or on more than max bytes (250
        // for serial, 1024 for raw). r.bytes holds kRawMax, so either limit fits.
        if (!n || *n == 0 || *n > max)
            return fail(serial ? "usage: serial HEX... (1 to 250 bytes)"
                               : "usage: raw HEX... (1 to 1024 bytes)");
        r.count = *n;
        r.verb = serial ? Verb::Serial : Verb::Raw;
        return done(r);
    }
    // Six words are the verb plus five bytes in the order of r.config. One bad word fails the
    // whole request, and the config already read is not used.
    if (word_is(6, "serial-config", "")) {
        for (std::size_t i = 0; i < r.config.size(); ++i) {
            if (!byte_arg(w[i + 1], r.config[i]))
                return fail("usage: serial-config SWITCH BAUD DATA PARITY STOP");
        }
        r.verb = Verb::SerialConfig;
        return done(r);
    }
    if (word_is(1, "reconnect", "")) {
        r.verb = Verb::Reconnect;
        return done(r);
    }
    if (word_is(1, "reboot", "")) {
        r.verb = Verb::Reboot;
        return done(r);
    }
    // Any other argument to heartbeat matches no branch and falls through to "unknown request".
    if (word_is(2, "heartbeat", "on") || word_is(2, "heartbeat", "off")) {
        r.verb = Verb::Heartbeat;
        r.on = w[1] == "on";
        return done(r);
    }
    struct Fixed {
        std::string_view verb, arg;
        Verb to;
    };
    // These are the two-word requests without a value, scanned in order. "silent open" takes a
    // third word and is handled separately below.
    static constexpr Fixed kTcp[] = {
        {"tcp", "drop", Verb::TcpDrop},         {"tcp", "reset", Verb::TcpReset},
        {"tcp", "connect", Verb::TcpConnect},   {"tcp", "abandon", Verb::TcpAbandon},
        {"silent", "greet", Verb::SilentGreet}, {"silent", "close", Verb::SilentClose},
    };
    for (const Fixed& f : kTcp) {
        if (word_is(2, f.verb, f.arg)) {
            r.verb = f.to;
            return done(r);
        }
    }
    if (word_is(3, "silent", "open")) {
        // The address word must parse as IPv4 before it is kept as a view of the line.
        if (!ipv4(w[2]))
            return fail("bad address");
        r.verb = Verb::SilentOpen;
        r.addr = w[2];
        return done(r);
    }
    return fail("unknown request");
}

} // namespace peerreq
