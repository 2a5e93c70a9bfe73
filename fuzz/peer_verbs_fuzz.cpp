// Request lines on the peer emulator's control socket (peer.sock): any bytes as
// one line. A request taken keeps its fields in range and reads back the same
// from its plain form; one refused gets one of the socket's answers.
#include <arpa/inet.h>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "peer_emu/peer_verbs.h"

namespace {

using peerreq::Verb;

// Traps on a failed condition, so the fuzzer records the input as a crash.
void check(bool ok) {
    if (!ok)
        __builtin_trap();
}

// True when part lies wholly within line's own bytes, so a parsed text field points into the input
// rather than into other storage. An empty view passes whatever its pointer.
bool inside(std::string_view part, std::string_view line) {
    return part.empty() ||
           (part.data() >= line.data() && part.data() + part.size() <= line.data() + line.size());
}

// Lowercase hex, two digits per byte with no separator, so {0x81, 0x01} gives "8101". The buffer b
// holds two digits and the terminator.
std::string hex(const std::uint8_t* p, std::size_t n) {
    std::string out;
    char b[3];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02x", p[i]);
        out += b;
    }
    return out;
}

// The request written plainly, as the front panel or a test would.
std::string plain(const peerreq::Request& r) {
    // Serial and Raw write only the first count bytes. serial-config writes each config entry as a
    // decimal number.
    switch (r.verb) {
    case Verb::State:
        return "state";
    case Verb::Tally:
        return "tally " + std::to_string(r.value);
    case Verb::ReturnVideo:
        return "return-video " + std::to_string(r.value);
    case Verb::Serial:
        return "serial " + hex(r.bytes.data(), r.count);
    case Verb::Raw:
        return "raw " + hex(r.bytes.data(), r.count);
    case Verb::SerialConfig: {
        std::string s = "serial-config";
        for (const std::uint8_t v : r.config)
            s += " " + std::to_string(v);
        return s;
    }
    case Verb::Reconnect:
        return "reconnect";
    case Verb::Reboot:
        return "reboot";
    case Verb::Heartbeat:
        return r.on ? "heartbeat on" : "heartbeat off";
    case Verb::TcpDrop:
        return "tcp drop";
    case Verb::TcpReset:
        return "tcp reset";
    case Verb::TcpConnect:
        return "tcp connect";
    case Verb::TcpAbandon:
        return "tcp abandon";
    case Verb::SilentOpen:
        return "silent open " + std::string(r.addr);
    case Verb::SilentGreet:
        return "silent greet";
    case Verb::SilentClose:
        return "silent close";
    case Verb::Help:
        return "help";
    }
    return "";
}

// Counts are compared before memcmp, so both requests are read over the same count bytes. addr is
// compared by content, not by pointer.
bool same(const peerreq::Request& a, const peerreq::Request& b) {
    return a.verb == b.verb && a.value == b.value && a.config == b.config && a.on == b.on &&
           a.count == b.count && std::memcmp(a.bytes.data(), b.bytes.data(), a.count) == 0 &&
           a.addr == b.addr;
}

// The whole set of refusal texts a refused line may get; any other error text traps.
constexpr const char* kErrors[] = {"empty request",
                                   "unknown request",
                                   "bad address",
                                   "usage: tally N (0..255)",
                                   "usage: return-video FLAG (0 on, 1 off)",
                                   "usage: serial HEX... (1 to 250 bytes)",
                                   "usage: raw HEX... (1 to 1024 bytes)",
                                   "usage: serial-config SWITCH BAUD DATA PARITY STOP"};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    const peerreq::Parsed p = peerreq::parse(line);
    if (!p.ok) {
        bool known = false;
        for (const char* e : kErrors)
            known = known || std::strcmp(e, p.error) == 0;
        check(known);
        return 0;
    }
    const peerreq::Request& r = p.req;
    // Every text view of the request must point into the input line.
    for (const std::string_view t : r.text)
        check(inside(t, line));
    check(inside(r.addr, line));
    // Only Serial and Raw carry bytes, 1 to kSerialMax and 1 to kRawMax of them. Every other verb
    // must leave count at zero.
    if (r.verb == Verb::Serial)
        check(r.count >= 1 && r.count <= peerreq::kSerialMax);
    else if (r.verb == Verb::Raw)
        check(r.count >= 1 && r.count <= peerreq::kRawMax);
    else
        check(r.count == 0);
    // The address must be shorter than INET_ADDRSTRLEN and hold no NUL byte. inet_pton must then
    // take it as IPv4, which needs the copy into a terminated std::string.
    if (r.verb == Verb::SilentOpen) {
        // a whole dotted address, nothing after it
        check(r.addr.size() < INET_ADDRSTRLEN && r.addr.find('\0') == std::string_view::npos);
        const std::string a(r.addr);
        in_addr probe{};
        check(::inet_pton(AF_INET, a.c_str(), &probe) == 1);
    }
    // Parsing the plain form must give a request equal to the first in every compared field.
    const std::string again = plain(r);
    const peerreq::Parsed q = peerreq::parse(again);
    check(q.ok && same(q.req, r));
    return 0;
}
