// txweb: the unit's web console and metrics, a client of the daemon's control
// socket (docs/architecture.md, docs/web-console.md).
#include "http_server.h"
#include "state_file.h"
#include "tls_identity.h"

#include "common/control_line.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <event2/event.h>
#include <grp.h> // setgroups
#include <limits.h>
#include <openssl/ssl.h>
#include <sodium.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The last choice for the asset directory, used when neither --www nor a www directory beside the
// executable is found.
constexpr const char* kBoardWww = "/opt/dvr_rdk/www";

// Every option other than --help takes exactly one value, as the parsing loop in main expects.
const char kUsage[] =
    "usage: txweb [--dir DIR] [--socket PATH] [--https-port N] [--http-port N] [--www DIR]\n"
    "             [--state DIR]\n"
    "  --dir DIR        a virtual unit's directory (socket, state and temporary space in it)\n"
    "  --socket PATH    the control socket (default /var/run/txctrl.sock)\n"
    "  --https-port N   the console's port (default 443)\n"
    "  --http-port N    the port that redirects to it (default 80; 0 for none)\n"
    "  --www DIR        the browser assets (default: www beside txweb, else /opt/dvr_rdk/www)\n"
    "  --state DIR      key, certificate and web-auth (default /opt/dvr_rdk/web)\n";

bool is_dir(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string www_beside_exe() {
    char buf[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return "";
    // readlink does not terminate the buffer, so the length n bounds the string.
    std::string p(buf, static_cast<std::size_t>(n));
    p = p.substr(0, p.rfind('/')) + "/www";
    return is_dir(p) ? p : "";
}

// Accepts only a whole decimal number from 0 to 65535; "80x", "" or "-1" return false and leave
// *out untouched, which main reports as a bad option.
bool port_arg(const char* v, int* out) {
    char* end = nullptr;
    const long n = std::strtol(v, &end, 10);
    if (end == v || *end != '\0' || n < 0 || n > 65535)
        return false;
    *out = static_cast<int>(n);
    return true;
}

// On the board txweb starts as root to bind 443 and 80, then runs as txweb in
// the group txctrl (the socket's group).
bool drop_privileges() {
    uid_t uid = 0;
    gid_t gid = 0;
    if (!txweb::web_user_ids(&uid, &gid)) {
        std::fprintf(stderr, "txweb: no user txweb or group txctrl; not running as root\n");
        return false;
    }
    // Extra groups are cleared and the group set before setuid, since after setuid the process can
    // no longer change them. The final setuid(0) must fail: if it succeeds root can still be
    // regained, so the drop counts as failed; a uid of 0 for the web user is refused likewise.
    if (uid == 0 || ::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0 ||
        ::setuid(0) == 0) {
        std::fprintf(stderr, "txweb: cannot drop root's rights\n");
        return false;
    }
    return true;
}

// The board's state directory belongs to the user txweb runs as: web-auth is
// rewritten there after the drop. Made or mended here too, for a start by hand.
bool prepare_board_state(const std::string& state_dir) {
    uid_t uid = 0;
    gid_t gid = 0;
    if (!txweb::web_user_ids(&uid, &gid)) {
        std::fprintf(stderr, "txweb: no user txweb or group txctrl; not running as root\n");
        return false;
    }
    std::string err;
    // The web user's ids are passed so the directory stays writable after the drop.
    if (!txweb::ensure_state_dir(state_dir, uid, gid, &err)) {
        std::fprintf(stderr, "txweb: %s\n", err.c_str());
        return false;
    }
    return true;
}

// Runs for SIGTERM and SIGINT: breaking the loop lets main free the server, the loop and the TLS
// context in order.
void on_signal(evutil_socket_t, short, void* arg) {
    event_base_loopbreak(static_cast<event_base*>(arg));
}

} // namespace

int main(int argc, char** argv) {
    txweb::ServerConfig cfg;
    cfg.socket_path = txapi::kBoardSocket;
    cfg.state_dir = txweb::kBoardStateDir;
    cfg.temp_dir = "/tmp";
    std::string dir, www, socket, state;
    // The --help check comes before the value check so it works on its own.
    for (int i = 1; i < argc; ++i) {
        const std::string opt = argv[i];
        if (opt == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "txweb: %s wants a value\n%s", opt.c_str(), kUsage);
            return 2;
        }
        const char* v = argv[++i];
        if (opt == "--dir")
            dir = v;
        else if (opt == "--socket")
            socket = v;
        else if (opt == "--www")
            www = v;
        else if (opt == "--state")
            state = v;
        else if (opt == "--https-port" && port_arg(v, &cfg.https_port))
            continue;
        else if (opt == "--http-port" && port_arg(v, &cfg.http_port))
            continue;
        else {
            std::fprintf(stderr, "txweb: bad option %s %s\n%s", opt.c_str(), v, kUsage);
            return 2;
        }
    }
    // The usage's 0 for no redirecting port is mapped to -1, the value ServerConfig takes for
    // that.
    if (cfg.http_port == 0)
        cfg.http_port = -1;
    // A virtual unit's directory replaces the socket, state and temp paths and uses a file under
    // it for the kernel partition; only a board start reads the partition table.
    if (!dir.empty()) {
        cfg.socket_path = txapi::socket_for_dir(dir);
        cfg.state_dir = dir;
        cfg.temp_dir = dir + "/root/tmp";
        cfg.kernel_partition = dir + "/root/dev/mtd4";
    } else {
        cfg.proc_mtd = "/proc/mtd";
    }
    // Explicit --socket and --state are applied after --dir so they override it.
    if (!socket.empty())
        cfg.socket_path = socket;
    if (!state.empty())
        cfg.state_dir = state;
    cfg.www_dir = !www.empty() ? www : www_beside_exe();
    if (cfg.www_dir.empty())
        cfg.www_dir = kBoardWww;

    // With SIGPIPE ignored, a write to a peer that has closed fails with an error instead of
    // ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    // A file size limit fails an upload's write rather than ending txweb.
    std::signal(SIGXFSZ, SIG_IGN);
    // sodium_init returns a negative value only on failure, and libsodium must be started before
    // its functions are used.
    if (sodium_init() < 0) {
        std::fprintf(stderr, "txweb: libsodium cannot start\n");
        return 1;
    }
    // Root setup and the later privilege drop apply only to a board start, effective root without
    // --dir; the state directory is prepared only when it is the board default.
    const bool board_root = ::geteuid() == 0 && dir.empty();
    if (board_root && cfg.state_dir == txweb::kBoardStateDir && !prepare_board_state(cfg.state_dir))
        return 1;
    std::string note, err;
    // The key and certificate are made or checked before the TLS context reads them; note reports
    // what was done.
    if (!txweb::ensure_identity(cfg.state_dir, "unit", &note, &err)) {
        std::fprintf(stderr, "txweb: %s\n", err.c_str());
        return 1;
    }
    if (!note.empty())
        std::fprintf(stderr, "txweb: %s in %s\n", note.c_str(), cfg.state_dir.c_str());
    SSL_CTX* ctx = txweb::make_tls_context(cfg.state_dir, &err);
    if (ctx == nullptr) {
        std::fprintf(stderr, "txweb: TLS: %s\n", err.c_str());
        return 1;
    }
    event_base* base = event_base_new();
    if (base == nullptr) {
        std::fprintf(stderr, "txweb: no event loop\n");
        return 1;
    }
    int rc = 0;
    {
        txweb::WebServer server(base, cfg);
        // Ports are bound while still root, as 443 and 80 need it, and only then are rights
        // dropped; begin runs after the drop.
        if (!server.bind(ctx, &err)) {
            std::fprintf(stderr, "txweb: %s\n", err.c_str());
            rc = 1;
        } else if (board_root && !drop_privileges()) {
            rc = 1;
        } else {
            server.begin();
            event* sigterm = evsignal_new(base, SIGTERM, on_signal, base);
            event* sigint = evsignal_new(base, SIGINT, on_signal, base);
            event_add(sigterm, nullptr);
            event_add(sigint, nullptr);
            std::fprintf(stderr, "txweb: https port %d, http port %d, assets %s\n",
                         server.https_port(), server.http_port(), cfg.www_dir.c_str());
            // Runs until on_signal breaks the loop.
            event_base_dispatch(base);
            event_free(sigterm);
            event_free(sigint);
        }
    }
    event_base_free(base);
    SSL_CTX_free(ctx);
    return rc;
}
