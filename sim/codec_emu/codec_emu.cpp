// Codec process emulator for the virtual unit.
//
//   dvr_rdk_demo_mcfw_api.out PROFILE BITRATE ADDRESS
//
// Runs in the sandbox directory (the daemon's launch line starts it there). It
// attaches to the control queue (key: ftok("root/var/msgqueue", 'a')), asks for
// the RS-422 settings (request 3) and the remote interface (request 5) as the
// codec process does at its start, then decodes every command the control
// process sends (type 2) into one line of codec.log and keeps the state a codec
// would have. The state is served on the Unix stream socket codec.sock: the
// request line "state" is answered with one JSON object on one line; "burst N
// [CODE]" sends N requests (code 3, or 5) back to back, as a codec process that
// sends before it reads, and answers {"ok":true,"sent":N} (each request waits
// at most 3 s for room, else "ok" is false).
//
// codec.log lines:
//   start profile=P bitrate=B address=A
//   tx 3 GetRS422Param                      (a request sent to the control process)
//   tx burst code=C count=N sent=K          (a burst of requests)
//   rx CODE NAME [field=value ...] [payload=HEX]
// followed, where the message breaks the wire rules, by bad_size=N (text not 516
// bytes), tail_nonzero (bytes 260..515 not zero) or unused_nonzero (payload bytes
// the code does not use are not zero).
//
// Ends cleanly on SIGTERM or SIGINT (removing codec.sock and codec.pid), or when
// the queue is removed. A new instance replaces a running one named in codec.pid.
#include <nlohmann/json.hpp>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "codec_verbs.h"
#include "emu_log.h"
#include "le_bytes.h"

#include "base/ctl_server.h"

namespace {

using json = nlohmann::json;

constexpr const char* kKeyFile = "root/var/msgqueue";
constexpr int kKeyId = 97;
constexpr const char* kLogFile = "codec.log";
constexpr const char* kSockFile = "codec.sock";
constexpr const char* kPidFile = "codec.pid";
constexpr const char* kProgramName = "dvr_rdk_demo_mcfw_api.out";

constexpr long kTypeToCodec = 2;
constexpr long kTypeFromCodec = 1;
constexpr std::size_t kTextSize = 516;
constexpr std::size_t kRecordSize = 260;
constexpr std::size_t kMaxClients = 8;
constexpr std::size_t kMaxRequestLine = 256;

struct Message {
    long mtype;
    std::uint8_t mtext[1024];
};

// What the codec is doing, as the control process told it.
struct CodecState {
    int launch_profile = 0;
    int launch_bitrate = 0;
    std::string launch_address;
    int profile = 0;
    int bitrate = 0;
    std::uint32_t enc_format = 0; // 0: not encoding
    std::uint32_t dec_format = 0; // 0: not decoding
    std::optional<int> embedded_audio;
    std::optional<int> return_video;
    std::optional<int> intercom;
    std::optional<int> remote_interface;
    std::optional<std::array<int, 4>> rs422;
    std::optional<std::string> rs232;
    std::optional<std::string> peer_address;
    int socket_restarts = 0;
    int commands = 0;
    int malformed = 0;
};

std::mutex g_lock;
CodecState g_state;
int g_qid = -1;
std::atomic<bool> g_stop{false};
int g_wake_pipe[2] = {-1, -1};
pthread_t g_rx{};

// While a burst is sent the receiver does not read (a codec busy sending).
std::mutex g_read_lock;
std::condition_variable g_read_cv;
bool g_read_paused = false;

constexpr int kBurstWaitMs = 3000; // longest wait for room, per request

// Format codes by the names the unit shows on its home screen.
const char* format_name(std::uint32_t code) {
    switch (code) {
    case 0:
        return "none";
    case 2:
        return "525i/59.94";
    case 3:
        return "625i/50";
    case 9:
        return "720p/60";
    case 10:
        return "720p/50";
    case 11:
        return "1080i/60";
    case 12:
        return "1080i/50";
    case 13:
        return "3G-A1080p60";
    case 14:
        return "3G-A1080p50";
    case 15:
        return "1080p/24";
    case 16:
        return "1080p/30";
    case 17:
        return "1080p/23.98";
    case 18:
        return "1080p/29.97";
    case 19:
        return "3G-A1080p59";
    case 20:
        return "720p/59.94";
    case 21:
        return "1080i/59.94";
    case 22:
        return "1080P24_PSF";
    case 23:
        return "1080P23_PSF";
    case 24:
        return "1080p/25";
    case 25:
        return "1080P25_PSF";
    case 26:
        return "1080P29_PSF";
    case 27:
        return "1080P30_PSF";
    case 28:
        return "3G-B1080p60";
    case 29:
        return "3G-B1080p59";
    case 30:
        return "3G-B1080p50";
    case 255:
        return "NO_VIDEO_IN";
    default:
        return "NOT_SUPPORT";
    }
}

using simemu::log_line;

using simemu::hex;

int u16(const std::uint8_t* p) {
    return p[0] | (p[1] << 8);
}

// Decodes one command into its log line and applies it to the state.
void handle_command(const std::uint8_t* text, std::size_t size) {
    std::uint8_t rec[kRecordSize] = {};
    std::memcpy(rec, text, size < kRecordSize ? size : kRecordSize);
    const std::uint32_t code = simemu::u32(rec);
    const std::uint8_t* pl = rec + 4;

    std::string name;
    std::string fields;
    std::size_t used = 0; // payload bytes this code uses
    auto field = [&fields](const std::string& k, const std::string& v) {
        fields += " " + k + "=" + v;
    };

    std::lock_guard<std::mutex> hold(g_lock);
    CodecState& s = g_state;
    switch (code) {
    case 0:
        name = "SetRS232Param";
        used = 12;
        s.rs232 = hex(pl, 12);
        break;
    case 1:
        name = "SetRS422Param";
        used = 8;
        s.rs422 = std::array<int, 4>{u16(pl), u16(pl + 2), u16(pl + 4), u16(pl + 6)};
        field("baud", std::to_string(u16(pl)));
        field("data", std::to_string(u16(pl + 2)));
        field("parity", std::to_string(u16(pl + 4)));
        field("stop", std::to_string(u16(pl + 6)));
        break;
    case 4:
        name = "SetRemoteInterface";
        used = 1;
        s.remote_interface = pl[0];
        field("interface", std::to_string(pl[0]));
        break;
    case 6:
        name = "SetEncodeBitRate";
        used = 1;
        s.bitrate = pl[0];
        field("bitrate", std::to_string(pl[0]));
        break;
    case 7:
        name = "SetEncodeProfile";
        used = 1;
        s.profile = pl[0];
        field("profile", std::to_string(pl[0]));
        break;
    case 8:
        name = "SetSdiAudio";
        used = 1;
        s.embedded_audio = pl[0];
        field("embedded_audio", std::to_string(pl[0]));
        break;
    case 9:
        name = "SetReturnVideo";
        used = 1;
        s.return_video = pl[0];
        field("return_video", std::to_string(pl[0]));
        break;
    case 10:
        name = "SetIntercomStatus";
        used = 1;
        s.intercom = pl[0];
        field("intercom", std::to_string(pl[0]));
        break;
    case 11:
        name = "StartVideoDecProc";
        used = 1;
        s.dec_format = pl[0];
        field("format", std::to_string(pl[0]));
        field("format_name", format_name(pl[0]));
        break;
    case 12:
        name = "StopVideoDecProc";
        s.dec_format = 0;
        break;
    case 13:
        name = "StartVideoCapEncProc";
        used = 1;
        s.enc_format = pl[0];
        field("format", std::to_string(pl[0]));
        field("format_name", format_name(pl[0]));
        break;
    case 14:
        name = "StopVideoCapEncProc";
        s.enc_format = 0;
        break;
    case 15:
        name = "RestartVideoSocket";
        ++s.socket_restarts;
        break;
    case 16: {
        name = "ReportRemoteIp";
        used = 16;
        std::string ip;
        for (std::size_t i = 0; i < 16 && pl[i] != 0; ++i)
            ip += (pl[i] >= 0x21 && pl[i] < 0x7f) ? static_cast<char>(pl[i]) : '?';
        s.peer_address = ip;
        field("ip", ip.empty() ? "-" : ip);
        break;
    }
    default:
        name = "Unknown";
        used = 256;
        break;
    }
    ++s.commands;

    std::string line = "rx " + std::to_string(code) + " " + name + fields;
    if (used > 0) {
        std::size_t shown = used;
        if (code > 16 || name == "Unknown") // show only up to the last non-zero byte
            while (shown > 0 && pl[shown - 1] == 0)
                --shown;
        if (shown > 0)
            line += " payload=" + hex(pl, shown);
    }
    bool bad = false;
    if (size != kTextSize) {
        line += " bad_size=" + std::to_string(size);
        bad = true;
    }
    for (std::size_t i = kRecordSize; i < size; ++i) {
        if (text[i] != 0) {
            line += " tail_nonzero";
            bad = true;
            break;
        }
    }
    for (std::size_t i = used; i < kRecordSize - 4; ++i) {
        if (pl[i] != 0) {
            line += " unused_nonzero";
            bad = true;
            break;
        }
    }
    if (bad)
        ++s.malformed;
    log_line(line);
}

int send_request(std::uint32_t code, const char* name) {
    Message m{};
    m.mtype = kTypeFromCodec;
    std::memcpy(m.mtext, &code, sizeof code);
    if (::msgsnd(g_qid, &m, kTextSize, IPC_NOWAIT) != 0) {
        log_line(std::string("error sending ") + name + ": " + std::strerror(errno));
        return -1;
    }
    log_line("tx " + std::to_string(code) + " " + name);
    return 0;
}

void* receiver(void*) {
    Message m{};
    while (!g_stop.load()) {
        {
            std::unique_lock<std::mutex> hold(g_read_lock);
            g_read_cv.wait(hold, [] { return !g_read_paused || g_stop.load(); });
        }
        ssize_t n = ::msgrcv(g_qid, &m, sizeof m.mtext, kTypeToCodec, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue; // woken to look at the stop flag
            if (errno == E2BIG) {
                log_line("rx oversized message dropped");
                // Take it off the queue so it does not block the others.
                (void)::msgrcv(g_qid, &m, sizeof m.mtext, kTypeToCodec, MSG_NOERROR | IPC_NOWAIT);
                continue;
            }
            log_line(std::string("queue gone: ") + std::strerror(errno));
            break;
        }
        handle_command(m.mtext, static_cast<std::size_t>(n));
    }
    (void)!::write(g_wake_pipe[1], "x", 1);
    return nullptr;
}

json state_json() {
    std::lock_guard<std::mutex> hold(g_lock);
    const CodecState& s = g_state;
    auto opt = [](const std::optional<int>& v) { return v ? json(*v) : json(nullptr); };
    json j;
    j["launch"] = {{"profile", s.launch_profile},
                   {"bitrate", s.launch_bitrate},
                   {"address", s.launch_address}};
    j["encoding"] = {{"running", s.enc_format != 0},
                     {"format", s.enc_format},
                     {"format_name", format_name(s.enc_format)}};
    j["decoding"] = {{"running", s.dec_format != 0},
                     {"format", s.dec_format},
                     {"format_name", format_name(s.dec_format)}};
    j["profile"] = s.profile;
    j["bitrate"] = s.bitrate;
    j["embedded_audio"] = opt(s.embedded_audio);
    j["return_video"] = opt(s.return_video);
    j["intercom"] = opt(s.intercom);
    j["remote_interface"] = opt(s.remote_interface);
    if (s.rs422)
        j["rs422"] = {{"baud", (*s.rs422)[0]},
                      {"data", (*s.rs422)[1]},
                      {"parity", (*s.rs422)[2]},
                      {"stop", (*s.rs422)[3]}};
    else
        j["rs422"] = nullptr;
    j["rs232"] = s.rs232 ? json(*s.rs232) : json(nullptr);
    j["peer_address"] = s.peer_address ? json(*s.peer_address) : json(nullptr);
    j["socket_restarts"] = s.socket_restarts;
    j["commands"] = s.commands;
    j["malformed"] = s.malformed;
    return j;
}

void pause_reading(bool paused) {
    {
        std::lock_guard<std::mutex> hold(g_read_lock);
        g_read_paused = paused;
    }
    g_read_cv.notify_all();
    if (paused)
        pthread_kill(g_rx, SIGUSR1); // out of a waiting msgrcv, into the pause
}

// "burst N [CODE]": N requests back to back, read answers only afterwards.
json burst(int count, int code) {
    Message m{};
    m.mtype = kTypeFromCodec;
    const std::uint32_t ucode = static_cast<std::uint32_t>(code);
    std::memcpy(m.mtext, &ucode, sizeof ucode);
    pause_reading(true);
    int sent = 0;
    bool stuck = false;
    for (int i = 0; i < count && !stuck; ++i) {
        bool in = false;
        for (int waited = 0; !in && waited <= kBurstWaitMs; ++waited) {
            in = ::msgsnd(g_qid, &m, kTextSize, IPC_NOWAIT) == 0;
            if (!in && errno != EAGAIN)
                break;
            if (!in) {
                timespec ts{0, 1000 * 1000};
                ::nanosleep(&ts, nullptr);
            }
        }
        if (in)
            ++sent;
        else
            stuck = true;
    }
    pause_reading(false);
    log_line("tx burst code=" + std::to_string(code) + " count=" + std::to_string(count) +
             " sent=" + std::to_string(sent));
    if (stuck)
        return {{"ok", false}, {"sent", sent}, {"error", "queue full for 3 s"}};
    return {{"ok", true}, {"sent", sent}};
}

std::string answer(const std::string& request) {
    const codecreq::Parsed p = codecreq::parse(request);
    json out;
    if (p.error == codecreq::Error::Unknown)
        out = json{{"ok", false}, {"error", "unknown request"}};
    else if (p.error == codecreq::Error::Usage)
        out = json{{"ok", false}, {"error", codecreq::kBurstUsage}};
    else if (p.req.verb == codecreq::Verb::Burst)
        out = burst(p.req.count, p.req.code);
    else if (p.req.verb == codecreq::Verb::Help)
        out = json{{"ok", true}, {"verbs", codecreq::kHelp}};
    else
        out = state_json();
    return out.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Still running: exists and is not a zombie waiting for its parent to reap it.
bool alive(int pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
    FILE* f = std::fopen(path, "r");
    if (f == nullptr)
        return false;
    char state = '?';
    const bool got = std::fscanf(f, "%*d (%*[^)]) %c", &state) == 1;
    std::fclose(f);
    return got && state != 'Z' && state != 'X';
}

// Ends an earlier instance still running in this sandbox (one codec process per
// unit), waiting at most two seconds for it.
void replace_previous() {
    FILE* f = std::fopen(kPidFile, "r");
    if (f == nullptr)
        return;
    int pid = 0;
    const bool got = std::fscanf(f, "%d", &pid) == 1;
    std::fclose(f);
    if (!got || pid <= 1 || pid == ::getpid())
        return;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/cmdline", pid);
    FILE* c = std::fopen(path, "r");
    if (c == nullptr)
        return;
    char cmd[512] = {};
    const std::size_t n = std::fread(cmd, 1, sizeof cmd - 1, c);
    std::fclose(c);
    cmd[n] = '\0';
    const std::size_t len = std::strlen(cmd);
    const std::size_t want = std::strlen(kProgramName);
    const bool codec = (len >= want && std::strcmp(cmd + len - want, kProgramName) == 0) ||
                       std::strstr(cmd, "codec_emu") != nullptr;
    if (!codec || ::kill(pid, SIGTERM) != 0)
        return;
    for (int i = 0; i < 200 && alive(pid); ++i) {
        timespec ts{0, 10 * 1000 * 1000};
        ::nanosleep(&ts, nullptr);
    }
}

int attach_queue() {
    int fd = ::open(kKeyFile, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0)
        ::close(fd);
    key_t key = ::ftok(kKeyFile, kKeyId);
    if (key == -1)
        return -1;
    return ::msgget(key, IPC_CREAT | 0600);
}

void on_wake_signal(int) {}

// codec.sock: a few state answers beyond what the socket buffer holds.
base::CtlStorage<kMaxClients, kMaxRequestLine, 16384> g_ctl;

base::CtlAnswer control_answer(const char* line, std::size_t len, void*) {
    static std::string out;
    out = answer(std::string(line, len));
    return {out.data(), out.size()};
}

} // namespace

int main(int argc, char** argv) {
    CodecState& s = g_state;
    s.launch_profile = argc > 1 ? std::atoi(argv[1]) : 0;
    s.launch_bitrate = argc > 2 ? std::atoi(argv[2]) : 0;
    s.launch_address = argc > 3 ? argv[3] : "";
    s.profile = s.launch_profile;
    s.bitrate = s.launch_bitrate;

    replace_previous();
    simemu::log_to("", kLogFile);

    // SIGTERM/SIGINT arrive on a signalfd; SIGUSR1 only interrupts the receiver.
    const int sigfd = simemu::stop_signals();
    struct sigaction sa {};
    sa.sa_handler = on_wake_signal; // no SA_RESTART: msgrcv returns EINTR
    sigaction(SIGUSR1, &sa, nullptr);

    log_line("start profile=" + std::to_string(s.launch_profile) +
             " bitrate=" + std::to_string(s.launch_bitrate) +
             " address=" + (s.launch_address.empty() ? "-" : s.launch_address));

    g_qid = attach_queue();
    if (g_qid < 0 || sigfd < 0 || ::pipe2(g_wake_pipe, O_CLOEXEC) != 0) {
        log_line(std::string("cannot start: ") + std::strerror(errno));
        return 1;
    }
    if (base::ctl_open(g_ctl.server, kSockFile) != 0) {
        log_line(std::string("cannot serve codec.sock: ") + std::strerror(errno));
        return 1;
    }
    if (FILE* f = std::fopen(kPidFile, "w")) {
        std::fprintf(f, "%d\n", static_cast<int>(::getpid()));
        std::fclose(f);
    }

    if (pthread_create(&g_rx, nullptr, receiver, nullptr) != 0) {
        log_line("cannot start the receiver");
        return 1;
    }
    // As the codec process does at its start.
    send_request(3, "GetRS422Param");
    send_request(5, "GetRemoteInterface");

    bool running = true;
    while (running) {
        int timeout = -1;
        std::array<pollfd, 2 + base::ctl_poll_max(kMaxClients)> fds{};
        fds[0] = {sigfd, POLLIN, 0};
        fds[1] = {g_wake_pipe[0], POLLIN, 0};
        const std::size_t n = base::ctl_fill(g_ctl.server, &fds[2], fds.size() - 2, &timeout);
        if (::poll(fds.data(), 2 + n, timeout) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[0].revents != 0 || fds[1].revents != 0)
            running = false;
        base::ctl_serve(g_ctl.server, &fds[2], n, control_answer, nullptr);
    }

    // Stop the receiver: interrupt its msgrcv until it has seen the flag.
    g_stop.store(true);
    pause_reading(false);
    bool joined = false;
    for (int i = 0; i < 100 && !joined; ++i) {
        pthread_kill(g_rx, SIGUSR1);
        timespec until{};
        clock_gettime(CLOCK_REALTIME, &until);
        until.tv_nsec += 20 * 1000 * 1000;
        if (until.tv_nsec >= 1000000000) {
            until.tv_sec += 1;
            until.tv_nsec -= 1000000000;
        }
        joined = pthread_timedjoin_np(g_rx, nullptr, &until) == 0;
    }
    base::ctl_close(g_ctl.server);
    ::unlink(kPidFile);
    log_line("exit");
    return joined ? 0 : 1;
}
