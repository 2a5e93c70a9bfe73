#pragma once
// The request lines of the peer emulator's control socket (peer.sock), parsed
// into what to do. No I/O: peer_emu acts on the result.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace peerreq {

constexpr std::size_t kSerialMax = 250; // bytes in one frame 8
constexpr std::size_t kRawMax = 1024;   // bytes of one `raw`

enum class Verb {
    State,
    Tally,        // value
    ReturnVideo,  // value
    Serial,       // bytes
    SerialConfig, // config
    Reconnect,
    Reboot,
    Heartbeat, // on
    TcpDrop,
    TcpReset,
    TcpConnect,
    TcpAbandon,
    Raw,        // bytes
    SilentOpen, // addr
    SilentGreet,
    SilentClose,
    Help,
};

struct Request {
    Verb verb = Verb::State;
    std::uint8_t value = 0;
    std::array<std::uint8_t, 5> config{}; // switch, baud, data, parity, stop
    bool on = false;
    std::array<std::uint8_t, kRawMax> bytes{};
    std::size_t count = 0; // bytes used
    std::string_view addr; // a dotted IPv4 address (part of the line)
    // The argument words as written (parts of the line), for the log.
    std::array<std::string_view, 5> text{};
};

struct Parsed {
    bool ok = false;
    Request req;
    const char* error = ""; // the answer's error text when !ok
};

// What `help` lists: each request as written.
constexpr const char* kHelp[] = {
    "help",
    "state",
    "tally N",
    "return-video FLAG",
    "serial HEX...",
    "serial-config SWITCH BAUD DATA PARITY STOP",
    "reconnect",
    "reboot",
    "heartbeat on|off",
    "tcp drop|reset|connect|abandon",
    "raw HEX...",
    "silent open ADDR",
    "silent close",
};

// One request line, without its line end.
Parsed parse(std::string_view line);

} // namespace peerreq
