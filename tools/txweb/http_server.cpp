/*
 * Serves the unit's web console over HTTPS and sends plain-HTTP requests to the HTTPS address with
 * a 301. Each HTTPS request passes through route: paths outside /api/v1/ and /metrics are served
 * as static files, and API paths go to api, which checks the route table, the session, the CSRF
 * token and the body before calling a handler. Most handlers send a request to the daemon and
 * answer from its callback, which holds the shared Call so the request lives until the reply.
 * Watch lines from the daemon update the last status and alarms and the history, and are pushed to
 * the open live streams; a one-second tick adds history points and resends the status. bind
 * supplies the TLS context that the connection factory uses, and begin creates the daemon client,
 * the upload store and the tick that the handlers rely on.
 */
#include "http_server.h"

#include "form.h"
#include "metrics.h"
#include "request_parse.h"
#include "static_files.h"
#include "upload.h"

#include <cstring>
#include <ctime>
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/bufferevent_ssl.h>
#include <event2/event.h>
#include <event2/http.h>
#include <event2/keyvalq_struct.h>
#include <event2/listener.h>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace txweb {

using nlohmann::json;

// Milliseconds on CLOCK_MONOTONIC, so setting the wall clock does not change session expiry, rate
// limits or status ages. For example, tv_sec 12 and tv_nsec 345678901 give 12345.
std::int64_t monotonic_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

namespace {

// Sent on both ports. Scripts, styles and connections may come only from the same origin, images
// may also be data: URLs, and no page may frame the console.
constexpr const char* kCsp =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'self'";
// route reads this cookie, start_session sets it and logout clears it with Max-Age=0.
constexpr const char* kCookie = "txweb_session";

// The ex-data slot of each SSL object, which holds its ConnLink pointer. The first WebServer
// allocates it once per process, with ConnCounter::on_free as its free callback.
int g_ssl_index = -1;

// Reason phrases for the status codes this server sends; any other code gets "Error".
const char* reason(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 301:
        return "Moved Permanently";
    case 304:
        return "Not Modified";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 409:
        return "Conflict";
    case 413:
        return "Payload Too Large";
    case 415:
        return "Unsupported Media Type";
    case 429:
        return "Too Many Requests";
    case 500:
        return "Internal Server Error";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    case 507:
        return "Insufficient Storage";
    default:
        return "Error";
    }
}

void header(evhttp_request* req, const char* name, const std::string& value) {
    evhttp_add_header(evhttp_request_get_output_headers(req), name, value.c_str());
}

// The body is copied into a fresh evbuffer. evhttp_send_reply drains it into the reply, so it is
// freed right after.
void send(evhttp_request* req, int status, const std::string& body, const char* type) {
    header(req, "Content-Type", type);
    evbuffer* b = evbuffer_new();
    evbuffer_add(b, body.data(), body.size());
    evhttp_send_reply(req, status, reason(status), b);
    evbuffer_free(b);
}

// Every JSON answer is marked no-store, so status, CSRF values and tokens are not cached.
void send_json(evhttp_request* req, int status, const std::string& body) {
    header(req, "Cache-Control", "no-store");
    send(req, status, body, "application/json");
}

// The common error shape: {"ok":false,"error":text,"code":code}.
void send_error(evhttp_request* req, int status, const char* code, const std::string& text) {
    send_json(req, status, json{{"ok", false}, {"error", text}, {"code", code}}.dump());
}

// The HTTP status of an error code of the API.
int api_status(const std::string& code) {
    // Examples: "busy" gives 409, "too_many_clients" gives 503, and an unlisted code such as
    // "timeout" falls through to 502.
    if (code == "bad_value" || code == "bad_arguments" || code == "unknown_setting" ||
        code == "bad_json" || code == "bad_field")
        return 400;
    if (code == "refused" || code == "busy")
        return 409;
    if (code == "too_many_clients")
        return 503;
    if (code == "failed")
        return 500;
    return 502;
}

// The peer's address text, cut to 46 characters, or empty when the request has no connection. It
// is the key for the rate limiter and for journal notes.
std::string client_address(evhttp_request* req) {
    evhttp_connection* conn = evhttp_request_get_connection(req);
    if (conn == nullptr)
        return "";
    char* addr = nullptr;
    ev_uint16_t port = 0;
    evhttp_connection_get_peer(conn, &addr, &port);
    return addr != nullptr ? std::string(addr).substr(0, 46) : "";
}

// A case-sensitive prefix match. "application/json" and "application/json; charset=utf-8" pass;
// "application/jsonx" and a missing header fail.
bool json_content(evhttp_request* req) {
    const char* t = evhttp_find_header(evhttp_request_get_input_headers(req), "Content-Type");
    if (t == nullptr)
        return false;
    const std::string s(t);
    const std::string want = "application/json";
    return s.compare(0, want.size(), want) == 0 &&
           (s.size() == want.size() || s[want.size()] == ';' || s[want.size()] == ' ');
}

// The daemon's answer as an object; false when it is not one.
bool parse_answer(const std::string& line, json* out) {
    *out = json::parse(line, nullptr, false);
    // Parsing with exceptions off turns bad text into a discarded value, which is not an object,
    // so malformed and non-object answers both give false.
    return out->is_object();
}

} // namespace

// One request waiting on the daemon or on the body.
struct WebServer::Call {
    // The request to answer. Callbacks use it after the daemon replies, while the Call is held by
    // a shared_ptr.
    evhttp_request* req = nullptr;
    // The peer address from client_address, used for rate limiting and journal notes.
    std::string client;
    // Points into sessions_. It is null when there was no usable cookie or the token names no live
    // session.
    const Session* session = nullptr;
    // The cookie's token. It is cleared when the cookie is malformed, and live streams keep it to
    // recheck validity on each broadcast.
    std::string token;
    int cmd = 0;
    // Filled by api only for POSTs other than uploads, logout and metrics-token.
    JsonBody body;
};

// The TLS connections open: each SSL object carries a link to the server, and
// its freeing (the connection's end) counts it out. The link outlives the
// server: the event base may free the last connections after the server is
// gone (at event_base_free), and they then find no server to count them.
struct ConnLink {
    // Cleared by the destructor, so connections freed later decrement nothing.
    WebServer* server = nullptr;
};

// make runs for each accepted HTTPS connection and counts it in; on_free runs when OpenSSL frees
// that connection's SSL and counts it out.
struct ConnCounter {
    // ptr is the heap shared_ptr that make stored. Deleting it drops one reference, so the
    // ConnLink lives as long as the server or any connection holds it.
    static void on_free(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
        auto* link = static_cast<std::shared_ptr<ConnLink>*>(ptr);
        if (link == nullptr)
            return;
        WebServer* s = (*link)->server;
        delete link;
        if (s == nullptr)
            return;
        --s->connections_;
        // The listener resumes only once the count is below the cap. For example, with a cap of N,
        // the N-th connection pauses it and the first of them to close brings the count to N-1 and
        // re-enables it.
        if (s->listener_paused_ && s->connections_ < kConnectionsMax && s->https_sock_ != nullptr) {
            evconnlistener_enable(evhttp_bound_socket_get_listener(s->https_sock_));
            s->listener_paused_ = false;
        }
    }
    // The bufferevent factory for the HTTPS evhttp. The socket is -1 here because evhttp sets the
    // accepted socket on the bufferevent afterwards.
    static bufferevent* make(event_base* base, void* arg) {
        auto* s = static_cast<WebServer*>(arg);
        SSL* ssl = SSL_new(s->ctx_);
        if (ssl == nullptr)
            return nullptr;
        // Each SSL gets its own heap copy of the shared_ptr, which keeps the link alive past the
        // server.
        auto* link = new std::shared_ptr<ConnLink>(s->link_);
        // On failure both allocations are undone before the count changes, so the count includes
        // only SSLs whose free will decrement it.
        if (SSL_set_ex_data(ssl, g_ssl_index, link) != 1) {
            delete link;
            SSL_free(ssl);
            return nullptr;
        }
        // Counted only after the ex data is attached, which keeps this increment paired with the
        // decrement in on_free.
        ++s->connections_;
        if (s->connections_ >= kConnectionsMax && s->https_sock_ != nullptr) {
            // Further connections wait in the kernel's queue.
            evconnlistener_disable(evhttp_bound_socket_get_listener(s->https_sock_));
            s->listener_paused_ = true;
        }
        // Server-side handshake. With BEV_OPT_CLOSE_ON_FREE, freeing the bufferevent also frees
        // the SSL, and that runs on_free.
        bufferevent* bev = bufferevent_openssl_socket_new(base, -1, ssl, BUFFEREVENT_SSL_ACCEPTING,
                                                          BEV_OPT_CLOSE_ON_FREE);
        if (bev != nullptr)
            bufferevent_openssl_set_allow_dirty_shutdown(bev, 1);
        return bev;
    }
};

// Auth state lives at state_dir/web-auth. A redirect_port of 0 means the HTTPS port; if https_port
// is also 0 (any free port), it stays 0 until bind learns the real port.
WebServer::WebServer(event_base* base, ServerConfig cfg)
    : base_(base), cfg_(std::move(cfg)), link_(std::make_shared<ConnLink>()),
      auth_(cfg_.state_dir + "/web-auth") {
    link_->server = this;
    // Allocated once; later servers in the same process reuse the slot.
    if (g_ssl_index < 0)
        g_ssl_index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, ConnCounter::on_free);
    if (cfg_.redirect_port == 0)
        cfg_.redirect_port = cfg_.https_port;
}

// The link is cleared first so that SSL frees during evhttp_free do not touch this object. Live
// streams are ended before their servers are freed, and the daemon client is reset last.
WebServer::~WebServer() {
    stopping_ = true;
    link_->server = nullptr;
    end_live_all();
    if (tick_ != nullptr)
        event_free(tick_);
    if (https_ != nullptr)
        evhttp_free(https_);
    if (http_ != nullptr)
        evhttp_free(http_);
    daemon_.reset();
}

// Limits and timeout shared by both ports. evhttp refuses methods other than GET, POST and HEAD
// before the callback runs.
static evhttp* make_http(event_base* base, int timeout_s) {
    evhttp* h = evhttp_new(base);
    if (h == nullptr)
        return nullptr;
    evhttp_set_max_headers_size(h, kHeadersMax);
    evhttp_set_max_body_size(h, kBodyMax);
    evhttp_set_timeout(h, timeout_s);
    evhttp_set_allowed_methods(h, EVHTTP_REQ_GET | EVHTTP_REQ_POST | EVHTTP_REQ_HEAD);
    // A body refused as too large is read away before closing, so the client
    // sees the 413 rather than a reset.
    evhttp_set_flags(h, EVHTTP_SERVER_LINGERING_CLOSE);
    return h;
}

// The port actually bound, which matters when the config asked for port 0. Returns -1 if
// getsockname fails.
static int bound_port(evhttp_bound_socket* s) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getsockname(evhttp_bound_socket_get_fd(s), reinterpret_cast<sockaddr*>(&ss), &len) != 0)
        return -1;
    if (ss.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

// Stops at the first failure and returns it in err; whatever was already created is freed by the
// destructor. ctx_ is stored first because ConnCounter::make reads it for every connection.
bool WebServer::bind(SSL_CTX* ctx, std::string* err) {
    ctx_ = ctx;
    https_ = make_http(base_, cfg_.http_timeout_s);
    if (https_ == nullptr) {
        *err = "cannot make the HTTPS server";
        return false;
    }
    evhttp_set_bevcb(https_, ConnCounter::make, this);
    evhttp_set_gencb(https_, on_https, this);
    https_sock_ = evhttp_bind_socket_with_handle(https_, cfg_.bind_address.c_str(),
                                                 static_cast<ev_uint16_t>(cfg_.https_port));
    if (https_sock_ == nullptr) {
        *err = "cannot listen on port " + std::to_string(cfg_.https_port);
        return false;
    }
    // Example: https_port 0 binds an ephemeral port such as 40123, and the redirect then points to
    // 40123.
    https_port_ = bound_port(https_sock_);
    if (cfg_.redirect_port == 0)
        cfg_.redirect_port = https_port_;
    // A negative http_port turns the plain port off.
    if (cfg_.http_port >= 0) {
        http_ = make_http(base_, cfg_.http_timeout_s);
        if (http_ == nullptr) {
            *err = "cannot make the HTTP server";
            return false;
        }
        // The plain port only redirects, so no request body is accepted on it.
        evhttp_set_max_body_size(http_, 0);
        evhttp_set_gencb(http_, on_http, this);
        evhttp_bound_socket* s = evhttp_bind_socket_with_handle(
            http_, cfg_.bind_address.c_str(), static_cast<ev_uint16_t>(cfg_.http_port));
        if (s == nullptr) {
            *err = "cannot listen on port " + std::to_string(cfg_.http_port);
            return false;
        }
        http_port_ = bound_port(s);
    }
    return true;
}

// A failed auth refresh here is only logged. The watch sends each line to on_watch_line and
// ignores up/down notices; the tick fires every second until the destructor frees it.
void WebServer::begin() {
    (void)refresh_auth();
    UploadLimits limits;
    // Empty config strings are passed as null.
    limits.kernel = upload_kernel_limit(
        cfg_.proc_mtd.empty() ? nullptr : cfg_.proc_mtd.c_str(),
        cfg_.kernel_partition.empty() ? nullptr : cfg_.kernel_partition.c_str());
    uploads_ = std::make_unique<UploadStore>(cfg_.temp_dir, limits);
    daemon_ = std::make_unique<DaemonClient>(base_, cfg_.socket_path);
    daemon_->start_watch([this](const std::string& l) { on_watch_line(l); }, [](bool) {});
    tick_ = event_new(base_, -1, EV_PERSIST, on_tick, this);
    const timeval second{1, 0};
    event_add(tick_, &second);
}

// Rereads the auth state. On failure the error goes to stderr and callers carry on with the state
// already loaded.
bool WebServer::refresh_auth() {
    std::string err;
    if (auth_.refresh(&err))
        return true;
    std::fprintf(stderr, "txweb: %s\n", err.c_str());
    return false;
}

// ---- the plain port ----------------------------------------------------------

void WebServer::on_http(evhttp_request* req, void* arg) {
    // Every plain-port answer closes its connection.
    auto* s = static_cast<WebServer*>(arg);
    header(req, "Content-Security-Policy", kCsp);
    header(req, "X-Content-Type-Options", "nosniff");
    header(req, "Connection", "close");
    const char* host = evhttp_request_get_host(req);
    std::string h = host != nullptr ? host : "";
    // The host without its port ([v6] or name/v4).
    if (!h.empty() && h[0] == '[') {
        const std::size_t close = h.find(']');
        h = close == std::string::npos ? "" : h.substr(0, close + 1);
    } else {
        h = h.substr(0, h.find(':'));
    }
    // Only letters, digits and . - : [ ] are allowed, up to 253 characters, so nothing else from
    // the Host header reaches the Location header.
    bool ok = !h.empty() && h.size() <= 253;
    for (char c : h) {
        ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '-' || c == ':' || c == '[' || c == ']');
    }
    if (!ok) {
        send(req, 400, "no usable Host\n", "text/plain; charset=utf-8");
        return;
    }
    const evhttp_uri* uri = evhttp_request_get_evhttp_uri(req);
    const char* path = uri != nullptr ? evhttp_uri_get_path(uri) : nullptr;
    const char* query = uri != nullptr ? evhttp_uri_get_query(uri) : nullptr;
    // A missing or relative path becomes "/".
    std::string target = path != nullptr && path[0] == '/' ? path : "/";
    if (query != nullptr)
        target += std::string("?") + query;
    std::string loc = "https://" + h;
    if (s->cfg_.redirect_port != 443)
        loc += ":" + std::to_string(s->cfg_.redirect_port);
    header(req, "Location", loc + target);
    send(req, 301, "", "text/plain; charset=utf-8");
}

// ---- the HTTPS port ----------------------------------------------------------

void WebServer::on_https(evhttp_request* req, void* arg) {
    // These headers go on every HTTPS answer, including errors and static files. HSTS lasts one
    // year.
    auto* s = static_cast<WebServer*>(arg);
    header(req, "Content-Security-Policy", kCsp);
    header(req, "X-Content-Type-Options", "nosniff");
    header(req, "Strict-Transport-Security", "max-age=31536000");
    header(req, "Referrer-Policy", "no-referrer");
    header(req, "X-Frame-Options", "DENY");
    s->route(req);
}

// Path check, then static files for everything outside /api/v1/ and /metrics, then the session
// lookup, then /metrics or api with the prefix removed. The session is looked up even for open
// routes so that GET session can report "in".
void WebServer::route(evhttp_request* req) {
    const evhttp_uri* uri = evhttp_request_get_evhttp_uri(req);
    const char* path = uri != nullptr ? evhttp_uri_get_path(uri) : nullptr;
    if (path == nullptr || path[0] != '/') {
        send_error(req, 400, "bad_request", "bad request path");
        return;
    }
    const int cmd = evhttp_request_get_command(req);
    const std::string p = path;
    // "/api/v1" without its slash counts as a static path.
    if (p.compare(0, 8, "/api/v1/") != 0 && p != "/metrics") {
        if (cmd != EVHTTP_REQ_GET && cmd != EVHTTP_REQ_HEAD) {
            send_error(req, 405, "bad_method", "only GET here");
            return;
        }
        serve_static(req, path, cmd == EVHTTP_REQ_HEAD);
        return;
    }
    auto c = std::make_shared<Call>();
    c->req = req;
    c->cmd = cmd;
    c->client = client_address(req);
    const char* cookies = evhttp_find_header(evhttp_request_get_input_headers(req), "Cookie");
    // A malformed cookie clears the token, and the request is then handled as one without a
    // session.
    if (cookies != nullptr &&
        cookie_value(cookies, kCookie, kSessionTokenHex, &c->token) != FormError::Ok)
        c->token.clear();
    if (!c->token.empty())
        c->session = sessions_.find(c->token, monotonic_ms());
    if (p == "/metrics") {
        if (cmd != EVHTTP_REQ_GET) {
            send_error(req, 405, "bad_method", "only GET here");
            return;
        }
        metrics(c);
        return;
    }
    api(c, p.substr(8));
}

// Finds the asset, using the gzip variant when Accept-Encoding allows it, and answers 304 on a
// matching ETag. HEAD gets Content-Length and an empty body; GET streams the file.
void WebServer::serve_static(evhttp_request* req, const char* path, bool head) {
    const char* ae = evhttp_find_header(evhttp_request_get_input_headers(req), "Accept-Encoding");
    Asset a;
    if (!find_asset(cfg_.www_dir, path, accepts_gzip(ae), &a)) {
        send(req, 404, "not found\n", "text/plain; charset=utf-8");
        return;
    }
    header(req, "Cache-Control", "no-cache");
    header(req, "ETag", a.etag);
    header(req, "Vary", "Accept-Encoding");
    const char* inm = evhttp_find_header(evhttp_request_get_input_headers(req), "If-None-Match");
    // An exact string match: an If-None-Match list or a weak tag does not match, and the full file
    // is sent.
    if (inm != nullptr && a.etag == inm) {
        evhttp_send_reply(req, 304, reason(304), nullptr);
        return;
    }
    header(req, "Content-Type", a.type);
    if (a.gzip)
        header(req, "Content-Encoding", "gzip");
    evbuffer* b = evbuffer_new();
    if (!head) {
        // Once evbuffer_add_file succeeds, the buffer owns the descriptor and closes it. A failed
        // open or add ends in 404.
        const int fd = ::open(a.path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || evbuffer_add_file(b, fd, 0, static_cast<ev_off_t>(a.size)) != 0) {
            if (fd >= 0)
                ::close(fd);
            evbuffer_free(b);
            send(req, 404, "not found\n", "text/plain; charset=utf-8");
            return;
        }
    } else {
        header(req, "Content-Length", std::to_string(a.size));
    }
    evhttp_send_reply(req, 200, reason(200), b);
    evbuffer_free(b);
}

// ---- the API ----------------------------------------------------------------

namespace {

// A path below /api/v1/ and the method it takes. Paths with two methods have two entries.
struct Route {
    const char* path;
    int cmd;      // EVHTTP_REQ_GET or _POST
    bool session; // needs a session (and CSRF for POST)
};

} // namespace

// Runs in a fixed order: the open GETs session and status, then the route table (404 for an
// unknown path, 405 for a wrong method), then session and CSRF checks, then the body, then the
// handler. Each step answers and returns on failure, so later handlers can assume the earlier
// checks passed.
void WebServer::api(const std::shared_ptr<Call>& c, const std::string& path) {
    evhttp_request* req = c->req;
    const bool get = c->cmd == EVHTTP_REQ_GET;
    const bool post = c->cmd == EVHTTP_REQ_POST;
    const char* query = evhttp_uri_get_query(evhttp_request_get_evhttp_uri(req));

    // Open to all: the session state, the first password and logging in.
    if (path == "session" && get) {
        (void)refresh_auth();
        json j = {{"ok", true}};
        if (c->session != nullptr) {
            j["state"] = "in";
            j["csrf"] = c->session->csrf;
        } else {
            j["state"] = auth_.has_password() ? "login" : "setup";
        }
        send_json(req, 200, j.dump());
        return;
    }
    if (path == "status" && get) {
        status(c);
        return;
    }

    // The GET session and status entries are never matched for GET, which returns above. They let
    // other methods on those paths get 405 instead of 404.
    static const Route kRoutes[] = {
        {"session", EVHTTP_REQ_GET, false},
        {"status", EVHTTP_REQ_GET, false},
        {"setup", EVHTTP_REQ_POST, false},
        {"login", EVHTTP_REQ_POST, false},
        {"logout", EVHTTP_REQ_POST, true},
        {"password", EVHTTP_REQ_POST, true},
        {"lcd", EVHTTP_REQ_GET, true},
        {"press", EVHTTP_REQ_POST, true},
        {"settings", EVHTTP_REQ_GET, true},
        {"settings", EVHTTP_REQ_POST, true},
        {"alarms", EVHTTP_REQ_GET, true},
        {"events", EVHTTP_REQ_GET, true},
        {"history", EVHTTP_REQ_GET, true},
        {"live", EVHTTP_REQ_GET, true},
        {"upload/kernel", EVHTTP_REQ_POST, true},
        {"upload/archive", EVHTTP_REQ_POST, true},
        {"update", EVHTTP_REQ_POST, true},
        {"action", EVHTTP_REQ_POST, true},
        {"metrics-token", EVHTTP_REQ_POST, true},
        {"web-settings", EVHTTP_REQ_GET, true},
        {"web-settings", EVHTTP_REQ_POST, true},
    };
    const Route* route = nullptr;
    bool path_known = false;
    // Every entry is scanned. For example, POST settings skips the GET entry, setting path_known,
    // and matches the POST entry.
    for (const Route& r : kRoutes) {
        if (path != r.path)
            continue;
        path_known = true;
        if (r.cmd == c->cmd)
            route = &r;
    }
    if (route == nullptr) {
        if (path_known)
            send_error(req, 405, "bad_method", "not with this method");
        else
            send_error(req, 404, "not_found", "no such request");
        return;
    }
    if (route->session) {
        if (c->session == nullptr) {
            send_error(req, 401, "no_session", "log in first");
            return;
        }
        if (post) {
            const char* csrf =
                evhttp_find_header(evhttp_request_get_input_headers(req), "X-CSRF-Token");
            // Only POSTs need the X-CSRF-Token header; GETs with a session pass without it.
            if (csrf == nullptr || !SessionTable::csrf_ok(*c->session, csrf)) {
                send_error(req, 403, "csrf", "the page's token is missing or stale; reload it");
                return;
            }
        }
    }
    // Bodies: JSON for every POST but the uploads (which take raw bytes).
    const bool raw_upload = path.compare(0, 7, "upload/") == 0;
    if (post && !raw_upload) {
        evbuffer* in = evhttp_request_get_input_buffer(req);
        const std::size_t len = evbuffer_get_length(in);
        // Checked on the buffered length before any copy is made.
        if (len > kJsonBodyMax) {
            send_error(req, 413, "too_large", "the request is too large");
            return;
        }
        // logout and metrics-token read no body, so any body they carry is ignored.
        const bool needs_body = path != "logout" && path != "metrics-token";
        if (needs_body) {
            // Only setup and login, the two POSTs that work without a session, insist on a JSON
            // Content-Type.
            if ((path == "setup" || path == "login") && !json_content(req)) {
                send_error(req, 415, "bad_input", "JSON wanted (Content-Type: application/json)");
                return;
            }
            // Passing -1 to pullup makes the whole body one contiguous block for the parser.
            const char* data = reinterpret_cast<const char*>(evbuffer_pullup(in, -1));
            if (!c->body.parse(data, len, kJsonBodyMax)) {
                send_error(req, 400, "bad_input", "the body is not one JSON object");
                return;
            }
        }
    }

    // Dispatch. By now the method, session, CSRF token and JSON body are all checked. history is
    // rendered against wall-clock seconds because its points use Unix time.
    if (path == "setup")
        setup(c);
    else if (path == "login")
        login(c);
    else if (path == "logout") {
        // The session ends on the server, and the cookie is overwritten empty with Max-Age=0.
        sessions_.end(c->token);
        header(req, "Set-Cookie",
               std::string(kCookie) + "=; HttpOnly; Secure; SameSite=Strict; Path=/; Max-Age=0");
        send_json(req, 200, R"({"ok":true})");
    } else if (path == "password")
        change_password(c);
    else if (path == "lcd")
        forward(c, "lcd", {});
    else if (path == "alarms")
        forward(c, "alarms", {});
    else if (path == "press")
        press(c);
    else if (path == "settings")
        get ? settings_get(c) : settings_set(c);
    else if (path == "events")
        events(c, query);
    else if (path == "history")
        send_json(req, 200, history_.render(static_cast<std::int64_t>(std::time(nullptr))));
    else if (path == "live")
        live(c);
    else if (raw_upload)
        upload(c, path.substr(7), query);
    else if (path == "update")
        update(c);
    else if (path == "action")
        action(c);
    else if (path == "metrics-token") {
        (void)refresh_auth();
        // A new bearer token for status and /metrics readers. Only this answer carries it.
        std::string token, err;
        if (!auth_.add_token(&token, &err)) {
            std::fprintf(stderr, "txweb: %s\n", err.c_str());
            send_error(req, 500, "failed", "the token could not be stored");
            return;
        }
        send_json(req, 200, json{{"ok", true}, {"token", token}}.dump());
    } else if (path == "web-settings")
        web_settings(c, post);
}

// The cookie is HttpOnly, Secure and SameSite=Strict. The answer carries the csrf value the page
// must send as X-CSRF-Token on later POSTs.
void WebServer::start_session(const std::shared_ptr<Call>& c) {
    const Session& s = sessions_.create(monotonic_ms());
    header(c->req, "Set-Cookie",
           std::string(kCookie) + "=" + s.token + "; HttpOnly; Secure; SameSite=Strict; Path=/");
    send_json(c->req, 200, json{{"ok", true}, {"csrf", s.csrf}}.dump());
}

// Fire-and-forget: the reply is ignored. A missing address is sent as "-".
void WebServer::note(const char* what, const std::string& client) {
    // Into the unit's journal; an older daemon without web-note is ignored.
    daemon_->request("web-note", {what, client.empty() ? "-" : client}, cfg_.daemon_timeout_ms,
                     [](const DaemonReply&) {});
}

namespace {

// The wait is rounded up to whole seconds for Retry-After. For example, 1001 ms gives 2 and 999 ms
// gives 1.
bool limited(evhttp_request* req, const RateLimiter& l, const std::string& client) {
    const std::int64_t wait = l.wait_ms(client, monotonic_ms());
    if (wait <= 0)
        return false;
    const std::int64_t s = (wait + 999) / 1000;
    header(req, "Retry-After", std::to_string(s));
    send_json(req, 429,
              json{{"ok", false},
                   {"error", "too many attempts; wait " + std::to_string(s) + " s"},
                   {"code", "rate_limited"},
                   {"retry_after_s", s}}
                  .dump());
    return true;
}

// Exactly six ASCII digits: "012345" passes, while "12345" and "12 345" do not.
bool six_digits(const std::string& s) {
    if (s.size() != 6)
        return false;
    for (char ch : s) {
        if (ch < '0' || ch > '9')
            return false;
    }
    return true;
}

// 503 from the daemon client means the unit could not be reached; any other failure is reported as
// 502.
void unit_unreachable(evhttp_request* req, int status) {
    if (status == 503)
        send_error(req, 503, "unreachable", "the unit cannot be reached");
    else
        send_error(req, 502, "no_answer", "the unit did not answer");
}

// The daemon's answer to a request as an object; false, the browser told, when
// the unit gave none.
bool unit_answer(evhttp_request* req, const DaemonReply& r, json* a) {
    // A nonzero status means the request itself failed, with no answer line.
    if (r.status != 0) {
        unit_unreachable(req, r.status);
        return false;
    }
    if (!parse_answer(r.line, a)) {
        unit_unreachable(req, 502);
        return false;
    }
    return true;
}

} // namespace

// Sets the first password. Checks the rate limit, that no password exists yet, and the code and
// password; then asks the daemon to use up the code, and stores the password and starts a session
// only if the unit accepts.
void WebServer::setup(const std::shared_ptr<Call>& c) {
    if (limited(c->req, limiter_, c->client))
        return;
    (void)refresh_auth();
    if (auth_.has_password()) {
        send_error(c->req, 409, "already_set", "a password is set already; log in");
        return;
    }
    std::string code, password;
    if (!c->body.string("code", 16, &code) || !six_digits(code)) {
        send_error(c->req, 400, "bad_input", "the code is the 6 digits the unit shows");
        return;
    }
    if (!c->body.string("password", 1024, &password) || password.size() < kPasswordMin ||
        password.size() > kPasswordMax) {
        send_error(c->req, 400, "bad_input", "the password takes 8 to 64 characters");
        return;
    }
    daemon_->request(
        "web-code-use", {code}, cfg_.daemon_timeout_ms, [this, c, password](const DaemonReply& r) {
            json a;
            if (!unit_answer(c->req, r, &a))
                return;
            if (a.value("ok", false) != true) {
                const std::string code = a.value("code", "");
                if (code != "refused") {
                    // The unit failed for a reason other than the code. Its 400-class codes become
                    // 502 because the input was already checked here; for example, "busy" gives
                    // 409 and "failed" gives 500.
                    send_error(c->req, api_status(code) == 400 ? 502 : api_status(code),
                               "unit_error", "the unit cannot give web access now");
                    return;
                }
                // Only "refused" counts as a failed attempt against the client.
                limiter_.failure(c->client, monotonic_ms());
                note("code_failed", c->client);
                // The unit's own words: a wrong code, or too many of them.
                send_error(c->req, 403, "wrong_code", a.value("error", "wrong or expired code"));
                return;
            }
            (void)refresh_auth();
            if (auth_.has_password()) {
                send_error(c->req, 409, "already_set", "a password is set already; log in");
                return;
            }
            if (!store_password(c, password))
                return;
            limiter_.success(c->client);
            note("password_set", c->client);
            start_session(c);
        });
}

// A wrong password: counted against the client, noted, refused.
void WebServer::password_refused(const std::shared_ptr<Call>& c) {
    // Each refusal adds to the client's failures, which is what limited later reads.
    limiter_.failure(c->client, monotonic_ms());
    note("login_failed", c->client);
    send_error(c->req, 403, "wrong_password", "wrong password");
}

// The new password stored; false, the browser told, when it could not be.
bool WebServer::store_password(const std::shared_ptr<Call>& c, const std::string& password) {
    // set_password's error is logged; the browser gets only a generic 500.
    std::string err;
    if (auth_.set_password(password, &err))
        return true;
    std::fprintf(stderr, "txweb: %s\n", err.c_str());
    send_error(c->req, 500, "failed", "the password could not be stored");
    return false;
}

// The rate limit is checked before the password, so a limited client cannot try passwords. A
// correct password clears the client's failures and starts a new session.
void WebServer::login(const std::shared_ptr<Call>& c) {
    if (limited(c->req, limiter_, c->client))
        return;
    (void)refresh_auth();
    if (!auth_.has_password()) {
        send_error(c->req, 409, "not_set", "no password yet; set one with the unit's code");
        return;
    }
    std::string password;
    if (!c->body.string("password", 1024, &password)) {
        send_error(c->req, 400, "bad_input", "password wanted");
        return;
    }
    if (!auth_.check_password(password)) {
        password_refused(c);
        return;
    }
    limiter_.success(c->client);
    note("login", c->client);
    start_session(c);
}

// Reached only with a session and a valid CSRF token. The current password is rechecked, and other
// sessions end once the new one is stored.
void WebServer::change_password(const std::shared_ptr<Call>& c) {
    if (limited(c->req, limiter_, c->client))
        return;
    (void)refresh_auth();
    std::string current, fresh;
    if (!c->body.string("current", 1024, &current) || !c->body.string("new", 1024, &fresh)) {
        send_error(c->req, 400, "bad_input", "current and new password wanted");
        return;
    }
    // The new password's length is checked before the current one, so a bad new password does not
    // count as a failed attempt.
    if (fresh.size() < kPasswordMin || fresh.size() > kPasswordMax) {
        send_error(c->req, 400, "bad_input", "the password takes 8 to 64 characters");
        return;
    }
    if (!auth_.check_password(current)) {
        password_refused(c);
        return;
    }
    if (!store_password(c, fresh))
        return;
    limiter_.success(c->client);
    // Other browsers logged in with the old password are logged out.
    sessions_.end_all_but(c->session);
    note("password_set", c->client);
    send_json(c->req, 200, R"({"ok":true})");
}

// The daemon's answer as it is (without v and id), or its error as ours.
void WebServer::forward(const std::shared_ptr<Call>& c, const std::string& verb,
                        const std::vector<std::string>& args) {
    // update uses the longer update timeout and its own lane. A failed answer keeps the unit's
    // code, or "failed" (500) when it gives none, and its error text, or "refused".
    const bool is_update = verb == "update";
    daemon_->request(
        verb, args, is_update ? cfg_.update_timeout_ms : cfg_.daemon_timeout_ms,
        [c](const DaemonReply& r) {
            json a;
            if (!unit_answer(c->req, r, &a))
                return;
            a.erase("v");
            a.erase("id");
            if (a.value("ok", false) != true) {
                const std::string code = a.value("code", "failed");
                send_json(
                    c->req, api_status(code),
                    json{{"ok", false}, {"error", a.value("error", "refused")}, {"code", code}}
                        .dump());
                return;
            }
            send_json(c->req, 200, a.dump());
        },
        is_update ? Lane::update : Lane::request);
}

// Allowed with a session, with a known bearer token, or when metrics are open. An Authorization
// header with an unknown token is refused even when metrics are open.
bool WebServer::reader_allowed(const std::shared_ptr<Call>& c) {
    if (c->session != nullptr)
        return true;
    (void)refresh_auth();
    const char* authz =
        evhttp_find_header(evhttp_request_get_input_headers(c->req), "Authorization");
    if (authz != nullptr) {
        if (auth_.check_token(bearer_token(authz)))
            return true;
        header(c->req, "WWW-Authenticate", "Bearer");
        send_error(c->req, 401, "bad_token", "the token is not known");
        return false;
    }
    if (auth_.metrics_open())
        return true;
    header(c->req, "WWW-Authenticate", "Bearer");
    send_error(c->req, 401, "no_session", "log in or send a bearer token");
    return false;
}

// A not-ok answer is reported as 502, like no answer. age_ms is 0 because the status was asked for
// just now.
void WebServer::status(const std::shared_ptr<Call>& c) {
    if (!reader_allowed(c))
        return;
    daemon_->request("status", {}, cfg_.daemon_timeout_ms, [c](const DaemonReply& r) {
        if (r.status != 0) {
            unit_unreachable(c->req, r.status);
            return;
        }
        json a;
        if (!parse_answer(r.line, &a) || a.value("ok", false) != true) {
            unit_unreachable(c->req, 502);
            return;
        }
        a.erase("v");
        a.erase("id");
        a["age_ms"] = 0;
        send_json(c->req, 200, a.dump());
    });
}

// Sends status, counters and alarms to the daemon one after another, so got holds them in that
// order at indexes 0 to 2. A status failure ends the request; failed counters or alarms become
// empty strings for metrics_render.
void WebServer::metrics(const std::shared_ptr<Call>& c) {
    if (!reader_allowed(c))
        return;
    // status, then counters and alarms: one after the other on the same lane.
    auto got = std::make_shared<std::vector<std::string>>();
    const auto finish = [c, got]() {
        MetricsSources src;
        src.status = (*got)[0];
        src.counters = (*got)[1];
        src.alarms = (*got)[2];
        src.status_age_s = 0.0; // asked for just now
        const std::string text = metrics_render(src);
        header(c->req, "Cache-Control", "no-store");
        send(c->req, 200, text, kMetricsContentType);
    };
    daemon_->request(
        "status", {}, cfg_.daemon_timeout_ms, [this, c, got, finish](const DaemonReply& r) {
            if (r.status != 0) {
                unit_unreachable(c->req, r.status);
                return;
            }
            got->push_back(r.line);
            daemon_->request("counters", {}, cfg_.daemon_timeout_ms,
                             [this, c, got, finish](const DaemonReply& r2) {
                                 got->push_back(r2.status == 0 ? r2.line : "");
                                 daemon_->request("alarms", {}, cfg_.daemon_timeout_ms,
                                                  [got, finish](const DaemonReply& r3) {
                                                      got->push_back(r3.status == 0 ? r3.line : "");
                                                      finish();
                                                  });
                             });
        });
}

// Example: {"button":"up","hold_ms":500} becomes the arguments {"up","hold","500"}. Without
// hold_ms only the button is sent.
void WebServer::press(const std::shared_ptr<Call>& c) {
    std::string button;
    static const char* const kButtons[] = {"up", "down", "left", "right", "select", "exit"};
    bool known = false;
    if (c->body.string("button", 16, &button)) {
        for (const char* b : kButtons)
            known = known || button == b;
    }
    if (!known) {
        send_error(c->req, 400, "bad_input", "button: one of up, down, left, right, select, exit");
        return;
    }
    std::vector<std::string> args = {button};
    if (c->body.has("hold_ms")) {
        std::int64_t ms = 0;
        if (!c->body.integer("hold_ms", 1, 10000, &ms)) {
            send_error(c->req, 400, "bad_input", "hold_ms: 1 to 10000");
            return;
        }
        args.push_back("hold");
        args.push_back(std::to_string(ms));
    }
    forward(c, "press", args);
}

// Sends get, then help, and merges them. help's settings turn into readable text: for example
// {"mode":["auto",3]} gives values.mode "one of auto, 3" and choices.mode ["auto",3], a string is
// kept as it is, and anything else is dumped.
void WebServer::settings_get(const std::shared_ptr<Call>& c) {
    daemon_->request("get", {}, cfg_.daemon_timeout_ms, [this, c](const DaemonReply& r) {
        json g;
        if (r.status != 0 || !parse_answer(r.line, &g) || g.value("ok", false) != true) {
            // A 503 from the daemon client stays 503; any other failure, including a not-ok
            // answer, becomes 502.
            unit_unreachable(c->req, r.status == 503 ? 503 : 502);
            return;
        }
        daemon_->request("help", {}, cfg_.daemon_timeout_ms, [c, g](const DaemonReply& r2) {
            json h;
            if (r2.status != 0 || !parse_answer(r2.line, &h) || h.value("ok", false) != true) {
                unit_unreachable(c->req, r2.status == 503 ? 503 : 502);
                return;
            }
            json values = json::object(), choices = json::object();
            const json hs = h.value("settings", json::object());
            for (auto it = hs.begin(); it != hs.end(); ++it) {
                if (it->is_array()) {
                    std::string text;
                    for (const json& v : *it)
                        text += (text.empty() ? "" : ", ") +
                                (v.is_string() ? v.get<std::string>() : v.dump());
                    values[it.key()] = "one of " + text;
                    choices[it.key()] = *it;
                } else {
                    values[it.key()] = it->is_string() ? it->get<std::string>() : it->dump();
                }
            }
            send_json(c->req, 200,
                      json{{"ok", true},
                           {"settings", g.value("settings", json::object())},
                           {"values", values},
                           {"choices", choices}}
                          .dump());
        });
    });
}

// Only the string types and lengths are checked here; the daemon judges the name and the value.
void WebServer::settings_set(const std::shared_ptr<Call>& c) {
    std::string name, value;
    if (!c->body.string("name", 64, &name) || !c->body.string("value", 128, &value)) {
        send_error(c->req, 400, "bad_input", "name and value wanted (strings)");
        return;
    }
    forward(c, "set", {name, value});
}

// since is optional and defaults to 0; a value above 0xffffffff or one that is not a number gives
// 400.
void WebServer::events(const std::shared_ptr<Call>& c, const char* query) {
    std::uint64_t since = 0;
    const FormError e =
        query != nullptr ? query_u64(query, "since", 0xffffffffull, &since) : FormError::Missing;
    if (e != FormError::Ok && e != FormError::Missing) {
        send_error(c->req, 400, "bad_input", "since: a number");
        return;
    }
    forward(c, "events", {std::to_string(since)});
}

// Appends one chunk at the given offset. The offset is required (no query gives 400) and at most
// 2^40; a chunk is at most kUploadChunkMax. BadOffset returns the stored size, so the client can
// resume from there.
void WebServer::upload(const std::shared_ptr<Call>& c, const std::string& name, const char* query) {
    UploadKind kind;
    if (!upload_kind_from_name(name, &kind)) {
        send_error(c->req, 404, "not_found", "no such request");
        return;
    }
    std::uint64_t offset = 0;
    if (query == nullptr || query_u64(query, "offset", 1ull << 40, &offset) != FormError::Ok) {
        send_error(c->req, 400, "bad_input", "offset: a number");
        return;
    }
    evbuffer* in = evhttp_request_get_input_buffer(c->req);
    const std::size_t len = evbuffer_get_length(in);
    if (len > kUploadChunkMax) {
        send_error(c->req, 413, "too_large", "at most 256 KiB a request");
        return;
    }
    const unsigned char* data = evbuffer_pullup(in, -1);
    std::uint64_t size = 0;
    const UploadResult r = uploads_->append(kind, offset, data, len, &size);
    switch (r) {
    case UploadResult::Ok:
        send_json(c->req, 200, json{{"ok", true}, {"size", size}}.dump());
        return;
    case UploadResult::BadOffset:
        send_json(c->req, 409,
                  json{{"ok", false},
                       {"error", "the upload is at " + std::to_string(size) + " bytes"},
                       {"code", "bad_offset"},
                       {"size", size}}
                      .dump());
        return;
    case UploadResult::TooLarge:
        send_error(c->req, 413, "too_large",
                   "the file is larger than the unit takes (" +
                       std::to_string(uploads_->limit(kind)) + " bytes)");
        return;
    case UploadResult::NoSpace:
        send_error(c->req, 507, "no_space", "no room left in the unit's temporary space");
        return;
    case UploadResult::Failed:
        break;
    }
    send_error(c->req, 500, "write_failed", "the upload could not be stored");
}

// The daemon takes two slots, kernel then archive, with "-" for one not wanted. For example,
// kernel only gives {upload_unit_path(Kernel), "-"}. A wanted file that was never uploaded gives
// 400.
void WebServer::update(const std::shared_ptr<Call>& c) {
    bool kernel = false, archive = false;
    (void)c->body.boolean("kernel", &kernel);
    (void)c->body.boolean("archive", &archive);
    if (!kernel && !archive) {
        send_error(c->req, 400, "bad_input", "kernel, archive or both");
        return;
    }
    std::vector<std::string> args;
    for (const auto& [want, kind] : {std::pair<bool, UploadKind>{kernel, UploadKind::Kernel},
                                     std::pair<bool, UploadKind>{archive, UploadKind::Archive}}) {
        if (!want) {
            args.push_back("-");
            continue;
        }
        if (uploads_->size(kind) == 0) {
            send_error(c->req, 400, "no_upload",
                       kind == UploadKind::Kernel ? "no kernel uploaded" : "no archive uploaded");
            return;
        }
        args.push_back(upload_unit_path(kind));
    }
    forward(c, "update", args);
}

// Only these three actions pass; the action's name is the daemon verb.
void WebServer::action(const std::shared_ptr<Call>& c) {
    std::string a;
    if (!c->body.string("action", 32, &a) ||
        (a != "reboot" && a != "default-set" && a != "codec-reboot")) {
        send_error(c->req, 400, "bad_input", "action: reboot, default-set or codec-reboot");
        return;
    }
    forward(c, a, {});
}

// GET reports metrics_open; POST stores it first and then reports the stored value.
void WebServer::web_settings(const std::shared_ptr<Call>& c, bool post) {
    (void)refresh_auth();
    if (post) {
        bool open = false;
        if (!c->body.boolean("metrics_open", &open)) {
            send_error(c->req, 400, "bad_input", "metrics_open: true or false");
            return;
        }
        std::string err;
        if (!auth_.set_metrics_open(open, &err)) {
            std::fprintf(stderr, "txweb: %s\n", err.c_str());
            send_error(c->req, 500, "failed", "the setting could not be stored");
            return;
        }
    }
    send_json(c->req, 200, json{{"ok", true}, {"metrics_open", auth_.metrics_open()}}.dump());
}

// ---- the live stream --------------------------------------------------------

std::string WebServer::status_data() const {
    // The last watched status plus age_ms. It is "{}" when none has parsed yet.
    json s = json::parse(last_status_, nullptr, false);
    if (!s.is_object())
        return "{}";
    // The daemon's watch looks at the status 4 times a second and tells every
    // change: while it is up the copy is current, however long nothing changed.
    s["age_ms"] = daemon_->watch_up() ? 0 : monotonic_ms() - last_status_ms_;
    return s.dump();
}

// Opens a server-sent-events stream. It is refused when kLiveClientsMax streams are open. The
// stream gets a write timeout and a small send buffer, is registered with a close callback, and is
// sent the current status and alarms at once.
void WebServer::live(const std::shared_ptr<Call>& c) {
    if (live_.size() >= kLiveClientsMax) {
        send_error(c->req, 503, "busy", "too many pages open");
        return;
    }
    evhttp_connection* conn = evhttp_request_get_connection(c->req);
    if (conn == nullptr) {
        evhttp_send_reply(c->req, 500, reason(500), nullptr);
        return;
    }
    header(c->req, "Content-Type", "text/event-stream");
    header(c->req, "Cache-Control", "no-store");
    evhttp_send_reply_start(c->req, 200, reason(200));
    // A page reads the stream and sends nothing more: only writes that do not
    // get through end it (and the backlog bound).
    const timeval write_tv{cfg_.http_timeout_s, 0};
    bufferevent* bev = evhttp_connection_get_bufferevent(conn);
    bufferevent_set_timeouts(bev, nullptr, &write_tv);
    // What a page that stops reading holds in the kernel is bounded too.
    const int sndbuf = static_cast<int>(kLiveBacklogMax);
    (void)setsockopt(bufferevent_getfd(bev), SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    auto l = std::make_unique<Live>();
    l->req = c->req;
    l->conn = conn;
    l->token = c->token;
    evhttp_connection_set_closecb(conn, on_live_close, this);
    Live& ref = *l;
    live_.push_back(std::move(l));
    // In the event-stream format, retry sets the browser's reconnect delay to 2000 ms.
    std::string first = "retry: 2000\n\n";
    if (last_status_ms_ >= 0)
        first += "event: status\ndata: " + status_data() + "\n\n";
    if (!last_alarms_.empty())
        first += "event: alarms\ndata: " + last_alarms_ + "\n\n";
    send_live(ref, first);
}

// One chunk of the streaming reply.
void WebServer::send_live(Live& l, const std::string& text) {
    evbuffer* b = evbuffer_new();
    evbuffer_add(b, text.data(), text.size());
    evhttp_send_reply_chunk(l.req, b);
    evbuffer_free(b);
}

// Called when a live connection closes. It removes that stream's entry; the loop ends at the first
// match.
void WebServer::on_live_close(evhttp_connection* conn, void* arg) {
    auto* s = static_cast<WebServer*>(arg);
    for (std::size_t i = 0; i < s->live_.size(); ++i) {
        Live& l = *s->live_[i];
        if (l.conn != conn)
            continue;
        // A request the connection let go of is ours to free; one it still
        // holds goes with it.
        if (evhttp_request_get_connection(l.req) == nullptr)
            evhttp_send_reply_end(l.req);
        s->live_.erase(s->live_.begin() + static_cast<std::ptrdiff_t>(i));
        return;
    }
}

// live_ is swapped out first, so nothing changes the list while it is walked. Close callbacks are
// cleared on connections still attached, so on_live_close does not run for entries already gone.
void WebServer::end_live_all() {
    std::vector<std::unique_ptr<Live>> all;
    all.swap(live_);
    for (auto& l : all) {
        if (evhttp_request_get_connection(l->req) != nullptr)
            evhttp_connection_set_closecb(l->conn, nullptr, nullptr);
        evhttp_send_reply_end(l->req);
    }
}

// Sends one event to each stream that is still attached. Streams whose session ended are finished
// after the loop, and streams with more than kLiveBacklogMax unsent bytes have their connections
// freed after it, so live_ does not change during the loop.
void WebServer::broadcast(const std::string& event_name, const std::string& data) {
    const std::string text = "event: " + event_name + "\ndata: " + data + "\n\n";
    const std::int64_t now = monotonic_ms();
    std::vector<evhttp_connection*> drop;
    std::vector<Live*> ended;
    for (auto& l : live_) {
        evhttp_connection* conn = evhttp_request_get_connection(l->req);
        if (conn == nullptr)
            continue;
        // Logged out or expired: the stream ends.
        if (!sessions_.valid(l->token, now)) {
            ended.push_back(l.get());
            continue;
        }
        const std::size_t backlog =
            evbuffer_get_length(bufferevent_get_output(evhttp_connection_get_bufferevent(conn)));
        if (backlog > kLiveBacklogMax) {
            drop.push_back(conn);
            continue;
        }
        send_live(*l, text);
    }
    for (Live* l : ended) {
        // With the callback cleared, on_live_close does not look for an entry that is erased here.
        evhttp_connection_set_closecb(l->conn, nullptr, nullptr);
        evhttp_send_reply_end(l->req);
        for (std::size_t i = 0; i < live_.size(); ++i) {
            if (live_[i].get() == l) {
                live_.erase(live_.begin() + static_cast<std::ptrdiff_t>(i));
                break;
            }
        }
    }
    // A page that does not read is let go rather than buffered for.
    for (evhttp_connection* conn : drop)
        evhttp_connection_free(conn);
}

// Status lines lose their envelope fields, become last_status_, are added to history and go to the
// streams. Alarm details are fetched only when the alarm name list changes, compared as JSON text.
// Event lines are passed on as "event".
void WebServer::on_watch_line(const std::string& line) {
    json a = json::parse(line, nullptr, false);
    if (!a.is_object())
        return;
    const std::string kind = a.value("watch", "");
    if (kind == "status") {
        a.erase("v");
        a.erase("ok");
        a.erase("watch");
        a.erase("id");
        last_status_ = a.dump();
        last_status_ms_ = monotonic_ms();
        history_.add_status(static_cast<std::int64_t>(std::time(nullptr)), last_status_);
        if (!live_.empty())
            broadcast("status", status_data());
        const std::string names = a.value("alarms", json::array()).dump();
        if (names != last_alarm_names_) {
            last_alarm_names_ = names;
            // The alarms answer is kept for new streams and broadcast; a failed request leaves the
            // old copy.
            daemon_->request("alarms", {}, cfg_.daemon_timeout_ms, [this](const DaemonReply& r) {
                json al;
                if (r.status != 0 || !parse_answer(r.line, &al) || al.value("ok", false) != true)
                    return;
                al.erase("v");
                al.erase("id");
                last_alarms_ = al.dump();
                broadcast("alarms", last_alarms_);
            });
        }
    } else if (kind == "event" && a.contains("event")) {
        broadcast("event", a["event"].dump());
    }
}

// Does nothing until the first status arrives. While the watch is up, each second adds the current
// status to history, so it keeps one point a second even without changes; while it is down, no
// points are added and the chart shows a gap. Each tick also resends the status to open streams,
// so their age_ms keeps rising while the watch is down.
void WebServer::on_tick(int, short, void* arg) {
    auto* s = static_cast<WebServer*>(arg);
    if (s->last_status_ms_ < 0)
        return;
    if (s->daemon_->watch_up())
        s->history_.add_status(static_cast<std::int64_t>(std::time(nullptr)), s->last_status_);
    if (s->live_.empty())
        return;
    s->broadcast("status", s->status_data());
}

} // namespace txweb
