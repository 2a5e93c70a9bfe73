// txctl: the unit's command line, a client of the control API socket
// (docs/control-api.md). On the board it talks to /var/run/txctrl.sock; from
// the PC to a virtual unit with --dir DIR. Exit status 0 when the unit did
// what was asked, 1 when it refused (the reason on stderr), 2 when it could
// not be asked (usage, no socket, no answer).
#include "common/control_line.h"
#include "txweb/auth_store.h"
#include "txweb/state_file.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

// 660 s is eleven minutes, one beyond the unit's ten-minute allowance; main uses it only for
// update and only when --timeout was not given.
constexpr int kUpdateTimeoutS = 660;

const char kUsage[] =
    "usage: txctl [--dir DIR | --socket PATH] [--json] [--timeout S] COMMAND [ARGS]\n"
    "\n"
    "  status                 the unit's state\n"
    "  get [NAME]             one setting, or all of them\n"
    "  set NAME VALUE         change a setting as its menu does (bitrate auto, tally remote, ...)\n"
    "  events [-f] [SINCE]    the event journal (-f: follow new events)\n"
    "  alarms                 the active alarms\n"
    "  press BUTTON [hold MS] [BUTTON ...]  press buttons in turn (up down left right select "
    "exit)\n"
    "  lcd                    the two rows as the glass shows them\n"
    "  web-code               the web console's one-time code and the seconds it stays valid\n"
    "  watch                  status changes and new events until interrupted\n"
    "  update KERNEL ARCHIVE  install update files already on the unit (paths there, - for\n"
    "                         none); answered when done (waits up to 11 minutes)\n"
    "  help                   the requests and settings the unit knows\n"
    "  metrics-token          a new bearer token for the web console's /metrics (printed\n"
    "                         once; only its hash is kept, in the web-auth file)\n"
    "  any other request of the unit's API with its arguments\n"
    "\n"
    "  --dir DIR     a virtual unit's directory (its socket DIR/root/var/run/txctrl.sock)\n"
    "  --socket PATH the API socket (default /var/run/txctrl.sock)\n"
    "  --json        print the unit's answers as they come (one JSON object a line)\n"
    "  --timeout S   seconds to wait for an answer (default 10)\n"
    "\n"
    "exit status: 0 done, 1 refused by the unit, 2 could not ask\n";

// Set by the SIGINT and SIGTERM handler. Conn::line checks it before each poll, and a signal
// arriving during poll makes poll return EINTR, which loops back to that check. The follow loop
// and the stream loop in main also test it.
volatile std::sig_atomic_t g_stop = 0;

void on_signal(int) {
    g_stop = 1;
}

// ---- a small reader of the answers -------------------------------------------

struct Json {
    // The parser reads the caller's string through this reference, so that string must outlive the
    // Json object; i is the read position and only moves forward.
    const std::string& s;
    std::size_t i = 0;

    // Only spaces and tabs are skipped; newlines never appear because answers are already split
    // into lines.
    void ws() {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t'))
            ++i;
    }
    bool string(std::string* out) {
        ws();
        if (i >= s.size() || s[i] != '"')
            return false;
        ++i;
        while (i < s.size() && s[i] != '"') {
            char c = s[i++];
            if (c == '\\' && i < s.size()) {
                const char e = s[i++];
                if (e == 'n')
                    c = '\n';
                else if (e == 't')
                    c = '\t';
                else if (e == 'u' && i + 4 <= s.size()) {
                    c = static_cast<char>(std::strtol(s.substr(i, 4).c_str(), nullptr, 16));
                    i += 4;
                } else
                    c = e;
            }
            out->push_back(c);
        }
        // Steps over the closing quote.
        ++i;
        return true;
    }
    // Each scalar as "path: value" lines; arrays of scalars on one line.
    bool value(const std::string& path, std::vector<std::string>* lines) {
        ws();
        if (i >= s.size())
            return false;
        // Worked example: {"a":{"b":1},"c":[1,"x"],"d":[{"e":2}]} yields "a.b: 1", then "c: 1, x",
        // then "d[0].e: 2".
        if (s[i] == '{') {
            ++i;
            ws();
            // An empty object adds no lines, so its path does not appear in the output at all.
            if (i < s.size() && s[i] == '}') {
                ++i;
                return true;
            }
            for (;;) {
                std::string key;
                if (!string(&key))
                    return false;
                ws();
                if (i >= s.size() || s[i] != ':')
                    return false;
                ++i;
                // Top-level keys get no prefix, which is what field() and the "v: "/"ok: "/"id: "
                // filter in print_readable depend on.
                if (!value(path.empty() ? key : path + "." + key, lines))
                    return false;
                ws();
                if (i < s.size() && s[i] == ',') {
                    ++i;
                    continue;
                }
                if (i < s.size() && s[i] == '}') {
                    ++i;
                    return true;
                }
                return false;
            }
        }
        if (s[i] == '[') {
            ++i;
            std::vector<std::string> items;
            std::string joined;
            // The array is printed on one line unless some element starts with { or [; in that
            // case every element's lines are emitted under their indexed paths instead.
            bool scalars = true;
            std::size_t n = 0;
            ws();
            if (i < s.size() && s[i] == ']') {
                ++i;
                // An empty array is shown as "path: -".
                lines->push_back(path + ": -");
                return true;
            }
            for (;;) {
                ws();
                if (i < s.size() && (s[i] == '{' || s[i] == '['))
                    scalars = false;
                std::vector<std::string> sub;
                if (!value(path + "[" + std::to_string(n) + "]", &sub))
                    return false;
                for (const std::string& l : sub)
                    items.push_back(l);
                // Each scalar element comes back as one "path[n]: value" line, and its text after
                // the first ": " is appended. For path "c" and [1,"x"]: "c[0]: 1" gives "1", then
                // "c[1]: x" gives "1, x".
                if (scalars && sub.size() == 1) {
                    const std::size_t colon = sub[0].find(": ");
                    joined += (n ? ", " : "") + sub[0].substr(colon + 2);
                }
                ++n;
                ws();
                if (i < s.size() && s[i] == ',') {
                    ++i;
                    continue;
                }
                if (i < s.size() && s[i] == ']') {
                    ++i;
                    break;
                }
                return false;
            }
            if (scalars)
                lines->push_back(path + ": " + joined);
            else
                lines->insert(lines->end(), items.begin(), items.end());
            return true;
        }
        std::string text;
        if (s[i] == '"') {
            if (!string(&text))
                return false;
        } else {
            // Bare scalars (numbers, true, false, null) are taken verbatim up to a comma, closing
            // bracket or space, so callers compare them as text, for example "true".
            const std::size_t start = i;
            while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && s[i] != ' ')
                ++i;
            text = s.substr(start, i - start);
        }
        lines->push_back(path + ": " + text);
        return true;
    }
};

// The value of a top-level field of an answer ("" when absent).
std::string field(const std::string& answer, const std::string& name) {
    // The whole answer is parsed on every call. Only top-level names match: "ok" matches the line
    // "ok: true" but not "okay: 1" or "x.ok: true". If parsing fails the result is "", so a
    // malformed answer counts as not ok.
    std::vector<std::string> lines;
    Json j{answer};
    if (!j.value("", &lines))
        return "";
    const std::string head = name + ": ";
    for (const std::string& l : lines) {
        if (l.compare(0, head.size(), head) == 0)
            return l.substr(head.size());
    }
    return "";
}

// ---- the connection ----------------------------------------------------------

struct Conn {
    // One blocking connection. pending keeps bytes received past the last returned line, so
    // several answer lines that arrive in one recv are handed out one per call.
    int fd = -1;
    std::string pending;
    int timeout_ms = 10000;

    // Because the socket closes on destruction, every early return from main closes it.
    ~Conn() {
        if (fd >= 0)
            ::close(fd);
    }

    bool open(const std::string& path, std::string* why) {
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        // The path must be shorter than sun_path so that its terminating NUL, copied by the memcpy
        // below, still fits.
        if (path.size() >= sizeof a.sun_path) {
            *why = "socket path too long: " + path;
            return false;
        }
        std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            *why = "cannot reach the unit at " + path + ": " + std::strerror(errno);
            return false;
        }
        return true;
    }
    bool send(const std::string& line) {
        const std::string l = line + "\n";
        std::size_t off = 0;
        while (off < l.size()) {
            // MSG_NOSIGNAL makes a closed peer return an error instead of raising SIGPIPE. The
            // loop handles partial sends, retries on EINTR, and treats a return of 0 as failure.
            const ssize_t n = ::send(fd, l.data() + off, l.size() - off, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            off += static_cast<std::size_t>(n);
        }
        return true;
    }
    // One line; false on end, error, timeout (timeout_ms < 0: none) or a
    // signal.
    bool line(std::string* out, int wait_ms) {
        for (;;) {
            const std::size_t nl = pending.find('\n');
            if (nl != std::string::npos) {
                *out = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                return true;
            }
            if (g_stop)
                return false;
            pollfd p{fd, POLLIN, 0};
            const int rc = ::poll(&p, 1, wait_ms);
            if (rc < 0 && errno == EINTR)
                continue;
            // rc 0 means poll's wait ran out; any other error also ends the read.
            if (rc <= 0)
                return false;
            char buf[4096];
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            // recv returning 0 means the unit closed the connection.
            if (n <= 0)
                return false;
            pending.append(buf, static_cast<std::size_t>(n));
        }
    }
};

std::string request(const std::string& verb, const std::vector<std::string>& args) {
    return txapi::request_line(verb, args);
}

// The top-level "ok" must read exactly true; a missing field or an unparseable answer gives false.
bool answer_ok(const std::string& a) {
    return field(a, "ok") == "true";
}

// Prints a refusal; returns the exit status.
int refused(const std::string& a) {
    // When the answer has no "error" field, the whole raw answer line is printed in its place. The
    // return value is exit status 1.
    const std::string err = field(a, "error");
    const std::string code = field(a, "code");
    std::fprintf(stderr, "txctl: %s (%s)\n", err.empty() ? a.c_str() : err.c_str(),
                 code.empty() ? "no code" : code.c_str());
    return 1;
}

// Drops the top-level envelope fields v, ok and id and prints every other flattened line; an
// answer that does not parse is printed raw.
void print_readable(const std::string& a) {
    std::vector<std::string> lines;
    Json j{a};
    if (!j.value("", &lines)) {
        std::printf("%s\n", a.c_str());
        return;
    }
    for (const std::string& l : lines) {
        if (l.compare(0, 3, "v: ") == 0 || l.compare(0, 4, "ok: ") == 0 ||
            l.compare(0, 4, "id: ") == 0)
            continue;
        std::printf("%s\n", l.c_str());
    }
}

// prefix selects which object's fields are read: "events[3]." for an event inside a page, or
// "event." for a watch line. Missing fields leave blank columns. For example, seq 42 with severity
// warn prints "    42 warn    " before the code.
void print_event(const std::string& event_line, const std::string& prefix) {
    std::vector<std::string> lines;
    std::string obj = event_line;
    Json j{obj};
    if (!j.value("", &lines)) {
        std::printf("%s\n", event_line.c_str());
        return;
    }
    std::string seq, sev, code, text, values;
    for (const std::string& l : lines) {
        auto take = [&](const char* key, std::string* out) {
            const std::string h = prefix + key + ": ";
            if (l.compare(0, h.size(), h) == 0)
                *out = l.substr(h.size());
        };
        take("seq", &seq);
        take("severity", &sev);
        take("code", &code);
        take("text", &text);
        take("values", &values);
    }
    // Two spaces separate the values from the text, but only when there is text.
    std::printf("%6s %-7s %-20s %s%s%s\n", seq.c_str(), sev.c_str(), code.c_str(), values.c_str(),
                text.empty() ? "" : "  ", text.c_str());
}

// A page of events, one line each.
void print_events(const std::string& a) {
    std::vector<std::string> lines;
    Json j{a};
    (void)j.value("", &lines);
    // Walks n = 0, 1, ... and stops at the first index for which no line starts with "events[n].".
    // Each event is read by print_event from the whole answer.
    for (std::size_t n = 0; n < lines.size(); ++n) {
        const std::string pre = "events[" + std::to_string(n) + "].";
        bool any = false;
        for (const std::string& l : lines)
            any = any || l.compare(0, pre.size(), pre) == 0;
        if (!any)
            break;
        print_event(a, pre);
    }
}

// A new bearer token for the web console's /metrics and /api/v1/status: its
// hash goes into the web console's web-auth file (on the board in its own
// directory, --dir: the virtual unit's directory), the token is printed once
// and kept nowhere.
int metrics_token(const std::string& dir, const std::vector<std::string>& args) {
    // Handled entirely on this side; the unit's socket is never opened, so this works with no unit
    // running.
    if (!args.empty()) {
        std::fprintf(stderr, "txctl: metrics-token takes no arguments\n");
        return 2;
    }
    // Without --dir, the file is web-auth in the board's state directory; with --dir it is
    // DIR/web-auth.
    txweb::AuthStore store((dir.empty() ? std::string(txweb::kBoardStateDir) : dir) + "/web-auth");
    std::string err;
    if (!store.refresh(&err))
        std::fprintf(stderr, "txctl: %s\n", err.c_str());
    std::string token;
    if (!store.add_token(&token, &err)) {
        std::fprintf(stderr, "txctl: %s\n", err.c_str());
        return 2;
    }
    // The plain token appears only here on stdout; the store keeps only its hash.
    std::printf("%s\n", token.c_str());
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    std::string path = txapi::kBoardSocket;
    std::string dir;
    bool json = false;
    int timeout_s = 10;
    bool timeout_given = false;
    int i = 1;
    // Options are read only before the command and only when they begin with "--". An option that
    // needs a value but comes last falls through to the unknown-option branch, so "txctl --dir"
    // reports "unknown option --dir".
    for (; i < argc && argv[i][0] == '-' && argv[i][1] == '-'; ++i) {
        const std::string opt = argv[i];
        if (opt == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (opt == "--json") {
            json = true;
        } else if ((opt == "--dir" || opt == "--socket" || opt == "--timeout") && i + 1 < argc) {
            const std::string v = argv[++i];
            if (opt == "--dir") {
                dir = v;
                // --dir sets both the directory used by metrics-token and the socket path. A later
                // --socket replaces the path but keeps dir, and a later --dir replaces a socket
                // given earlier.
                path = txapi::socket_for_dir(v);
            } else if (opt == "--socket")
                path = v;
            else {
                char* end = nullptr;
                const long t = std::strtol(v.c_str(), &end, 10);
                // The whole value must be digits within 1..3600: "10s" fails because *end is 's',
                // and "0" fails the range test.
                if (end == v.c_str() || *end != '\0' || t <= 0 || t > 3600) {
                    std::fprintf(stderr, "txctl: --timeout wants seconds (1-3600)\n");
                    return 2;
                }
                timeout_s = static_cast<int>(t);
                timeout_given = true;
            }
        } else {
            std::fprintf(stderr, "txctl: unknown option %s\n%s", opt.c_str(), kUsage);
            return 2;
        }
    }
    if (i >= argc) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    std::string verb = argv[i++];
    std::vector<std::string> args(argv + i, argv + argc);
    // Erasing, writing and unpacking take minutes on the board (the unit
    // allows an update 10 minutes).
    if (verb == "update" && !timeout_given)
        timeout_s = kUpdateTimeoutS;
    bool follow = false;
    // -f counts only as the first argument after events; a following argument is taken as SINCE.
    if (verb == "events" && !args.empty() && args[0] == "-f") {
        follow = true;
        args.erase(args.begin());
    }

    // Checked before the signal handlers and the connection, so no socket is needed for it.
    if (verb == "metrics-token")
        return metrics_token(dir, args);

    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    std::signal(SIGPIPE, SIG_IGN);
    Conn c;
    // At most 3600 s, that is 3,600,000 ms, which fits in an int.
    c.timeout_ms = timeout_s * 1000;
    std::string why;
    if (!c.open(path, &why)) {
        std::fprintf(stderr, "txctl: %s\n", why.c_str());
        return 2;
    }
    const bool stream = verb == "watch" || follow;
    // events -f: the journal so far, then the watch stream's events.
    if (follow) {
        // Pages through the journal. Each page's "next" becomes the following "since" unless it is
        // empty or "0", and paging stops when "more" is not "true", after 10000 pages, or on a
        // signal. For example, since 0 returning next 120 and more true leads to a request for
        // events 120.
        std::string since = args.empty() ? "0" : args[0];
        for (int page = 0; page < 10000 && !g_stop; ++page) {
            std::string a;
            if (!c.send(request("events", {since})) || !c.line(&a, c.timeout_ms)) {
                std::fprintf(stderr, "txctl: no answer from the unit\n");
                return 2;
            }
            if (!answer_ok(a))
                return refused(a);
            if (json)
                std::printf("%s\n", a.c_str());
            else
                print_events(a);
            std::fflush(stdout);
            const std::string next = field(a, "next");
            if (!next.empty() && next != "0")
                since = next;
            if (field(a, "more") != "true")
                break;
        }
        // From here the code below sends a plain watch with no arguments, and stream is already
        // true because follow was set.
        verb = "watch";
        args.clear();
    }
    // press down select: one press after the other, each answered with its
    // screen; the last screen is shown.
    if (verb == "press" && !args.empty()) {
        std::string last;
        for (std::size_t k = 0; k < args.size(); ++k) {
            std::vector<std::string> one = {args[k]};
            // "press up hold 500 select" is sent as the two requests [up, hold, 500] and [select].
            // A trailing "hold" without MS exits with status 2 before anything is sent for that
            // button.
            if (k + 2 < args.size() && args[k + 1] == "hold") {
                one.push_back(args[k + 1]);
                one.push_back(args[k + 2]);
                k += 2;
            } else if (k + 1 < args.size() && args[k + 1] == "hold") {
                std::fprintf(stderr, "txctl: press BUTTON hold MS\n");
                return 2;
            }
            // Each press waits for its own answer before the next is sent, so the buttons reach
            // the unit in order. A refusal stops the sequence, but earlier presses have already
            // taken effect.
            if (!c.send(request("press", one)) || !c.line(&last, c.timeout_ms)) {
                std::fprintf(stderr, "txctl: no answer from the unit\n");
                return 2;
            }
            if (!answer_ok(last)) {
                if (json)
                    std::printf("%s\n", last.c_str());
                return refused(last);
            }
            if (json)
                std::printf("%s\n", last.c_str());
        }
        // In readable mode only the last press's screen is shown; --json has already printed every
        // answer.
        if (!json)
            print_readable(last);
        return 0;
    }
    if (!c.send(request(verb, args))) {
        std::fprintf(stderr, "txctl: the unit closed the connection\n");
        return 2;
    }
    std::string a;
    // Waits for exactly one answer line; for watch this is the reply to the request, and the
    // stream lines follow it.
    if (!c.line(&a, c.timeout_ms)) {
        std::fprintf(stderr, "txctl: no answer from the unit within %d s\n", timeout_s);
        return 2;
    }
    if (!answer_ok(a)) {
        if (json)
            std::printf("%s\n", a.c_str());
        return refused(a);
    }
    if (!stream) {
        if (json)
            std::printf("%s\n", a.c_str());
        else if (verb == "events")
            print_events(a);
        else
            print_readable(a);
        return 0;
    }
    // A stream: until interrupted or the unit goes.
    while (!g_stop) {
        std::string l;
        // A wait of -1 means the timeout applies only to the first answer; the stream waits
        // without limit.
        if (!c.line(&l, -1))
            break;
        const std::string kind = field(l, "watch");
        // In events -f mode, status lines are dropped and only events are shown.
        if (follow && kind != "event")
            continue;
        if (json) {
            std::printf("%s\n", l.c_str());
        } else if (kind == "event") {
            print_event(l, "event.");
        } else {
            std::printf("--\n");
            print_readable(l);
        }
        std::fflush(stdout);
    }
    // An interrupt counts as success (0); the unit closing the stream or a read error gives 2.
    return g_stop ? 0 : 2;
}
