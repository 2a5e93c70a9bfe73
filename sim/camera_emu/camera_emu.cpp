// Camera emulator for the virtual unit: the device at the other end of the
// unit's camera-remote serial line.
//
//   camera_emu [--line-fd N] [--dir DIR] [--line-record PATH]
//
// The line is the master side of the pseudo-terminal whose slave the unit opens
// as its port; the launcher makes it and hands it over as descriptor N
// (default 3). DIR defaults to $TXSIM_DIR, else the working directory; the
// record of the unit's line settings to DIR/root/dev/ttyO1.line.
//
// What it does:
//   - reads the line settings the unit applied: speed and stop bits from the
//     pseudo-terminal's attributes, data bits and parity from the record the
//     virtual unit keeps beside the device (pseudo-terminals always report
//     8 data bits without parity);
//   - logs every byte it receives, with the time, to DIR/camera.log;
//   - sends what it is told to at the line's pace: 1 start bit, the data bits,
//     the parity bit if any and the stop bits per byte;
//   - with `answer on`, answers every command (bytes that arrive with no gap of
//     more than 5 ms) by sending its bytes back, as a camera acknowledging;
//   - takes requests on the Unix stream socket DIR/camera.sock, one line each,
//     answered with one JSON line:
//       send HEX... | stream N | answer on|off | received | config | state
//
// DIR/camera.log lines (T: seconds since the start, microseconds):
//   start line-fd=N
//   rx t=T count=N bytes=HEX        bytes from the unit, as they were read
//   tx t=T count=N bytes=HEX        bytes put on the line (the last one of a
//                                   block leaves at T)
//   set VERB ...                    control requests that change something
//
// Ends cleanly on SIGTERM or SIGINT, removing camera.sock.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "camera_verbs.h"
#include "emu_answer.h"
#include "emu_clock.h"
#include "emu_log.h"

#include "base/ctl_server.h"

namespace {

using json = nlohmann::json;

constexpr std::size_t kMaxQueued = 4u << 20;  // bytes waiting to be sent
constexpr std::size_t kMaxKept = 1u << 20;    // bytes kept for `received`
constexpr std::uint64_t kCommandGapUs = 5000; // end of a command to answer
constexpr int kPaceSliceMs = 1;               // pacing granularity
constexpr int kIdleWaitMs = 1000;
constexpr std::size_t kMaxClients = 8;
constexpr std::size_t kMaxRequestLine = 4096;

struct Options {
    int line_fd = 3;
    std::string dir;
    std::string record;
};

struct LineSettings {
    unsigned baud = 115200;
    int data = 8;
    char parity = 'N';
    int stop = 1;
    int bits_per_byte() const { return 1 + data + (parity == 'N' ? 0 : 1) + stop; }
    std::string text() const {
        return std::to_string(baud) + " " + std::to_string(data) + parity + std::to_string(stop);
    }
};

struct State {
    bool answer = false;
    std::uint64_t received = 0;
    std::uint64_t sent = 0;
    std::uint64_t commands = 0;
    std::uint64_t hangups = 0;
    std::vector<std::uint8_t> kept; // the first kMaxKept bytes received
    std::deque<std::uint8_t> queue;
    // Pacing: the time the line is free for the next byte.
    double line_free_us = 0;
    // The command being received, for `answer on`.
    std::vector<std::uint8_t> command;
    std::uint64_t command_last_us = 0;
};

Options g_opt;
State g_st;
std::uint64_t g_start_us = 0;

using simemu::log_line;
using simemu::now_us;

std::string stamp(std::uint64_t us) {
    char b[32];
    const std::uint64_t t = us - g_start_us;
    std::snprintf(b, sizeof b, "%llu.%06llu", static_cast<unsigned long long>(t / 1000000u),
                  static_cast<unsigned long long>(t % 1000000u));
    return b;
}

unsigned baud_of(speed_t s) {
    struct Speed {
        speed_t code;
        unsigned baud;
    };
    static constexpr Speed kSpeeds[] = {{B1200, 1200},     {B2400, 2400},     {B4800, 4800},
                                        {B9600, 9600},     {B19200, 19200},   {B38400, 38400},
                                        {B57600, 57600},   {B115200, 115200}, {B230400, 230400},
                                        {B460800, 460800}, {B921600, 921600}};
    for (const Speed& k : kSpeeds) {
        if (k.code == s)
            return k.baud;
    }
    return 0;
}

// The settings the unit gave its port.
LineSettings line_settings() {
    LineSettings s;
    termios t{};
    if (::tcgetattr(g_opt.line_fd, &t) == 0) {
        if (const unsigned b = baud_of(cfgetospeed(&t)); b != 0)
            s.baud = b;
        s.stop = (t.c_cflag & CSTOPB) != 0 ? 2 : 1;
    }
    std::ifstream in(g_opt.record);
    unsigned baud = 0;
    std::string dps;
    if (in >> baud >> dps && dps.size() == 3 && (dps[0] == '7' || dps[0] == '8') &&
        std::strchr("NOE", dps[1]) != nullptr) {
        s.data = dps[0] - '0';
        s.parity = dps[1];
    }
    return s;
}

// Microseconds one byte takes on the line.
double byte_us(const LineSettings& s) {
    return 1e6 * s.bits_per_byte() / s.baud;
}

// Bytes join the queue; on an idle line the first of them starts now.
void queue_bytes(const std::vector<std::uint8_t>& b) {
    if (g_st.queue.empty()) {
        const std::uint64_t now = now_us();
        if (g_st.line_free_us < static_cast<double>(now))
            g_st.line_free_us = static_cast<double>(now);
    }
    g_st.queue.insert(g_st.queue.end(), b.begin(), b.end());
}

// Puts on the line every queued byte whose time has come. Returns the ms until
// the next one is due (-1: nothing queued).
int pace() {
    if (g_st.queue.empty())
        return -1;
    const std::uint64_t now = now_us();
    const double per = byte_us(line_settings());
    // The bytes whose turn has come: each starts when the one before has left.
    std::size_t due = 0;
    while (due < g_st.queue.size() &&
           g_st.line_free_us + per * static_cast<double>(due) <= static_cast<double>(now))
        ++due;
    if (due == 0)
        return static_cast<int>((g_st.line_free_us - static_cast<double>(now)) / 1000.0) + 1;
    std::vector<std::uint8_t> out(g_st.queue.begin(),
                                  g_st.queue.begin() + static_cast<std::ptrdiff_t>(due));
    const ssize_t n = ::write(g_opt.line_fd, out.data(), out.size());
    if (n > 0) {
        g_st.queue.erase(g_st.queue.begin(), g_st.queue.begin() + n);
        g_st.sent += static_cast<std::uint64_t>(n);
        g_st.line_free_us += per * static_cast<double>(n);
        log_line("tx t=" + stamp(now_us()) + " count=" + std::to_string(n) +
                 " bytes=" + simemu::hex(out.data(), static_cast<std::size_t>(n)));
    }
    if (g_st.queue.empty())
        return -1;
    const double t = static_cast<double>(now_us());
    return g_st.line_free_us > t ? static_cast<int>((g_st.line_free_us - t) / 1000.0) + 1
                                 : kPaceSliceMs;
}

void finish_command() {
    if (g_st.command.empty())
        return;
    ++g_st.commands;
    if (g_st.answer)
        queue_bytes(g_st.command);
    g_st.command.clear();
}

// Reads what the unit sent. false when nobody holds the unit's end any more.
bool line_read() {
    std::uint8_t buf[4096];
    for (int i = 0; i < 64; ++i) {
        const ssize_t n = ::read(g_opt.line_fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return true;
        if (n <= 0)
            return false; // EIO: the slave side is closed
        const std::uint64_t t = now_us();
        log_line("rx t=" + stamp(t) + " count=" + std::to_string(n) +
                 " bytes=" + simemu::hex(buf, static_cast<std::size_t>(n)));
        g_st.received += static_cast<std::uint64_t>(n);
        const std::size_t keep =
            std::min<std::size_t>(kMaxKept - g_st.kept.size(), static_cast<std::size_t>(n));
        g_st.kept.insert(g_st.kept.end(), buf, buf + keep);
        g_st.command.insert(g_st.command.end(), buf, buf + n);
        g_st.command_last_us = t;
    }
    return true;
}

// ---- control socket -----------------------------------------------------------
json ok() {
    return json{{"ok", true}};
}

json fail(const std::string& why) {
    return json{{"ok", false}, {"error", why}};
}

json config_json() {
    const LineSettings s = line_settings();
    return json{{"baud", s.baud}, {"data", s.data},   {"parity", std::string(1, s.parity)},
                {"stop", s.stop}, {"text", s.text()}, {"bits_per_byte", s.bits_per_byte()}};
}

json answer(const std::string& line) {
    using camerareq::Verb;
    const camerareq::Parsed p = camerareq::parse(line);
    if (!p.ok)
        return fail(p.error);
    const camerareq::Request& r = p.req;
    switch (r.verb) {
    case Verb::Help:
        return json{{"ok", true}, {"verbs", camerareq::kHelp}};
    case Verb::Send:
        if (g_st.queue.size() + r.bytes.size() > kMaxQueued)
            return fail("too much queued");
        queue_bytes(r.bytes);
        log_line("set send count=" + std::to_string(r.bytes.size()));
        return ok();
    case Verb::Stream: {
        if (g_st.queue.size() + r.count > kMaxQueued)
            return fail(camerareq::kStreamUsage);
        // The pattern: byte i of the stream is i modulo 256.
        std::vector<std::uint8_t> bytes(r.count);
        for (std::size_t i = 0; i < r.count; ++i)
            bytes[i] = static_cast<std::uint8_t>(i & 0xFF);
        queue_bytes(bytes);
        log_line("set stream count=" + std::to_string(r.count));
        return ok();
    }
    case Verb::Answer:
        g_st.answer = r.on;
        log_line(r.on ? "set answer on" : "set answer off");
        return ok();
    case Verb::Received:
        return json{{"count", g_st.received},
                    {"bytes", simemu::hex(g_st.kept.data(), g_st.kept.size())}};
    case Verb::Config:
        return config_json();
    case Verb::State:
        return json{{"line", config_json()},       {"answer", g_st.answer},
                    {"received", g_st.received},   {"sent", g_st.sent},
                    {"queued", g_st.queue.size()}, {"commands", g_st.commands},
                    {"hangups", g_st.hangups}};
    }
    return fail("unknown request");
}

// camera.sock. The backlog holds the longest answer, `received` with its
// mebibyte of bytes in hexadecimal, beyond what the socket buffer holds.
constexpr std::size_t kBacklog = (2u << 20) + 4096;
base::CtlStorage<kMaxClients, kMaxRequestLine, kBacklog> g_ctl;

bool parse_args(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool has_value = i + 1 < argc;
        if (a == "--line-fd" && has_value) {
            char* end = nullptr;
            const long v = std::strtol(argv[++i], &end, 10);
            if (*end != '\0' || v < 0 || v > 1023)
                return false;
            g_opt.line_fd = static_cast<int>(v);
        } else if (a == "--dir" && has_value) {
            g_opt.dir = argv[++i];
        } else if (a == "--line-record" && has_value) {
            g_opt.record = argv[++i];
        } else {
            return false;
        }
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    g_opt.dir = simemu::env_dir();
    if (!parse_args(argc, argv)) {
        std::fprintf(stderr, "usage: camera_emu [--line-fd N] [--dir DIR] [--line-record PATH]\n");
        return 2;
    }
    if (g_opt.record.empty())
        g_opt.record = simemu::in_dir(g_opt.dir, "root/dev/ttyO1.line");
    simemu::log_to(g_opt.dir, "camera.log");
    g_start_us = now_us();

    const int sigfd = simemu::stop_signals();

    log_line("start line-fd=" + std::to_string(g_opt.line_fd));
    if (::isatty(g_opt.line_fd) == 0 || sigfd < 0 ||
        ::fcntl(g_opt.line_fd, F_SETFL, O_NONBLOCK | O_RDWR) != 0) {
        log_line(std::string("cannot start: no line at descriptor ") +
                 std::to_string(g_opt.line_fd));
        return 1;
    }
    (void)::fcntl(g_opt.line_fd, F_SETFD, FD_CLOEXEC);
    if (base::ctl_open(g_ctl.server, simemu::in_dir(g_opt.dir, "camera.sock").c_str()) != 0) {
        log_line(std::string("cannot serve camera.sock: ") + std::strerror(errno));
        return 1;
    }

    bool running = true;
    bool line_up = true;
    while (running) {
        int timeout = kIdleWaitMs;
        const int pace_ms = pace();
        if (pace_ms >= 0)
            timeout = std::min(timeout, pace_ms);
        if (!g_st.command.empty()) {
            const std::uint64_t t = now_us();
            if (t >= g_st.command_last_us + kCommandGapUs) {
                finish_command();
                timeout = 0;
            } else {
                timeout = std::min<int>(
                    timeout,
                    static_cast<int>((g_st.command_last_us + kCommandGapUs - t) / 1000u) + 1);
            }
        }
        std::array<pollfd, 2 + base::ctl_poll_max(kMaxClients)> fds{};
        fds[0] = {sigfd, POLLIN, 0};
        // A line whose unit end is closed reads as hung up until the unit opens
        // it again: look at it once a second only.
        fds[1] = {line_up ? g_opt.line_fd : -1, POLLIN, 0};
        const std::size_t ctl = base::ctl_fill(g_ctl.server, &fds[2], fds.size() - 2, &timeout);
        if (!line_up)
            timeout = std::min(timeout, kIdleWaitMs);
        const int n = ::poll(fds.data(), 2 + ctl, timeout);
        if (n < 0 && errno != EINTR)
            break;
        if (n < 0)
            continue;
        if (fds[0].revents != 0)
            running = false;
        if (!line_up || (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            const bool was_up = line_up;
            line_up = line_read();
            if (was_up && !line_up)
                ++g_st.hangups;
        }
        base::ctl_serve(g_ctl.server, &fds[2], ctl, simemu::json_control<answer>, nullptr);
    }

    base::ctl_close(g_ctl.server);
    log_line("exit");
    return 0;
}
