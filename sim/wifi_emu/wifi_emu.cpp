// Wi-Fi module emulator for the virtual unit: the radio module on the unit's
// Ethernet segment, as far as the transmitter's control process can tell.
//
//   wifi_emu [--addr ADDR] [--if NAME] [--dir DIR] [--tcp-port N] [--search-port N]
//
// Defaults: the module at 192.168.98.100 on the lab's interface lab0, DIR from
// $TXSIM_DIR (else the working directory), TCP port 6677, search port 6789. The
// launcher runs it in the lab's network namespace.
//
// What it does:
//   - answers the address search (command 0, a datagram to port 6789, usually
//     broadcast) with its IP mode, address, netmask and gateway, sent from its
//     own address to the sender's address and port; takes commands 3 (IP mode),
//     4 (factory configuration) and 21 to 23 (address, netmask, gateway). A new
//     address in 192.168.98.0/24 moves the module there: the address moves on
//     its interface (route netlink, only in a private network namespace) and the
//     TCP service listens there from then on;
//   - serves TCP port 6677, one connection at a time (a new one replaces the
//     old), reads whole 524-byte frames, answers command 17 with its status
//     record and acts on commands 5, 7, 11, 12 and 16;
//   - takes commands on the Unix stream socket DIR/wifi.sock, one request line
//     each, answered with one JSON line (see answer() below).
//
// DIR/wifi.log: one line per event, every datagram and frame received decoded.
//
// Ends cleanly on SIGTERM or SIGINT, removing wifi.sock.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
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
#include "lab_net.h"
#include "le_bytes.h"
#include "netlink.h"
#include "request_words.h"
#include "wifi_verbs.h"
#include "wifi_wire.h"

#include "base/ctl_server.h"

namespace {

using json = nlohmann::json;
using wifiwire::SearchIpPacket;
using wifiwire::WdsInfo;
using wifiwire::WifiStatus;

// ---- limits and timing ----------------------------------------------------------
constexpr int kMaxPollMs = 1000;
// How many clients wifi.sock serves at once; it sizes both the control storage and the poll array
// in main.
constexpr std::size_t kMaxClients = 8;
// Longest request line a control client may send, passed to the control storage.
constexpr std::size_t kMaxRequestLine = 1024;
// Bounds each read or send loop (flush_tx, conn_read, udp_read) per poll wake-up; whatever is left
// waits for the next pass of the main loop.
constexpr int kMaxReadsPerPass = 64;
// Once queued answer bytes would pass this, queue_frame drops the connection instead of queueing.
// With 64 frames as the limit, a 65th unread status answer closes the connection.
constexpr std::size_t kMaxPending = 64 * NET_MSG_FRAME_SIZE; // unread answers before a drop
// wifireq::kMaxFlood status answers stay under kMaxPending however slowly the unit reads.
static_assert(wifireq::kMaxFlood * NET_MSG_FRAME_SIZE < kMaxPending, "a flood fits");
// answer_status sends only g_st.cut bytes of a frame, so a cut must stay below a whole frame and
// leave at least its last byte out.
static_assert(wifireq::kMaxCut == NET_MSG_FRAME_SIZE - 1, "a cut leaves some of the answer out");
// The filler byte the Stray verb appends to the outgoing stream.
constexpr std::uint8_t kStrayByte = 0xEE;

// Factory state: the default Wi-Fi block of the unit's settings.
constexpr char kFactorySsid[] = "yie7438";
constexpr char kFactoryPsk[] = "472913685";
constexpr char kFactoryNetmask[] = "255.255.255.0";
constexpr char kRegion[] = "US";
// Starting channel; it is also in the "5755MHz" code's list, so a SetChannel with that code keeps
// it.
constexpr std::uint32_t kFactoryChannel = 149;
// Reported as wifiMode in every status record and as "mode" in the state; nothing changes it.
constexpr std::uint32_t kModeAccessPoint = 2;
// Fixed MAC reported in the status record and the state answer.
constexpr std::uint8_t kMac[6] = {0x02, 0x1a, 0x11, 0x98, 0x00, 0x64};
// Starting value of wds_enable; SetWds replaces it with whatever the unit sends.
constexpr std::uint32_t kWdsOff = 1;
// Prefix length used both when the module's new address is added and when its old one is removed.
constexpr int kLabPrefix = simnet::kPrefixLen;

// Channels each frequency code stands for (code 4: the DFS channels).
struct CodeChannels {
    // Shown in the log line and stored in last_channel_order.
    const char* name;
    // Only the first count entries are channels; the rest are zero.
    std::array<std::uint8_t, 10> channels;
    // How many entries of channels are in use, 2 or 10 here.
    std::size_t count;
};
// Indexed by the SetChannel parameter byte, so the order is the code numbering; on_set_channel
// also takes index 4 as the DFS list.
constexpr CodeChannels kCodes[] = {
    {"5190MHz", {36, 40}, 2},
    {"5230MHz", {44, 48}, 2},
    {"5755MHz", {149, 153}, 2},
    {"5795MHz", {157, 161}, 2},
    {"DFS", {52, 56, 60, 64, 100, 104, 108, 112, 132, 136}, 10},
};
// Parameters at or above this are unknown codes unless they are the fixed-channel parameter.
constexpr std::size_t kCodeCount = sizeof kCodes / sizeof kCodes[0];

// Defaults from the shared lab constants, then overwritten by parse_args.
struct Options {
    std::string addr = simnet::kWifiAddr;
    std::string ifname = simnet::kLabIf;
    std::string dir;
    std::uint16_t tcp_port = 6677;
    std::uint16_t search_port = wifiwire::kSearchPort;
};

// A linear change of the signal from `from` to `to` over length_ms starting at start_ms; nothing
// runs on a timer, signal_now works it out whenever the signal is read.
struct Fade {
    long from = 0;
    long to = 0;
    std::uint64_t start_ms = 0;
    std::uint64_t length_ms = 0;
};

// What the module is and what it has been told.
struct State {
    // radio
    std::uint32_t connected = 1;
    std::uint32_t channel = kFactoryChannel;
    std::string ssid = kFactorySsid;
    std::string passwd = kFactoryPsk;
    std::uint32_t wds_enable = kWdsOff;
    std::array<std::uint8_t, 6> wds_mac{};
    // Current signal; during a fade signal_now overwrites it on each read.
    long signal = 45;
    long snr = 30;
    std::uint32_t rate = 300; // the record's linkSpeed
    // Set by the Fade verb; cleared by the Signal verb or once it has run its length.
    std::optional<Fade> fade;

    // IP configuration as the module reports it
    std::uint32_t ip_mode = 0;
    in_addr ip{};
    in_addr netmask{};
    in_addr gateway{};
    // Address the TCP listener and the search answer's source use; starts as --addr and changes
    // only in move_address.
    std::string lab_addr; // where it actually serves

    // behaviour switches
    bool obey = true;
    // When true, GetStatus is counted and logged but no answer is queued.
    bool silent = false;
    // When false, search datagrams are logged but not answered; the set commands still act.
    bool search = true;
    // The main loop reopens the listener only once now_ms() reaches this.
    std::uint64_t refuse_until = 0; // restart: no connections before this
    // One-shot: answer_status clears it after the one answer it shortens.
    std::size_t cut = 0;            // the next status answer stops after this many bytes

    // counters and the last settings sent
    long searches = 0;
    long search_answers = 0;
    long datagrams = 0;
    long bad_datagrams = 0;
    long connects = 0;
    long frames = 0;
    long bad_frames = 0;
    long status_requests = 0;
    long status_answers = 0;
    long reboot_notices = 0;
    // Null until the first order of each kind arrives, then the last one as JSON, shown under
    // "last" in the state.
    json last_channel_order = nullptr;
    json last_ssid = nullptr;
    json last_passwd = nullptr;
    json last_wds = nullptr;
    json last_ip_mode = nullptr;
    json last_ip = nullptr;
    // Counts SetDefault datagrams (command 4).
    long defaults = 0;
};

// Single-threaded: every handler below reads and writes these two globals directly.
Options g_opt;
// The whole module state, changed by frames, datagrams and control verbs alike.
State g_st;

using simemu::log_line;
using simemu::now_ms;

using simemu::put_u32;
using simemu::u32;

// Fixed buffer sized for any dotted IPv4 text.
std::string ip_text(in_addr a) {
    char b[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a, b, sizeof b);
    return b;
}

// For packet fields that already hold an address in network byte order.
std::string ip_text(std::uint32_t net_order) {
    in_addr a{};
    a.s_addr = net_order;
    return ip_text(a);
}

// Text that does not parse leaves the zeroed address, since inet_pton writes nothing on failure.
in_addr ip_of(const char* text) {
    in_addr a{};
    ::inet_pton(AF_INET, text, &a);
    return a;
}

// Six two-digit fields with five colons take 17 characters plus the terminator.
std::string mac_text(const std::uint8_t* m) {
    char b[18];
    std::snprintf(b, sizeof b, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
    return b;
}

// Printable text of at most n bytes, stopping at the first zero.
std::string text_of(const std::uint8_t* p, std::size_t n) {
    // Spaces turn into '?' too, so the value stays one space-free field in the log line, e.g. "my
    // net" logs as "my?net".
    std::string s;
    for (std::size_t i = 0; i < n && p[i] != 0; ++i)
        s += (p[i] >= 0x20 && p[i] < 0x7f && p[i] != ' ') ? static_cast<char>(p[i]) : '?';
    return s;
}

// Text of at most n bytes as stored, stopping at the first zero.
std::string raw_text(const std::uint8_t* p, std::size_t n) {
    // Unlike text_of, the bytes are kept unchanged; this is the value stored in the state.
    std::size_t len = 0;
    while (len < n && p[len] != 0)
        ++len;
    return std::string(reinterpret_cast<const char*>(p), len);
}

// True for n of zero, so an empty tail never counts as unused_nonzero.
bool all_zero(const std::uint8_t* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        if (p[i] != 0)
            return false;
    return true;
}

// Has a side effect: it advances g_st.signal and ends the fade once its time is up, so callers see
// the stored value change.
long signal_now() {
    if (!g_st.fade)
        return g_st.signal;
    const Fade& f = *g_st.fade;
    // Milliseconds since the fade started; a length of zero takes the branch below at once, so the
    // division further down never sees zero.
    const std::uint64_t t = now_ms() - f.start_ms;
    if (t >= f.length_ms) {
        g_st.signal = f.to;
        g_st.fade.reset();
        return g_st.signal;
    }
    // Linear, rounded to the nearest step.
    const long span = f.to - f.from;
    // Doubling and adding length_ms in the sign of span makes the truncating division round halves
    // away from zero. From 40 to 50 over 1000 ms at t=250: (10*250*2+1000)/2000 = 3, giving 43;
    // from 50 to 40: (-5000-1000)/2000 = -3, giving 47.
    const long long num = static_cast<long long>(span) * static_cast<long long>(t) * 2 +
                          (span >= 0 ? 1 : -1) * static_cast<long long>(f.length_ms);
    g_st.signal = f.from + static_cast<long>(num / (2 * static_cast<long long>(f.length_ms)));
    return g_st.signal;
}

// ---- TCP service -------------------------------------------------------------------
int g_listen = -1;
// At most one unit connection; -1 when there is none.
int g_conn = -1;
// One frame being assembled; g_rx_have says how many of its bytes have arrived.
std::array<std::uint8_t, NET_MSG_FRAME_SIZE> g_rx{};
std::size_t g_rx_have = 0;
// Sent by flush_tx from the front; the main loop asks for POLLOUT only while it is non-empty.
std::string g_tx; // answer bytes the connection has not taken yet

// Does nothing without a connection. Clears both buffers so the next connection starts at a frame
// boundary with no stale answers, and logs how much of an unfinished frame was lost.
void conn_close(const std::string& why) {
    if (g_conn < 0)
        return;
    ::close(g_conn);
    g_conn = -1;
    std::string line = why;
    if (g_rx_have != 0)
        line += " partial=" + std::to_string(g_rx_have);
    log_line(line);
    g_rx_have = 0;
    g_tx.clear();
}

// Safe to call repeatedly; the fd is always -1 afterwards.
void listen_close() {
    if (g_listen >= 0)
        ::close(g_listen);
    g_listen = -1;
}

// Listens on the module's address. 0 or -1 (logged).
int listen_open() {
    // Any old listener goes first, so a moved address is served only at its new place. Binding to
    // lab_addr rather than any address means only the module's current address answers. A failing
    // socket() returns before anything is logged.
    listen_close();
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(g_opt.tcp_port);
    a.sin_addr = ip_of(g_st.lab_addr.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
        log_line("tcp listen failed addr=" + g_st.lab_addr + ": " + std::strerror(errno));
        ::close(fd);
        return -1;
    }
    g_listen = fd;
    return 0;
}

// Sends what the socket takes and erases it from the front. EAGAIN leaves the rest for the next
// POLLOUT; a zero send or any other error closes the connection.
void flush_tx() {
    for (int i = 0; i < kMaxReadsPerPass && g_conn >= 0 && !g_tx.empty(); ++i) {
        const ssize_t n = ::send(g_conn, g_tx.data(), g_tx.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        if (n <= 0) {
            conn_close("tcp closed: send failed");
            return;
        }
        g_tx.erase(0, static_cast<std::size_t>(n));
    }
}

// Queues a whole frame or nothing: on overflow the connection is closed and the frame discarded.
void queue_frame(const NetFrameBytes& f) {
    if (g_tx.size() + f.size() > kMaxPending) {
        conn_close("tcp dropped: the unit reads no answers");
        return;
    }
    g_tx.append(reinterpret_cast<const char*>(f.data()), f.size());
    flush_tx();
}

// Text fields go through snprintf, so overlong values are cut to the field size and always
// terminated. Reading the signal may end a running fade.
WifiStatus status_record() {
    WifiStatus s{};
    s.connected = g_st.connected;
    s.channel = g_st.channel;
    s.wifiMode = kModeAccessPoint;
    std::snprintf(s.ssid, sizeof s.ssid, "%s", g_st.ssid.c_str());
    std::snprintf(s.passwd, sizeof s.passwd, "%s", g_st.passwd.c_str());
    std::snprintf(s.region, sizeof s.region, "%s", kRegion);
    std::snprintf(s.ipAddr, sizeof s.ipAddr, "%s", ip_text(g_st.ip).c_str());
    std::snprintf(s.netmask, sizeof s.netmask, "%s", ip_text(g_st.netmask).c_str());
    std::memcpy(s.mac, kMac, sizeof s.mac);
    s.wdsEnable = g_st.wds_enable;
    std::memcpy(s.wdsMac, g_st.wds_mac.data(), sizeof s.wdsMac);
    s.signal = static_cast<std::uint32_t>(signal_now());
    s.snr = static_cast<std::int32_t>(g_st.snr);
    s.linkSpeed = g_st.rate;
    return s;
}

// The frame starts zeroed; only the header word, the command word and the record at the status
// offset are filled.
NetFrameBytes status_frame() {
    const WifiStatus s = status_record();
    NetFrameBytes f{};
    put_u32(f.data() + NET_FRAME_OFF_HEADER, NET_MSG_HEADER);
    put_u32(f.data() + NET_FRAME_OFF_CMD, QTN_CMD_GET_STATUS);
    std::memcpy(f.data() + wifiwire::kStatusOffset, &s, sizeof s);
    return f;
}

// The record here feeds only the log line; the frame is built separately.
void answer_status() {
    const WifiStatus s = status_record();
    const NetFrameBytes f = status_frame();
    ++g_st.status_answers;
    std::string line = "tx 17 Status connected=" + std::to_string(s.connected) +
                       " channel=" + std::to_string(s.channel) +
                       " signal=" + std::to_string(s.signal) + " snr=" + std::to_string(s.snr) +
                       " rate=" + std::to_string(s.linkSpeed);
    // The cut path appends the leading bytes directly, without the kMaxPending check, and clears
    // cut so only this one answer is shortened.
    if (g_st.cut != 0) {
        // A module that stops in the middle of its answer: the rest never comes.
        line += " cut=" + std::to_string(g_st.cut);
        log_line(line);
        g_tx.append(reinterpret_cast<const char*>(f.data()), g_st.cut);
        g_st.cut = 0;
        flush_tx();
        return;
    }
    log_line(line);
    queue_frame(f);
}

// Channel a frequency code moves the module to: it stays when its channel
// already belongs to the code, else it takes the code's first channel.
std::uint32_t channel_for_code(std::size_t code) {
    // Code 0 while on channel 40 keeps 40; code 0 while on 149 moves to 36.
    const CodeChannels& c = kCodes[code];
    for (std::size_t i = 0; i < c.count; ++i)
        if (c.channels[i] == g_st.channel)
            return g_st.channel;
    return c.channels[0];
}

// Appends the outcome to the frame's log line either way.
void move_channel(std::uint32_t to, std::string& line) {
    if (!g_st.obey) {
        line += " ignored (obey off)";
        return;
    }
    line += " channel " + std::to_string(g_st.channel) + "->" + std::to_string(to);
    g_st.channel = to;
}

// The parameter byte selects the order: the fixed-channel parameter takes the channel from its own
// byte, a smaller parameter is a frequency code. Byte 13 is only logged. `used` marks where the
// meaningful bytes end so the rest of the frame can be checked for stray non-zero bytes.
void on_set_channel(const NetFrameBytes& f, std::string& line) {
    const std::uint8_t param = f[NET_FRAME_OFF_PARAM];
    const std::uint8_t b13 = f[13];
    const std::uint8_t b14 = f[wifiwire::kChannelByte];
    line += " param=" + std::to_string(param) + " byte13=" + std::to_string(b13);
    std::size_t used = 14;
    if (param == wifiwire::kChannelFixed) {
        used = 15;
        line += " byte14=" + std::to_string(b14);
        // Whether the channel is a DFS one is only logged; it does not affect the move.
        bool dfs = false;
        for (std::size_t i = 0; i < kCodes[4].count; ++i)
            dfs = dfs || kCodes[4].channels[i] == b14;
        line += dfs ? " dfs=1" : " dfs=0";
        g_st.last_channel_order = {{"param", param}, {"byte13", b13}, {"channel", b14}};
        // Channel zero in a fixed order changes nothing.
        if (b14 == 0)
            line += " ignored (no channel)";
        else
            move_channel(b14, line);
    } else if (param < kCodeCount) {
        line += std::string(" code=") + kCodes[param].name;
        g_st.last_channel_order = {{"param", param}, {"byte13", b13}, {"code", kCodes[param].name}};
        move_channel(channel_for_code(param), line);
    } else {
        g_st.last_channel_order = {{"param", param}, {"byte13", b13}};
        line += " ignored (unknown code)";
    }
    if (!all_zero(f.data() + used, f.size() - used))
        line += " unused_nonzero";
}

// A frame with a bad header is counted and logged only; the connection stays open and nothing
// answers.
void handle_frame(const NetFrameBytes& f) {
    ++g_st.frames;
    const std::uint32_t header = u32(f.data());
    if (header != NET_MSG_HEADER) {
        ++g_st.bad_frames;
        char h[16];
        std::snprintf(h, sizeof h, "%08x", header);
        log_line(std::string("rx bad_header=") + h);
        return;
    }
    const std::uint32_t cmd = u32(f.data() + NET_FRAME_OFF_CMD);
    const std::uint32_t origin = u32(f.data() + NET_FRAME_OFF_ORIGIN);
    const std::uint8_t* body = f.data() + NET_FRAME_OFF_PARAM;
    std::string line = "rx " + std::to_string(cmd);
    // Each command moves this past the bytes it reads; anything non-zero after it is flagged in
    // the log.
    std::size_t used = NET_FRAME_OFF_PARAM; // bytes the command uses end here
    bool answer = false;
    switch (cmd) {
    case QTN_CMD_REBOOT_NOTICE:
        ++g_st.reboot_notices;
        line += " RebootNotice";
        break;
    case QTN_CMD_SET_CHANNEL:
        line += " SetChannel";
        on_set_channel(f, line);
        // on_set_channel checks the tail itself, so the generic check below is skipped.
        used = NET_MSG_FRAME_SIZE; // checked there
        break;
    case QTN_CMD_SET_SSID:
    case QTN_CMD_SET_PASSWD: {
        const bool ssid = cmd == QTN_CMD_SET_SSID;
        // Stored unchanged; only the logged copy goes through text_of.
        const std::string text = raw_text(body, wifiwire::kTextCmdLen);
        line += ssid ? " SetSsid ssid=" : " SetPasswd passwd=";
        line += text_of(body, wifiwire::kTextCmdLen);
        (ssid ? g_st.ssid : g_st.passwd) = text;
        (ssid ? g_st.last_ssid : g_st.last_passwd) = text;
        // The text field always counts in full, however short the text.
        used += wifiwire::kTextCmdLen;
        break;
    }
    case QTN_CMD_SET_WDS: {
        // The body is copied into a WdsInfo and its fields are stored as received, including
        // enable values other than on or off.
        WdsInfo w{};
        std::memcpy(&w, body, sizeof w);
        g_st.wds_enable = w.enable;
        std::memcpy(g_st.wds_mac.data(), w.mac, sizeof w.mac);
        g_st.last_wds = {{"enable", w.enable}, {"mac", mac_text(w.mac)}};
        line += " SetWds enable=" + std::to_string(w.enable) + " mac=" + mac_text(w.mac);
        used += sizeof w;
        break;
    }
    // Counted even when silent, so status_requests minus status_answers shows the unanswered ones.
    case QTN_CMD_GET_STATUS:
        ++g_st.status_requests;
        line += " GetStatus origin=" + std::to_string(origin);
        answer = true;
        if (g_st.silent)
            line += " (silent: no answer)";
        break;
    // Unknown commands change no state and skip the tail check.
    default:
        line += " Unknown param=" + std::to_string(f[NET_FRAME_OFF_PARAM]);
        used = NET_MSG_FRAME_SIZE;
        break;
    }
    // Only a command that ends before the frame's end has a tail to check.
    if (used < f.size() && !all_zero(f.data() + used, f.size() - used))
        line += " unused_nonzero";
    log_line(line);
    // After the log so the rx line is written before the tx line.
    if (answer && !g_st.silent)
        answer_status();
}

// Each recv asks only for what the current frame still lacks, so a read never runs into the next
// frame. The loop stops early if a handler closed the connection.
void conn_read() {
    for (int i = 0; i < kMaxReadsPerPass && g_conn >= 0; ++i) {
        const ssize_t n =
            ::recv(g_conn, g_rx.data() + g_rx_have, g_rx.size() - g_rx_have, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A reset by the peer is logged like a normal close by the unit.
            conn_close(n == 0 || errno == ECONNRESET ? "tcp closed by unit"
                                                     : "tcp closed: receive failed");
            return;
        }
        g_rx_have += static_cast<std::size_t>(n);
        // g_rx_have is cleared before handling, so a close during the answer (the kMaxPending
        // drop) does not log the just-finished frame as partial.
        if (g_rx_have == g_rx.size()) {
            g_rx_have = 0;
            handle_frame(g_rx);
        }
    }
}

// A failed accept is ignored; the next poll tries again.
void accept_conn() {
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const int c =
        ::accept4(g_listen, reinterpret_cast<sockaddr*>(&from), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (c < 0)
        return;
    // The newer connection always wins.
    if (g_conn >= 0)
        conn_close("tcp replaced by a new connection");
    // Disables Nagle's algorithm so each answer frame leaves without waiting for more data.
    const int on = 1;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    g_conn = c;
    g_rx_have = 0;
    g_tx.clear();
    ++g_st.connects;
    log_line("tcp connected from=" + ip_text(from.sin_addr) + ":" +
             std::to_string(ntohs(from.sin_port)));
}

// ---- the module's address ------------------------------------------------------------
// Moves the lab address the module serves at; only inside 192.168.98.0/24 and
// never onto the unit's or the peer's address.
void move_address(in_addr to) {
    // Moving onto its current address does nothing.
    const std::string to_text = ip_text(to);
    if (to_text == g_st.lab_addr)
        return;
    const std::uint32_t host = ntohl(to.s_addr);
    // The lab network is the /24 of the unit's address, not a fixed value.
    const std::uint32_t lab = ntohl(ip_of(simnet::kUnitAddr).s_addr) & 0xffffff00u;
    // The host parts 0 and 255 are the network and broadcast addresses of the /24, so they are
    // refused.
    if ((host & 0xffffff00u) != lab || (host & 0xffu) == 0 || (host & 0xffu) == 0xffu) {
        log_line("address " + to_text + " not moved: outside the lab network");
        return;
    }
    if (to_text == simnet::kUnitAddr || to_text == simnet::kPeerAddr) {
        log_line("address " + to_text + " not moved: in use");
        return;
    }
    simnl::Route nl;
    if (nl.open_private() != 0) {
        log_line("address " + to_text + " not moved: " + std::strerror(errno));
        return;
    }
    const int index = nl.link_index(g_opt.ifname.c_str());
    // The new address is added before anything else changes; a failure here leaves the module
    // where it was.
    if (index < 0 || nl.addr_add(index, to_text.c_str(), kLabPrefix) != 0) {
        log_line("address " + to_text + " not moved: " + std::strerror(errno));
        return;
    }
    // Only after the new address exists do the connection and listener move to it.
    const std::string from = g_st.lab_addr;
    g_st.lab_addr = to_text;
    conn_close("tcp dropped: address moved");
    if (listen_open() != 0)
        log_line("tcp not served at " + to_text);
    // Removing a primary address takes the secondaries of its subnet with it
    // (the peer's among them) unless they are promoted.
    if (nl.promote_secondaries(index) != 0 || nl.addr_del(index, from.c_str(), kLabPrefix) != 0)
        log_line("old address " + from + " kept: " + std::strerror(errno));
    // Logged even when the old address could not be removed.
    log_line("address moved from=" + from + " to=" + to_text);
}

// ---- address search ------------------------------------------------------------------
int g_udp = -1;

// Reports the configured IP fields, not lab_addr, and echoes the request's localIp. The checksum
// field is still zero when csum runs over the packet, since p starts value-initialised.
void send_search_answer(const SearchIpPacket& req, const sockaddr_in& to) {
    SearchIpPacket p{};
    p.cmd = wifiwire::kSearchAnswer;
    p.localIp = req.localIp;
    p.ipAddr = g_st.ip.s_addr;
    p.netmask = g_st.netmask.s_addr;
    p.gateway = g_st.gateway.s_addr;
    p.ipMode = g_st.ip_mode;
    // Not terminated when 16 characters long.
    std::memcpy(p.ssid, g_st.ssid.data(), std::min(g_st.ssid.size(), sizeof p.ssid));
    std::memcpy(p.psk, g_st.passwd.data(), std::min(g_st.passwd.size(), sizeof p.psk));
    p.checksum = wifiwire::csum(reinterpret_cast<const std::uint8_t*>(&p), sizeof p);

    // From the module's own address, whichever address the request went to.
    iovec iov{&p, sizeof p};
    // The socket is bound to any address, so the IP_PKTINFO ipi_spec_dst set below picks the
    // source address; without it a broadcast request would get an answer from whatever address
    // routing chose.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    msghdr m{};
    m.msg_name = const_cast<sockaddr_in*>(&to);
    m.msg_namelen = sizeof to;
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    info.ipi_spec_dst = ip_of(g_st.lab_addr.c_str());
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
    const std::string dest = ip_text(to.sin_addr) + ":" + std::to_string(ntohs(to.sin_port));
    // Only a complete send counts as an answer; a short or failed one is logged.
    if (::sendmsg(g_udp, &m, MSG_DONTWAIT) != static_cast<ssize_t>(sizeof p)) {
        log_line("udp answer to=" + dest + " failed: " + std::strerror(errno));
        return;
    }
    ++g_st.search_answers;
    log_line("udp tx 1 SearchAnswer to=" + dest + " ip=" + ip_text(p.ipAddr) +
             " netmask=" + ip_text(p.netmask) + " gateway=" + ip_text(p.gateway) +
             " mode=" + std::to_string(p.ipMode));
}

// Size is checked first; only packets of exactly the search packet's size are decoded. A bad
// checksum is logged, but the command still acts.
void handle_datagram(const std::uint8_t* buf, std::size_t n, const sockaddr_in& from) {
    ++g_st.datagrams;
    std::string line =
        "udp rx from=" + ip_text(from.sin_addr) + ":" + std::to_string(ntohs(from.sin_port));
    if (n != sizeof(SearchIpPacket)) {
        ++g_st.bad_datagrams;
        log_line(line + " bad_size=" + std::to_string(n));
        return;
    }
    SearchIpPacket p{};
    std::memcpy(&p, buf, sizeof p);
    const bool sum_ok = wifiwire::csum(buf, n) == 0;
    const std::uint32_t cmd = p.cmd; // packed fields, copied out
    const std::uint32_t mode = p.ipMode;
    line += " cmd=" + std::to_string(cmd);
    const std::string addrs = " ip=" + ip_text(p.ipAddr) + " netmask=" + ip_text(p.netmask) +
                              " gateway=" + ip_text(p.gateway);
    // The address move waits until the line is logged and any answer sent.
    std::optional<in_addr> move;
    switch (cmd) {
    case wifiwire::kSearch:
        ++g_st.searches;
        line += " Search";
        break;
    case wifiwire::kSetIpMode:
        line += " SetIpMode mode=" + std::to_string(mode);
        g_st.ip_mode = mode;
        g_st.last_ip_mode = mode;
        break;
    case wifiwire::kSetDefault: {
        const std::string ssid = raw_text(reinterpret_cast<const std::uint8_t*>(p.ssid), 16);
        const std::string psk = raw_text(reinterpret_cast<const std::uint8_t*>(p.psk), 16);
        line += " SetDefault" + addrs + " mode=" + std::to_string(mode) +
                " ssid=" + text_of(reinterpret_cast<const std::uint8_t*>(p.ssid), 16) +
                " psk=" + text_of(reinterpret_cast<const std::uint8_t*>(p.psk), 16);
        // The configuration as the unit sends it (its factory one).
        ++g_st.defaults;
        g_st.ip.s_addr = p.ipAddr;
        g_st.netmask.s_addr = p.netmask;
        g_st.gateway.s_addr = p.gateway;
        g_st.ip_mode = mode;
        g_st.ssid = ssid;
        g_st.passwd = psk;
        g_st.last_ssid = ssid;
        g_st.last_passwd = psk;
        // The unit's configuration also carries the address, so it moves the module too.
        move = g_st.ip;
        break;
    }
    case wifiwire::kSetIpAddr:
    case wifiwire::kSetNetmask:
    case wifiwire::kSetGateway: {
        static const char* const kNames[] = {"SetIpAddr", "SetNetmask", "SetGateway"};
        // Indexed by the offset from kSetIpAddr, so the three command codes must stay consecutive
        // in this order.
        line += std::string(" ") + kNames[cmd - wifiwire::kSetIpAddr] + addrs;
        // Each of the three commands takes all three fields from the packet, not just the one it
        // names.
        g_st.ip.s_addr = p.ipAddr;
        g_st.netmask.s_addr = p.netmask;
        g_st.gateway.s_addr = p.gateway;
        g_st.last_ip = {{"cmd", cmd},
                        {"address", ip_text(p.ipAddr)},
                        {"netmask", ip_text(p.netmask)},
                        {"gateway", ip_text(p.gateway)}};
        move = g_st.ip;
        break;
    }
    // Unknown commands count as bad but are still logged with their checksum.
    default:
        ++g_st.bad_datagrams;
        line += " Unknown";
        break;
    }
    line += " local=" + ip_text(p.localIp) + (sum_ok ? " csum=ok" : " csum=bad");
    if (cmd == wifiwire::kSearch && !g_st.search)
        line += " (search off: no answer)";
    log_line(line);
    // The answer goes to the sender's own address and port, whether the request was broadcast or
    // not.
    if (cmd == wifiwire::kSearch && g_st.search)
        send_search_answer(p, from);
    // move_address does the range and in-use checks; a SetNetmask or SetGateway carrying the
    // current address moves nothing.
    if (move)
        move_address(*move);
}

// Any recv error, including EAGAIN when the queue is empty, ends the pass.
void udp_read() {
    // With MSG_TRUNC, n reports the datagram's real size even when it is larger than this.
    std::uint8_t buf[512];
    for (int i = 0; i < kMaxReadsPerPass; ++i) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(g_udp, buf, sizeof buf, MSG_DONTWAIT | MSG_TRUNC,
                                     reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0)
            return;
        // A datagram longer than the buffer keeps its true size (MSG_TRUNC):
        // only a 62-byte one is looked into.
        handle_datagram(buf, static_cast<std::size_t>(n), from);
    }
}

// SO_BROADCAST lets this socket take part in broadcast traffic; the search port is bound on every
// address.
int udp_open() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    // Any address: the search comes as a broadcast.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(g_opt.search_port);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// ---- control socket ------------------------------------------------------------------
json ok() {
    // The reply for verbs that have nothing more to report.
    return json{{"ok", true}};
}

// Control requests that cannot be served get the reason in "error".
json fail(const std::string& why) {
    return json{{"ok", false}, {"error", why}};
}

// Reading the signal here may end a finished fade, so the state shows the settled value.
json state_json() {
    const std::uint64_t now = now_ms();
    const long signal = signal_now();
    json j;
    j["address"] = g_st.lab_addr;
    j["interface"] = g_opt.ifname;
    j["ip"] = {{"mode", g_st.ip_mode},
               {"address", ip_text(g_st.ip)},
               {"netmask", ip_text(g_st.netmask)},
               {"gateway", ip_text(g_st.gateway)}};
    j["connected"] = g_st.connected;
    j["channel"] = g_st.channel;
    j["mode"] = kModeAccessPoint;
    j["ssid"] = g_st.ssid;
    j["passwd"] = g_st.passwd;
    j["region"] = kRegion;
    j["mac"] = mac_text(kMac);
    j["wds"] = {{"enable", g_st.wds_enable}, {"mac", mac_text(g_st.wds_mac.data())}};
    j["signal"] = signal;
    j["snr"] = g_st.snr;
    j["rate"] = g_st.rate;
    // Null when no fade runs; the length is shown in seconds.
    j["fade"] = g_st.fade ? json{{"from", g_st.fade->from},
                                 {"to", g_st.fade->to},
                                 {"seconds", static_cast<double>(g_st.fade->length_ms) / 1000.0}}
                          : json(nullptr);
    j["obey"] = g_st.obey;
    j["silent"] = g_st.silent;
    j["search"] = g_st.search;
    // Zero once the restart pause is over.
    j["refusing_ms"] = g_st.refuse_until > now ? g_st.refuse_until - now : 0;
    j["cut"] = g_st.cut;
    j["tcp"] = {{"listening", g_listen >= 0},
                {"connected", g_conn >= 0},
                {"connects", g_st.connects},
                {"frames", g_st.frames},
                {"bad_frames", g_st.bad_frames},
                {"status_requests", g_st.status_requests},
                {"status_answers", g_st.status_answers}};
    j["udp"] = {{"datagrams", g_st.datagrams},
                {"bad", g_st.bad_datagrams},
                {"searches", g_st.searches},
                {"answers", g_st.search_answers}};
    j["last"] = {{"channel", g_st.last_channel_order}, {"ssid", g_st.last_ssid},
                 {"passwd", g_st.last_passwd},         {"wds", g_st.last_wds},
                 {"ip_mode", g_st.last_ip_mode},       {"ip", g_st.last_ip},
                 {"defaults", g_st.defaults},          {"reboot_notices", g_st.reboot_notices}};
    return j;
}

// Parse errors come back as fail with the parser's message. Verbs that return early log their own
// line; the plain settings break out to one shared "set" log line.
json answer(const std::string& line) {
    using wifireq::Verb;
    const wifireq::Parsed p = wifireq::parse(line);
    if (!p.ok)
        return fail(p.error.data());
    const wifireq::Request& r = p.req;
    const std::string verb(r.name);
    const std::string arg(r.text[0]);
    switch (r.verb) {
    case Verb::State:
        return state_json();
    case Verb::Help:
        return json{{"ok", true}, {"verbs", wifireq::kHelp}};
    case Verb::Signal:
        // Clears any fade so signal_now does not overwrite the value just set.
        g_st.fade.reset();
        g_st.signal = r.value;
        break;
    case Verb::Snr:
        g_st.snr = r.value;
        break;
    case Verb::Rate:
        g_st.rate = static_cast<std::uint32_t>(r.value);
        break;
    case Verb::Channel:
        g_st.channel = static_cast<std::uint32_t>(r.value);
        break;
    case Verb::Connected:
        g_st.connected = static_cast<std::uint32_t>(r.value);
        break;
    case Verb::Obey:
        g_st.obey = r.on;
        break;
    case Verb::Silent:
        g_st.silent = r.on;
        break;
    case Verb::Search:
        g_st.search = r.on;
        break;
    case Verb::Fade:
        // The fade starts now and the signal jumps to its starting value at once.
        g_st.fade = Fade{r.from, r.to, now_ms(), r.ms};
        g_st.signal = r.from;
        log_line("fade " + arg + " " + std::string(r.text[1]) + " " + std::string(r.text[2]));
        return ok();
    case Verb::Drop:
        // Drop needs a connection to act on.
        if (g_conn < 0)
            return fail("not connected");
        conn_close("tcp dropped");
        return ok();
    case Verb::Cut:
        // Applies to the next status answer only, whenever it comes.
        g_st.cut = static_cast<std::size_t>(r.value);
        log_line(verb + " " + arg);
        return ok();
    case Verb::Stray:
    case Verb::Flood:
        if (g_conn < 0)
            return fail("not connected");
        // Stray bytes bypass kMaxPending and are not a frame, so they shift every later frame the
        // unit reads.
        if (r.verb == Verb::Stray) {
            g_tx.append(static_cast<std::size_t>(r.value), static_cast<char>(kStrayByte));
            flush_tx();
        } else {
            // Stops as soon as queue_frame drops the connection; the static_assert at the top
            // keeps the largest flood under the limit.
            for (long i = 0; i < r.value && g_conn >= 0; ++i)
                queue_frame(status_frame());
        }
        log_line(verb + " " + arg);
        return ok();
    case Verb::Restart:
        // With no listener the kernel refuses new connects until the main loop reopens it after
        // refuse_until.
        conn_close("tcp dropped: restart");
        listen_close();
        g_st.refuse_until = now_ms() + r.ms;
        log_line("restart " + arg);
        return ok();
    }
    // the settings: signal, snr, rate, channel, connected, obey, silent, search
    log_line("set " + verb + " " + arg);
    return ok();
}

// wifi.sock: a few state answers beyond what the socket buffer holds.
base::CtlStorage<kMaxClients, kMaxRequestLine, 16384> g_ctl;

// An unknown flag or one without its value fails. Ports must be 1 to 65535. The address must parse
// as IPv4 and the interface name must not be empty; the address is not checked against the lab
// network.
bool parse_args(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool has_value = i + 1 < argc;
        if (a == "--addr" && has_value) {
            g_opt.addr = argv[++i];
        } else if (a == "--if" && has_value) {
            g_opt.ifname = argv[++i];
        } else if (a == "--dir" && has_value) {
            g_opt.dir = argv[++i];
        } else if ((a == "--tcp-port" || a == "--search-port") && has_value) {
            const auto v = simreq::ranged(argv[++i], 1, 65535, 10);
            if (!v)
                return false;
            (a == "--tcp-port" ? g_opt.tcp_port : g_opt.search_port) =
                static_cast<std::uint16_t>(*v);
        } else {
            return false;
        }
    }
    in_addr probe{};
    return ::inet_pton(AF_INET, g_opt.addr.c_str(), &probe) == 1 && !g_opt.ifname.empty();
}

} // namespace

// The working-directory default is set before parsing so --dir can replace it, and logging starts
// only after the directory is known.
int main(int argc, char** argv) {
    g_opt.dir = simemu::env_dir();
    if (!parse_args(argc, argv)) {
        std::fprintf(stderr, "usage: wifi_emu [--addr ADDR] [--if NAME] [--dir DIR] "
                             "[--tcp-port N] [--search-port N]\n");
        return 2;
    }
    simemu::log_to(g_opt.dir, "wifi.log");

    const int sigfd = simemu::stop_signals();

    // The served and the reported address start equal; netmask and gateway start at the lab
    // defaults.
    g_st.lab_addr = g_opt.addr;
    g_st.ip = ip_of(g_opt.addr.c_str());
    g_st.netmask = ip_of(kFactoryNetmask);
    g_st.gateway = ip_of(simnet::kGatewayAddr);
    log_line("start addr=" + g_opt.addr + " if=" + g_opt.ifname + " tcp=" +
             std::to_string(g_opt.tcp_port) + " search=" + std::to_string(g_opt.search_port));

    g_udp = udp_open();
    if (sigfd < 0 || g_udp < 0 || listen_open() != 0) {
        log_line(std::string("cannot start: ") + std::strerror(errno));
        return 1;
    }
    if (base::ctl_open(g_ctl.server, simemu::in_dir(g_opt.dir, "wifi.sock").c_str()) != 0) {
        log_line(std::string("cannot serve wifi.sock: ") + std::strerror(errno));
        return 1;
    }

    bool running = true;
    while (running) {
        const std::uint64_t now = now_ms();
        // Reopens the listener after a restart pause, or after a move whose listen failed; a
        // failure here is retried on the next pass.
        if (g_listen < 0 && now >= g_st.refuse_until) {
            if (listen_open() == 0)
                log_line("tcp accepting at " + g_st.lab_addr);
        }

        int timeout = kMaxPollMs;
        // While paused, the poll wakes no later than the end of the pause so the listener reopens
        // on time.
        if (g_listen < 0 && g_st.refuse_until > now)
            timeout = static_cast<int>(std::min<std::uint64_t>(
                g_st.refuse_until - now, static_cast<std::uint64_t>(timeout)));

        // Four fixed entries, then whatever the control server adds.
        std::array<pollfd, 4 + base::ctl_poll_max(kMaxClients)> fds{};
        fds[0] = {sigfd, POLLIN, 0};
        fds[1] = {g_udp, POLLIN, 0};
        // A closed listener or connection leaves -1 here, which poll skips.
        fds[2] = {g_listen, POLLIN, 0};
        // POLLOUT only while answers wait, else the loop would wake on every pass.
        fds[3] = {g_conn, static_cast<short>(POLLIN | (g_tx.empty() ? 0 : POLLOUT)), 0};
        const std::size_t ctl = base::ctl_fill(g_ctl.server, &fds[4], fds.size() - 4, &timeout);
        if (::poll(fds.data(), 4 + ctl, timeout) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        // Any signal activity ends the loop after this pass; the other ready sockets are still
        // served first.
        if (fds[0].revents != 0)
            running = false;
        if ((fds[1].revents & POLLIN) != 0)
            udp_read();
        // Earlier handlers this pass (a search that moves the address) may have closed or replaced
        // the connection, so the events are used only if they belong to the current one.
        if (g_conn >= 0 && fds[3].fd == g_conn && (fds[3].revents & POLLOUT) != 0)
            flush_tx();
        // Everything but POLLOUT, including hang-up and error, goes to conn_read, whose recv finds
        // the close.
        if (g_conn >= 0 && fds[3].fd == g_conn && (fds[3].revents & ~POLLOUT) != 0)
            conn_read();
        // The listener may have been reopened on a new address during this pass; stale events are
        // ignored.
        if (g_listen >= 0 && fds[2].fd == g_listen && (fds[2].revents & POLLIN) != 0)
            accept_conn();
        base::ctl_serve(g_ctl.server, &fds[4], ctl, simemu::json_control<answer>, nullptr);
    }

    // The control socket closes first, then the unit connection is logged and closed before the
    // listener and the search socket.
    base::ctl_close(g_ctl.server);
    conn_close("tcp closed: exit");
    listen_close();
    ::close(g_udp);
    log_line("exit");
    return 0;
}
