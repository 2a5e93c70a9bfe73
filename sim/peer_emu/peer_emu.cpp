// Peer unit emulator for the virtual unit: the receiver at the other end of the
// wireless link, as far as the transmitter's control process can tell.
//
//   peer_emu [--unit ADDR] [--bind ADDR] [--dir DIR] [--tcp-port N] [--hb-port N]
//            [--period-ms N]
//
// Defaults: the unit at 192.168.98.112, this end at 192.168.98.111, DIR from
// $TXSIM_DIR (else the working directory), ports 5010 and 5310, one heartbeat a
// second. The launcher runs it in the lab's network namespace.
//
// What it does:
//   - sends a heartbeat datagram to the unit's port 5310 every period (while on)
//     and logs each answer's format and bit rate;
//   - connects to the unit's port 5010 from its own address, greets with 0xAA
//     and logs every frame it receives; when the connection is gone it connects
//     again after a back-off that doubles from 200 ms up to 5 s (unless told
//     `tcp drop`). While the heartbeat is off the link counts as down: no
//     connection is attempted on its own then, only on `tcp connect`;
//   - takes commands on the Unix stream socket DIR/peer.sock, one request line
//     each, answered with one JSON line:
//       tally N | serial HEX... | serial-config SWITCH BAUD DATA PARITY STOP |
//       return-video FLAG | reconnect | reboot | heartbeat on|off |
//       tcp drop|reset|connect|abandon | raw HEX... | silent open ADDR | silent greet |
//       silent close | state
//   - `tcp abandon` leaves the connection open but never uses it again, as a
//     peer that reboots leaves a half-open one behind, and connects anew as
//     after a drop; `raw` writes bytes that are no frame on the connection;
//     `silent open ADDR` connects to port 5010 from ADDR (another lab address,
//     another host) and sends nothing on that connection; `silent greet` then
//     sends one greeting on it, as a host that poses as the peer.
//
// DIR/peer.log lines:
//   start unit=A bind=B
//   hb answer format=F bitrate=B [bad_size=N]
//   tcp connected | tcp connect failed: WHY | tcp closed by unit | tcp dropped
//   tcp abandoned
//   tx CODE NAME [field=value ...]
//   tx raw bytes=HEX
//   silent connected from=ADDR | silent connect failed: WHY | silent tx 170 ClientHello |
//   silent closed by unit | silent closed
//   rx CODE NAME [field=value ...]        (frames from the unit)
//   rx bad_header=HHHHHHHH                (a frame whose header word is wrong)
//
// Ends cleanly on SIGTERM or SIGINT, removing peer.sock.
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <array>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "emu_answer.h"
#include "emu_clock.h"
#include "emu_log.h"
#include "le_bytes.h"
#include "peer_verbs.h"
#include "request_words.h"

#include "base/ctl_server.h"

namespace {

using json = nlohmann::json;

// ---- the control frame (as the unit defines it) -------------------------------
constexpr std::size_t kFrameSize = 524;
constexpr std::uint32_t kHeader = 0x55AA;
constexpr std::uint32_t kOriginPeer = 2;
constexpr char kClientHello[] = "NET MSG: I am client!\n";
constexpr std::size_t kHelloLen = sizeof kClientHello; // with its zero
constexpr std::size_t kSerialMax = peerreq::kSerialMax;
constexpr std::size_t kAnswerSize = 20;

enum Cmd : std::uint32_t {
    kReboot = 0,
    kReturnVideo = 2,
    kServerIp = 3,
    kReconnect = 5,
    kStartDecode = 6,
    kTally = 7,
    kUartData = 8,
    kUartConfig = 9,
    kClientHelloCmd = 0xAA,
    kServerHelloCmd = 0xBB,
};

using Frame = std::array<std::uint8_t, kFrameSize>;

// ---- limits and timing ----------------------------------------------------------
constexpr int kBackoffFirstMs = 200;
constexpr int kBackoffMaxMs = 5000;
constexpr int kConnectTimeoutMs = 2000;
constexpr int kMaxPollMs = 1000;
constexpr std::size_t kMaxClients = 8;
constexpr std::size_t kMaxRequestLine = 4096; // `raw` of 1024 bytes, each its own word
constexpr int kMaxReadsPerPass = 64;
constexpr std::size_t kMaxAbandoned = 8;

struct Options {
    std::string unit = "192.168.98.112";
    std::string bind = "192.168.98.111";
    std::string dir;
    std::uint16_t tcp_port = 5010;
    std::uint16_t hb_port = 5310;
    int period_ms = 1000;
};

// What the peer knows and has seen.
struct State {
    bool hb_on = true;
    long hb_sent = 0;
    long hb_answers = 0;
    std::optional<int> hb_format;
    std::optional<int> hb_bitrate;

    bool tcp_wanted = true;
    bool connected = false;
    bool greeted = false; // 0xBB seen on this connection
    long connects = 0;
    long frames_rx = 0;
    long bad_frames = 0;
    long abandoned = 0;

    bool silent_open = false;
    std::string silent_from;
    long silent_closed_by_unit = 0;

    std::optional<int> decode_format;
    long decode_starts = 0;
    long serial_frames = 0;
    std::optional<std::string> serial_last;
};

Options g_opt;
State g_st;

using simemu::log_line;
using simemu::now_ms;

using simemu::hex;

using simemu::put_u32;
using simemu::u32;

Frame make_frame(std::uint32_t cmd, std::uint8_t param) {
    Frame f{};
    put_u32(f.data(), kHeader);
    put_u32(f.data() + 4, cmd);
    put_u32(f.data() + 8, kOriginPeer);
    f[12] = param;
    return f;
}

sockaddr_in addr_of(const std::string& ip, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    return a;
}

// Printable text of at most n bytes, stopping at the first zero.
std::string text_of(const std::uint8_t* p, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n && p[i] != 0; ++i) {
        if (p[i] == '\n')
            s += "\\n";
        else
            s += (p[i] >= 0x20 && p[i] < 0x7f) ? static_cast<char>(p[i]) : '?';
    }
    return s;
}

// ---- heartbeat --------------------------------------------------------------------
int g_udp = -1;

void heartbeat_send() {
    static const char kBeat[] = "RX Heartbeat!\n";
    const sockaddr_in to = addr_of(g_opt.unit, g_opt.hb_port);
    if (::sendto(g_udp, kBeat, sizeof kBeat, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to),
                 sizeof to) > 0)
        ++g_st.hb_sent;
}

void heartbeat_read() {
    std::uint8_t buf[256];
    for (int i = 0; i < kMaxReadsPerPass; ++i) {
        const ssize_t n = ::recv(g_udp, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0)
            return;
        ++g_st.hb_answers;
        std::string line = "hb answer";
        if (n >= 2) {
            g_st.hb_format = buf[0];
            g_st.hb_bitrate = buf[1];
            line += " format=" + std::to_string(buf[0]) + " bitrate=" + std::to_string(buf[1]);
        }
        if (static_cast<std::size_t>(n) != kAnswerSize)
            line += " bad_size=" + std::to_string(n);
        log_line(line);
    }
}

// ---- the control connection -----------------------------------------------------
int g_tcp = -1;
bool g_connecting = false;
std::uint64_t g_connect_deadline = 0;
std::uint64_t g_next_attempt = 0;
int g_backoff_ms = kBackoffFirstMs;
bool g_connect_now = false; // one attempt asked for with `tcp connect`
Frame g_rx{};
std::size_t g_rx_have = 0;

void tcp_close(const char* why) {
    if (g_tcp >= 0) {
        ::close(g_tcp);
        if (why != nullptr)
            log_line(why);
    }
    g_tcp = -1;
    g_connecting = false;
    g_st.connected = false;
    g_st.greeted = false;
    g_rx_have = 0;
}

void schedule_retry() {
    g_next_attempt = now_ms() + static_cast<std::uint64_t>(g_backoff_ms);
    g_backoff_ms = g_backoff_ms * 2 > kBackoffMaxMs ? kBackoffMaxMs : g_backoff_ms * 2;
}

bool send_frame(const Frame& f, const std::string& what) {
    if (g_tcp < 0 || !g_st.connected)
        return false;
    std::size_t off = 0;
    for (int calls = 0; off < f.size() && calls < 64; ++calls) {
        const ssize_t n = ::send(g_tcp, f.data() + off, f.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{g_tcp, POLLOUT, 0};
            if (::poll(&p, 1, 500) <= 0)
                break;
            continue;
        }
        if (n <= 0)
            break;
        off += static_cast<std::size_t>(n);
    }
    if (off != f.size()) {
        tcp_close("tcp closed: send failed");
        schedule_retry();
        return false;
    }
    log_line("tx " + what);
    return true;
}

void connected() {
    g_connecting = false;
    g_st.connected = true;
    g_st.greeted = false;
    ++g_st.connects;
    g_backoff_ms = kBackoffFirstMs;
    g_rx_have = 0;
    log_line("tcp connected");
    Frame hello = make_frame(kClientHelloCmd, 0);
    std::memcpy(hello.data() + 12, kClientHello, kHelloLen);
    (void)send_frame(hello, "170 ClientHello");
}

void tcp_start_connect() {
    g_tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (g_tcp < 0) {
        log_line(std::string("tcp connect failed: ") + std::strerror(errno));
        schedule_retry();
        return;
    }
    const int on = 1;
    ::setsockopt(g_tcp, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    const sockaddr_in self = addr_of(g_opt.bind, 0);
    const sockaddr_in unit = addr_of(g_opt.unit, g_opt.tcp_port);
    if (::bind(g_tcp, reinterpret_cast<const sockaddr*>(&self), sizeof self) != 0) {
        log_line(std::string("tcp connect failed: bind: ") + std::strerror(errno));
        tcp_close(nullptr);
        schedule_retry();
        return;
    }
    if (::connect(g_tcp, reinterpret_cast<const sockaddr*>(&unit), sizeof unit) == 0) {
        connected();
        return;
    }
    if (errno != EINPROGRESS) {
        log_line(std::string("tcp connect failed: ") + std::strerror(errno));
        tcp_close(nullptr);
        schedule_retry();
        return;
    }
    g_connecting = true;
    g_connect_deadline = now_ms() + kConnectTimeoutMs;
}

void tcp_connect_done() {
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(g_tcp, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) {
        log_line(std::string("tcp connect failed: ") + std::strerror(err));
        tcp_close(nullptr);
        schedule_retry();
        return;
    }
    connected();
}

void handle_frame(const Frame& f) {
    ++g_st.frames_rx;
    const std::uint32_t header = u32(f.data());
    if (header != kHeader) {
        ++g_st.bad_frames;
        char h[16];
        std::snprintf(h, sizeof h, "%08x", header);
        log_line(std::string("rx bad_header=") + h);
        return;
    }
    const std::uint32_t cmd = u32(f.data() + 4);
    const std::uint8_t param = f[12];
    std::string line = "rx " + std::to_string(cmd);
    switch (cmd) {
    case kReboot:
        line += " SystemReboot";
        break;
    case kReturnVideo:
        line += " ReturnVideo flag=" + std::to_string(param);
        break;
    case kServerIp:
        line += " ServerIpAddr len=" + std::to_string(param) + " ip=" + text_of(f.data() + 13, 16);
        break;
    case kStartDecode:
        g_st.decode_format = param;
        ++g_st.decode_starts;
        line += " StartDecode format=" + std::to_string(param);
        break;
    case kUartData: {
        const std::size_t n = param < kSerialMax ? param : kSerialMax;
        ++g_st.serial_frames;
        g_st.serial_last = hex(f.data() + 13, n);
        line += " UartData count=" + std::to_string(param) + " bytes=" + *g_st.serial_last;
        break;
    }
    case kServerHelloCmd:
        g_st.greeted = true;
        line += " ServerHello origin=" + std::to_string(u32(f.data() + 8)) +
                " text=" + text_of(f.data() + 12, kFrameSize - 12);
        break;
    default:
        line += " Unknown param=" + std::to_string(param);
        break;
    }
    log_line(line);
}

void tcp_read() {
    for (int i = 0; i < kMaxReadsPerPass && g_tcp >= 0; ++i) {
        const ssize_t n =
            ::recv(g_tcp, g_rx.data() + g_rx_have, kFrameSize - g_rx_have, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            const bool by_unit = n == 0 || errno == ECONNRESET;
            tcp_close(by_unit ? "tcp closed by unit" : "tcp closed: receive failed");
            if (g_st.tcp_wanted)
                schedule_retry();
            return;
        }
        g_rx_have += static_cast<std::size_t>(n);
        if (g_rx_have == kFrameSize) {
            handle_frame(g_rx);
            g_rx_have = 0;
        }
    }
}

// Connections left behind by `tcp abandon`: open, never read or written, as
// the far end of a half-open connection. The oldest is closed when there are
// too many.
std::vector<int> g_abandoned;

void tcp_abandon() {
    if (g_tcp < 0)
        return;
    if (g_abandoned.size() >= kMaxAbandoned) {
        ::close(g_abandoned.front());
        g_abandoned.erase(g_abandoned.begin());
    }
    g_abandoned.push_back(g_tcp);
    ++g_st.abandoned;
    log_line("tcp abandoned");
    g_tcp = -1; // forgotten, not closed
    tcp_close(nullptr);
    g_backoff_ms = kBackoffFirstMs;
    g_next_attempt = 0;
}

bool send_raw(const std::uint8_t* bytes, std::size_t count) {
    if (g_tcp < 0 || !g_st.connected)
        return false;
    const ssize_t n = ::send(g_tcp, bytes, count, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n != static_cast<ssize_t>(count))
        return false;
    log_line("tx raw bytes=" + hex(bytes, count));
    return true;
}

// The silent connection of another host.
int g_silent = -1;

void silent_close(const char* why) {
    if (g_silent >= 0) {
        ::close(g_silent);
        log_line(why);
    }
    g_silent = -1;
    g_st.silent_open = false;
}

std::optional<std::string> silent_open(const std::string& from) {
    silent_close("silent closed");
    in_addr probe{};
    if (::inet_pton(AF_INET, from.c_str(), &probe) != 1)
        return std::string("bad address");
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return std::string(std::strerror(errno));
    const sockaddr_in self = addr_of(from, 0);
    const sockaddr_in unit = addr_of(g_opt.unit, g_opt.tcp_port);
    std::string why;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&self), sizeof self) != 0) {
        why = std::string("bind: ") + std::strerror(errno);
    } else if (::connect(fd, reinterpret_cast<const sockaddr*>(&unit), sizeof unit) != 0) {
        int err = errno;
        if (err == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            err = ETIMEDOUT;
            if (::poll(&p, 1, kConnectTimeoutMs) == 1) {
                socklen_t len = sizeof err;
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
            }
        }
        if (err != 0)
            why = std::strerror(err);
    }
    if (!why.empty()) {
        ::close(fd);
        log_line("silent connect failed: " + why);
        return why;
    }
    g_silent = fd;
    g_st.silent_open = true;
    g_st.silent_from = from;
    log_line("silent connected from=" + from);
    return std::nullopt;
}

// One greeting on the other host's connection. The unit's answer is dropped
// unread with everything else it sends there.
bool silent_greet() {
    if (g_silent < 0)
        return false;
    Frame hello = make_frame(kClientHelloCmd, 0);
    std::memcpy(hello.data() + 12, kClientHello, kHelloLen);
    const ssize_t n = ::send(g_silent, hello.data(), hello.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n != static_cast<ssize_t>(hello.size()))
        return false;
    log_line("silent tx 170 ClientHello");
    return true;
}

// The unit has closed (or reset) the silent connection; anything it sent is
// dropped unread.
void silent_read() {
    std::uint8_t buf[kFrameSize];
    for (int i = 0; i < kMaxReadsPerPass && g_silent >= 0; ++i) {
        const ssize_t n = ::recv(g_silent, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ++g_st.silent_closed_by_unit;
            silent_close("silent closed by unit");
            return;
        }
    }
}

// ---- control socket ----------------------------------------------------------------
json ok() {
    return json{{"ok", true}};
}

json fail(const std::string& why) {
    return json{{"ok", false}, {"error", why}};
}

json sent_or_fail(bool sent) {
    return sent ? ok() : fail("not connected");
}

json state_json() {
    auto opt = [](const std::optional<int>& v) { return v ? json(*v) : json(nullptr); };
    json j;
    j["unit"] = g_opt.unit;
    j["address"] = g_opt.bind;
    j["heartbeat"] = {{"on", g_st.hb_on},
                      {"sent", g_st.hb_sent},
                      {"answers", g_st.hb_answers},
                      {"format", opt(g_st.hb_format)},
                      {"bitrate", opt(g_st.hb_bitrate)}};
    j["tcp"] = {{"wanted", g_st.tcp_wanted},  {"connected", g_st.connected},
                {"greeted", g_st.greeted},    {"connects", g_st.connects},
                {"frames", g_st.frames_rx},   {"bad_frames", g_st.bad_frames},
                {"abandoned", g_st.abandoned}};
    j["silent"] = {{"open", g_st.silent_open},
                   {"from", g_st.silent_from.empty() ? json(nullptr) : json(g_st.silent_from)},
                   {"closed_by_unit", g_st.silent_closed_by_unit}};
    j["decode"] = {{"format", opt(g_st.decode_format)}, {"starts", g_st.decode_starts}};
    j["serial"] = {{"frames", g_st.serial_frames},
                   {"last", g_st.serial_last ? json(*g_st.serial_last) : json(nullptr)}};
    return j;
}

json answer(const std::string& line) {
    using peerreq::Verb;
    const peerreq::Parsed p = peerreq::parse(line);
    if (!p.ok)
        return fail(p.error);
    const peerreq::Request& r = p.req;
    const auto text = [&r](std::size_t i) { return std::string(r.text[i]); };
    switch (r.verb) {
    case Verb::Help:
        return json{{"ok", true}, {"verbs", peerreq::kHelp}};
    case Verb::State:
        return state_json();
    case Verb::Tally:
        return sent_or_fail(send_frame(make_frame(kTally, r.value), "7 Tally value=" + text(0)));
    case Verb::ReturnVideo:
        return sent_or_fail(
            send_frame(make_frame(kReturnVideo, r.value), "2 ReturnVideo flag=" + text(0)));
    case Verb::Serial: {
        Frame f = make_frame(kUartData, static_cast<std::uint8_t>(r.count));
        std::memcpy(f.data() + 13, r.bytes.data(), r.count);
        return sent_or_fail(send_frame(f, "8 UartData count=" + std::to_string(r.count) +
                                              " bytes=" + hex(r.bytes.data(), r.count)));
    }
    case Verb::SerialConfig: {
        Frame f = make_frame(kUartConfig, r.config[0]);
        for (std::size_t i = 0; i < 4; ++i) // four u16, little-endian
            f[13 + 2 * i] = r.config[i + 1];
        return sent_or_fail(send_frame(f, "9 UartConfig switch=" + text(0) + " baud=" + text(1) +
                                              " data=" + text(2) + " parity=" + text(3) +
                                              " stop=" + text(4)));
    }
    case Verb::Reconnect:
        return sent_or_fail(send_frame(make_frame(kReconnect, 0), "5 Reconnect"));
    case Verb::Reboot:
        return sent_or_fail(send_frame(make_frame(kReboot, 0), "0 SystemReboot"));
    case Verb::Heartbeat:
        if (r.on && !g_st.hb_on) {
            g_backoff_ms = kBackoffFirstMs; // the link is back: connect soon
            g_next_attempt = 0;
        }
        g_st.hb_on = r.on;
        log_line(r.on ? "heartbeat on" : "heartbeat off");
        return ok();
    case Verb::TcpDrop:
        g_st.tcp_wanted = false;
        tcp_close(g_tcp >= 0 ? "tcp dropped" : nullptr);
        return ok();
    case Verb::TcpReset:
        // As `tcp drop`, but the close sends a reset instead of a FIN (a peer
        // that crashes or whose stack gives the connection up).
        g_st.tcp_wanted = false;
        if (g_tcp >= 0) {
            const linger hard{1, 0};
            (void)::setsockopt(g_tcp, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        }
        tcp_close(g_tcp >= 0 ? "tcp reset" : nullptr);
        return ok();
    case Verb::TcpConnect:
        g_st.tcp_wanted = true;
        g_backoff_ms = kBackoffFirstMs;
        if (g_tcp < 0) {
            g_next_attempt = 0; // at once, heartbeat or not
            g_connect_now = true;
        }
        return ok();
    case Verb::TcpAbandon:
        if (g_tcp < 0 || !g_st.connected)
            return fail("not connected");
        tcp_abandon();
        return ok();
    case Verb::Raw:
        return sent_or_fail(send_raw(r.bytes.data(), r.count));
    case Verb::SilentOpen: {
        const auto why = silent_open(std::string(r.addr));
        return why ? fail(*why) : ok();
    }
    case Verb::SilentGreet:
        return sent_or_fail(silent_greet());
    case Verb::SilentClose:
        silent_close("silent closed");
        return ok();
    }
    return fail("unknown request");
}

// peer.sock: a few state answers beyond what the socket buffer holds.
base::CtlStorage<kMaxClients, kMaxRequestLine, 16384> g_ctl;

bool parse_args(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool has_value = i + 1 < argc;
        if (a == "--unit" && has_value) {
            g_opt.unit = argv[++i];
        } else if (a == "--bind" && has_value) {
            g_opt.bind = argv[++i];
        } else if (a == "--dir" && has_value) {
            g_opt.dir = argv[++i];
        } else if ((a == "--tcp-port" || a == "--hb-port" || a == "--period-ms") && has_value) {
            const auto v = simreq::number(argv[++i], 0);
            if (!v || *v <= 0 || *v > 65535)
                return false;
            if (a == "--tcp-port")
                g_opt.tcp_port = static_cast<std::uint16_t>(*v);
            else if (a == "--hb-port")
                g_opt.hb_port = static_cast<std::uint16_t>(*v);
            else
                g_opt.period_ms = static_cast<int>(*v);
        } else {
            return false;
        }
    }
    in_addr probe{};
    return ::inet_pton(AF_INET, g_opt.unit.c_str(), &probe) == 1 &&
           ::inet_pton(AF_INET, g_opt.bind.c_str(), &probe) == 1;
}

} // namespace

int main(int argc, char** argv) {
    g_opt.dir = simemu::env_dir();
    if (!parse_args(argc, argv)) {
        std::fprintf(stderr,
                     "usage: peer_emu [--unit ADDR] [--bind ADDR] [--dir DIR] [--tcp-port N] "
                     "[--hb-port N] [--period-ms N]\n");
        return 2;
    }
    simemu::log_to(g_opt.dir, "peer.log");

    const int sigfd = simemu::stop_signals();

    log_line("start unit=" + g_opt.unit + " bind=" + g_opt.bind);

    g_udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const sockaddr_in self = addr_of(g_opt.bind, 0);
    if (sigfd < 0 || g_udp < 0 ||
        ::bind(g_udp, reinterpret_cast<const sockaddr*>(&self), sizeof self) != 0) {
        log_line(std::string("cannot start: ") + std::strerror(errno));
        return 1;
    }
    if (base::ctl_open(g_ctl.server, simemu::in_dir(g_opt.dir, "peer.sock").c_str()) != 0) {
        log_line(std::string("cannot serve peer.sock: ") + std::strerror(errno));
        return 1;
    }

    std::uint64_t next_beat = now_ms();
    bool running = true;
    while (running) {
        const std::uint64_t now = now_ms();
        if (g_st.hb_on && now >= next_beat) {
            heartbeat_send();
            next_beat = now + static_cast<std::uint64_t>(g_opt.period_ms);
        } else if (!g_st.hb_on) {
            next_beat = now; // the first beat after "heartbeat on" goes at once
        }
        if (g_tcp < 0 && g_st.tcp_wanted && (g_st.hb_on || g_connect_now) &&
            now >= g_next_attempt) {
            g_connect_now = false;
            tcp_start_connect();
        }
        if (g_connecting && now_ms() >= g_connect_deadline) {
            log_line("tcp connect failed: timed out");
            tcp_close(nullptr);
            schedule_retry();
        }

        // Sleep until the next beat or attempt, at most a second.
        std::uint64_t wake = now_ms() + kMaxPollMs;
        if (g_st.hb_on && next_beat < wake)
            wake = next_beat;
        if (g_tcp < 0 && g_st.tcp_wanted && (g_st.hb_on || g_connect_now) && g_next_attempt < wake)
            wake = g_next_attempt;
        const std::uint64_t t = now_ms();
        int timeout = wake > t ? static_cast<int>(wake - t) : 0;

        std::array<pollfd, 4 + base::ctl_poll_max(kMaxClients)> fds{};
        fds[0] = {sigfd, POLLIN, 0};
        fds[1] = {g_udp, POLLIN, 0};
        fds[2] = {g_tcp, static_cast<short>(g_connecting ? POLLOUT : POLLIN), 0};
        fds[3] = {g_silent, POLLIN, 0};
        const std::size_t ctl = base::ctl_fill(g_ctl.server, &fds[4], fds.size() - 4, &timeout);
        if (::poll(fds.data(), 4 + ctl, timeout) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[0].revents != 0)
            running = false;
        if ((fds[1].revents & POLLIN) != 0)
            heartbeat_read();
        if (g_tcp >= 0 && fds[2].revents != 0) {
            if (g_connecting)
                tcp_connect_done();
            else
                tcp_read();
        }
        if (g_silent >= 0 && fds[3].revents != 0)
            silent_read();
        base::ctl_serve(g_ctl.server, &fds[4], ctl, simemu::json_control<answer>, nullptr);
    }

    base::ctl_close(g_ctl.server);
    tcp_close(nullptr);
    silent_close("silent closed");
    for (const int fd : g_abandoned)
        ::close(fd);
    ::close(g_udp);
    log_line("exit");
    return 0;
}
