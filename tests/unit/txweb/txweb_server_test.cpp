// txweb's HTTP handlers, in-process: the server on loopback in a thread of its
// own, a stand-in daemon on a Unix socket in a temporary folder, and a plain
// TLS client.
#include "support/txsim_harness.h"
#include "txweb/auth_store.h"
#include "txweb/http_server.h"
#include "txweb/tls_identity.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <event2/event.h>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// ---- a stand-in for the daemon's control socket -----------------------------

class FakeDaemon {
public:
    // The answer line for a request ("" : none, the request is left hanging).
    using Handler = std::function<std::string(const std::string&, const std::vector<std::string>&)>;

    // Binds and listens on a Unix stream socket at the path, then serves it from a thread of its
    // own until destruction. The handler is called on that thread, so a handler that sleeps holds
    // up every client of this daemon.
    FakeDaemon(std::string path, Handler h) : path_(std::move(path)), handler_(std::move(h)) {
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        // At most sizeof sun_path - 1 bytes are copied, so the zeroed address keeps a terminating
        // zero and a longer path is cut short. Any file already at the path is unlinked next,
        // since bind would otherwise fail when an earlier daemon left its socket there.
        std::strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
        (void)::unlink(path_.c_str());
        listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(listen_fd_, 16), 0);
        // The wake pipe is non-blocking so that run() can drain it until read fails, instead of
        // blocking on an empty pipe.
        EXPECT_EQ(::pipe2(wake_, O_CLOEXEC | O_NONBLOCK), 0);
        thread_ = std::thread([this] { run(); });
    }
    // stop_ is set before the wake byte is written, so the poll that the byte ends sees the flag
    // on its next check. Without the byte, shutdown would wait out the 200 ms poll timeout. The
    // thread is joined before any descriptor is closed, as run() still uses them.
    ~FakeDaemon() {
        stop_ = true;
        (void)::write(wake_[1], "x", 1);
        thread_.join();
        for (Client& c : clients_)
            ::close(c.fd);
        ::close(listen_fd_);
        ::close(wake_[0]);
        ::close(wake_[1]);
        (void)::unlink(path_.c_str());
    }

    // Each request seen, as "verb arg arg".
    std::vector<std::string> seen() {
        // Returns a copy taken under the lock, since the daemon thread appends to seen_ while
        // tests read it.
        std::lock_guard<std::mutex> l(mu_);
        return seen_;
    }
    // Exact match only: "press up" does not match a recorded "press up hold 500".
    bool saw(const std::string& r) {
        for (const std::string& s : seen())
            if (s == r)
                return true;
        return false;
    }
    // A line to every watching client.
    void push_watch(const std::string& line) {
        {
            // The line is queued here and sent on the daemon thread's next pass, which the pipe
            // byte below starts at once. Only clients that have already sent "watch" get it, and a
            // line pushed before a client watches is not kept for it.
            std::lock_guard<std::mutex> l(mu_);
            to_watchers_.push_back(line);
        }
        (void)::write(wake_[1], "x", 1);
    }
    // Refreshed at the end of each pass of run(), so it can lag a new or closed watch by one pass,
    // at most about 200 ms when idle.
    int watchers() {
        std::lock_guard<std::mutex> l(mu_);
        return watchers_;
    }

private:
    // in holds bytes read but not yet ended by a newline. watch turns on after the client's
    // "watch" request and stays on until the client closes.
    struct Client {
        int fd;
        std::string in;
        bool watch = false;
    };

    // Each pass polls the wake pipe, the listener and every client, with a 200 ms timeout so stop_
    // is seen even without a wake byte. Queued watch lines go out first, then a new connection is
    // accepted, then readable clients are read and answered line by line.
    void run() {
        while (!stop_) {
            std::vector<pollfd> p;
            // The pollfd order is fixed: 0 is the wake pipe, 1 the listener, and from 2 on the
            // clients in the order of clients_, so p[i] belongs to clients_[i - 2].
            p.push_back({wake_[0], POLLIN, 0});
            p.push_back({listen_fd_, POLLIN, 0});
            for (Client& c : clients_)
                p.push_back({c.fd, POLLIN, 0});
            // A failed poll, such as one cut short by a signal, just starts the pass again.
            if (::poll(p.data(), p.size(), 200) < 0)
                continue;
            char drain[64];
            while (::read(wake_[0], drain, sizeof drain) > 0) {
            }
            // The queue is swapped out under the lock and sent outside it, so push_watch never
            // waits on a send.
            std::vector<std::string> out;
            {
                std::lock_guard<std::mutex> l(mu_);
                out.swap(to_watchers_);
            }
            for (const std::string& line : out)
                for (Client& c : clients_)
                    if (c.watch)
                        send_line(c.fd, line);
            if (p[1].revents & POLLIN) {
                const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
                // The new client is appended after p was built, so the index mapping for this pass
                // still holds; the new client is polled from the next pass on.
                if (fd >= 0)
                    clients_.push_back(Client{fd, "", false});
            }
            for (std::size_t i = 2; i < p.size(); ++i) {
                // A hangup or error also leads to a read, which then returns 0 or -1 and closes
                // the client.
                if ((p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0)
                    continue;
                Client& c = clients_[i - 2];
                char buf[4096];
                const ssize_t n = ::read(c.fd, buf, sizeof buf);
                // A closed client keeps its place with fd -1 until the compaction below, so the
                // clients after it still line up with p.
                if (n <= 0) {
                    ::close(c.fd);
                    c.fd = -1;
                    continue;
                }
                c.in.append(buf, static_cast<std::size_t>(n));
                std::size_t nl;
                // Every complete line in the buffer is answered in order, and a trailing part
                // without a newline waits for the next read. Example: "a\nb\nc" answers "a" and
                // "b" and keeps "c".
                while ((nl = c.in.find('\n')) != std::string::npos) {
                    const std::string line = c.in.substr(0, nl);
                    c.in.erase(0, nl + 1);
                    answer(c, line);
                }
            }
            // Drops closed clients and counts the watching ones in the same walk. The count is
            // then published under the lock for watchers().
            std::vector<Client> keep;
            int w = 0;
            for (Client& c : clients_) {
                if (c.fd >= 0) {
                    keep.push_back(c);
                    w += c.watch ? 1 : 0;
                }
            }
            clients_.swap(keep);
            std::lock_guard<std::mutex> l(mu_);
            watchers_ = w;
        }
    }
    // The line is parsed with exceptions off, so text that is not a JSON object gives an empty
    // verb and no args. Such a request is still recorded and handed to the handler; normal_unit
    // answers it with unknown_request. Each arg is read as a string.
    void answer(Client& c, const std::string& line) {
        const json j = json::parse(line, nullptr, false);
        std::string verb = j.is_object() ? j.value("req", "") : "";
        std::vector<std::string> args;
        if (j.is_object() && j.contains("args"))
            for (const json& a : j["args"])
                args.push_back(a.get<std::string>());
        std::string all = verb;
        for (const std::string& a : args)
            all += " " + a;
        {
            std::lock_guard<std::mutex> l(mu_);
            seen_.push_back(all);
        }
        // A watch is answered here, not by the handler: an acknowledgement and then kStatusLine at
        // once, so a new watcher has a status without waiting for a push.
        if (verb == "watch") {
            c.watch = true;
            send_line(c.fd, R"({"v":1,"ok":true,"watching":true,"since":0})");
            send_line(c.fd, kStatusLine);
            return;
        }
        // An empty answer sends nothing, so the server's request waits for its own timeout. This
        // is how "hang", and the lcd handlers some tests install, stay silent.
        const std::string a = handler_(verb, args);
        if (!a.empty())
            send_line(c.fd, a);
    }
    // MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising SIGPIPE.
    // The result is ignored, because a gone client is removed after its next read.
    static void send_line(int fd, const std::string& line) {
        const std::string l = line + "\n";
        (void)::send(fd, l.data(), l.size(), MSG_NOSIGNAL);
    }

public:
    // The status every watch gets first; the live-stream test looks for its "bars":3.
    static constexpr const char* kStatusLine =
        R"({"v":1,"ok":true,"watch":"status","module":{"bars":3,"snr":25,"link_speed":54},)"
        R"("encoder":{"bitrate":"auto","bitrate_now":"10"},"alarms":[]})";

private:
    std::string path_;
    Handler handler_;
    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::vector<Client> clients_;
    std::mutex mu_;
    std::vector<std::string> seen_;
    std::vector<std::string> to_watchers_;
    int watchers_ = 0;
};

// The answers of a unit that is fine.
std::string normal_unit(const std::string& verb, const std::vector<std::string>& args) {
    // Only the single arg "123456" is taken as the unit's code. Any other count or value gets the
    // refused answer, which the setup test sees as 403 wrong_code.
    if (verb == "web-code-use")
        return args.size() == 1 && args[0] == "123456"
                   ? R"({"v":1,"ok":true})"
                   : R"({"v":1,"ok":false,"code":"refused","error":"wrong or expired code"})";
    if (verb == "web-note")
        return R"({"v":1,"ok":true})";
    if (verb == "status")
        return R"({"v":1,"ok":true,"module":{"bars":3},"uptime_s":5})";
    if (verb == "lcd")
        return R"({"v":1,"ok":true,"rows":["TX  READY       ","                "]})";
    if (verb == "press")
        return R"({"v":1,"ok":true,"rows":["Main menu       ","                "]})";
    if (verb == "get")
        return R"({"v":1,"ok":true,"settings":{"bitrate":"10","tally":"remote"}})";
    if (verb == "help")
        return R"({"v":1,"ok":true,"requests":["status"],"settings":{"bitrate":["3","5","10"],"ssid":"1 to 16 characters"}})";
    // Two cases are refused: bitrate 7 gives bad_value and any tally change gives busy. Every
    // other set is echoed back with its name and value.
    if (verb == "set") {
        if (args.size() == 2 && args[0] == "bitrate" && args[1] == "7")
            return R"({"v":1,"ok":false,"error":"bitrate: one of 3, 5, 10","code":"bad_value"})";
        if (args.size() == 2 && args[0] == "tally")
            return R"({"v":1,"ok":false,"error":"that page is open on the panel","code":"busy"})";
        return R"({"v":1,"ok":true,"name":")" + args[0] + R"(","value":")" + args[1] + "\"}";
    }
    if (verb == "events")
        return R"({"v":1,"ok":true,"last":0,"lost":0,"events":[],"next":0,"more":false})";
    if (verb == "alarms")
        return R"({"v":1,"ok":true,"last":0,"alarms":[]})";
    if (verb == "update")
        return R"({"v":1,"ok":true,"result":"kernel","text":"written"})";
    if (verb == "counters")
        return R"({"v":1,"ok":true,"uptime_s":5})";
    // An empty string means no answer line at all; see FakeDaemon::answer.
    if (verb == "hang")
        return "";
    // Any verb not listed above, including an empty one, gets unknown_request.
    return R"({"v":1,"ok":false,"code":"unknown_request","error":"unknown request"})";
}

// ---- a plain TLS client ---------------------------------------------------

struct Resp {
    // 0 when the reply was not a complete HTTP/1.1 head, as after a dropped connection. head keeps
    // the status line and each header line with its CRLF; body is everything after the blank line.
    int status = 0;
    std::string head;
    std::string body;
    // Looks the name up case-insensitively in a lowered copy; lowering keeps the length, so the
    // offset found also applies to head. The key starts with CRLF, so only a name at the start of
    // a line matches, and only the first such header is returned. Example: head "HTTP/1.1 200
    // OK\r\nETag: \"1\"\r\n" and name "ETag": the key is found at 15, v starts at 22, one space is
    // skipped, and the result is "\"1\"".
    std::string header(const std::string& name) const {
        std::string lower_head = head;
        for (char& c : lower_head)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string key = "\r\n" + name + ":";
        for (char& c : key)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const std::size_t at = lower_head.find(key);
        // A missing header gives "", which tests compare against to assert that the header is
        // absent.
        if (at == std::string::npos)
            return "";
        std::size_t v = at + key.size();
        while (v < head.size() && head[v] == ' ')
            ++v;
        // The end is found in head; since parse_response keeps the CRLF after the last header,
        // every value has an end.
        return head.substr(v, head.find("\r\n", v) - v);
    }
};

// Blocking loopback connect to the port, returning -1 when nothing accepts. The 10 s send and
// receive timeouts bound every later read and write, and they are what ends read_all on a silent
// peer.
int connect_tcp(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    return fd;
}

// One TLS client connection. The handshake runs in the constructor, and ok() tells whether both
// the TCP connect and the handshake succeeded.
class TlsConn {
public:
    explicit TlsConn(int port) {
        // One context serves every connection; it is made on first use and never freed. No peer
        // certificate check is set up on it, so the server's own certificate is accepted.
        static SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
        fd_ = connect_tcp(port);
        ssl_ = SSL_new(ctx);
        SSL_set_fd(ssl_, fd_);
        // The SSL object is made and given the fd even when the connect failed, so the destructor
        // can free it either way. In that case ok_ is false and no handshake is tried.
        ok_ = fd_ >= 0 && SSL_connect(ssl_) == 1;
    }
    // Frees the SSL object without a TLS shutdown, then closes the fd.
    ~TlsConn() {
        SSL_free(ssl_);
        if (fd_ >= 0)
            ::close(fd_);
    }
    bool ok() const { return ok_; }
    // Loops until every byte is taken. A failure, such as the server closing or the 10 s send
    // timeout, returns false; the huge-header test uses this to count how many chunks went
    // through.
    bool write(const std::string& s) {
        std::size_t off = 0;
        while (off < s.size()) {
            const int n = SSL_write(ssl_, s.data() + off, static_cast<int>(s.size() - off));
            if (n <= 0)
                return false;
            off += static_cast<std::size_t>(n);
        }
        return true;
    }
    // Everything until the peer closes (or 10 s of silence).
    std::string read_all() {
        std::string out;
        char buf[16384];
        for (;;) {
            // Any result of 0 or less ends the read, be it a close, an error or the receive
            // timeout, and what was gathered so far is returned.
            const int n = SSL_read(ssl_, buf, sizeof buf);
            if (n <= 0)
                return out;
            out.append(buf, static_cast<std::size_t>(n));
        }
    }
    // Reads until text appears (or the peer closes, or 10 s pass).
    std::string read_until(const std::string& text, std::string* have) {
        char buf[4096];
        // The search covers all of *have, including text gathered before the call, so a test
        // passes a fresh string to wait for a new occurrence. The return value is a copy of *have.
        while (have->find(text) == std::string::npos) {
            const int n = SSL_read(ssl_, buf, sizeof buf);
            if (n <= 0)
                break;
            have->append(buf, static_cast<std::size_t>(n));
        }
        return *have;
    }

private:
    int fd_ = -1;
    SSL* ssl_ = nullptr;
    bool ok_ = false;
};

// Example: "HTTP/1.1 304 Not Modified\r\nETag: x\r\n\r\n" gives status 304, a head up to and
// including the CRLF after "ETag: x", and an empty body. Text that does not start with "HTTP/1.1 "
// or lacks the blank line gives status 0.
Resp parse_response(const std::string& raw) {
    Resp r;
    const std::size_t end = raw.find("\r\n\r\n");
    if (raw.compare(0, 9, "HTTP/1.1 ") != 0 || end == std::string::npos)
        return r;
    r.status = std::atoi(raw.c_str() + 9);
    r.head = raw.substr(0, end + 2);
    r.body = raw.substr(end + 4);
    return r;
}

// Connection: close makes the server end the connection after its answer, which is how read_all
// knows the response is complete. Content-Length is sent for every POST, with 0 for an empty body,
// and never for other methods.
std::string request_text(const std::string& method, const std::string& path,
                         const std::vector<std::string>& headers, const std::string& body) {
    std::string s = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    for (const std::string& h : headers)
        s += h + "\r\n";
    if (method == "POST")
        s += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return s + "\r\n" + body;
}

// Opens one fresh TLS connection per request. A failed connect or handshake gives status 0.
Resp https(int port, const std::string& method, const std::string& path,
           const std::vector<std::string>& headers = {}, const std::string& body = "") {
    TlsConn c(port);
    if (!c.ok())
        return Resp{};
    // A refusal may come before the whole body is sent.
    (void)c.write(request_text(method, path, headers, body));
    return parse_response(c.read_all());
}

// Does the same as https without TLS, for the plain port: the raw bytes are sent as given and
// everything up to the server's close is parsed.
Resp plain(int port, const std::string& raw) {
    const int fd = connect_tcp(port);
    if (fd < 0)
        return Resp{};
    (void)::send(fd, raw.data(), raw.size(), MSG_NOSIGNAL);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0)
        out.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return parse_response(out);
}

// Parsed with exceptions off, so a body that is not JSON gives a discarded value instead of
// throwing.
json body_json(const Resp& r) {
    return json::parse(r.body, nullptr, false);
}

// ---- the server under test ---------------------------------------------------

class TxwebServer : public ::testing::Test {
protected:
    void SetUp() override {
        // As txweb itself: a peer that closed is an error, not a signal.
        std::signal(SIGPIPE, SIG_IGN);
        ::mkdir(tmp_.file("state").c_str(), 0700);
        ::mkdir(tmp_.file("www").c_str(), 0700);
        ::mkdir(tmp_.file("www/img").c_str(), 0700);
        ::mkdir(tmp_.file("tmp").c_str(), 0700);
        // index.html.gz holds marker text rather than gzip data; the asset test only checks that
        // this file is the one served.
        txtest::write_file(tmp_.file("www/index.html"), "<!doctype html><p>console</p>\n");
        txtest::write_file(tmp_.file("www/index.html.gz"), "GZIPPED");
        txtest::write_file(tmp_.file("www/app.js"), "console.log(1);\n");
        socket_ = tmp_.file("txctrl.sock");
    }
    void TearDown() override { stop(); }

    // Call start once per test, after any set_password or tweak_, and after making daemon_ when a
    // test needs a custom daemon. with_daemon false leaves nothing listening at the socket path.
    // The identity and the TLS context come from the state folder.
    void start(bool with_daemon = true) {
        if (with_daemon && !daemon_)
            daemon_ = std::make_unique<FakeDaemon>(socket_, normal_unit);
        std::string note, err;
        ASSERT_TRUE(txweb::ensure_identity(tmp_.file("state"), "unit", &note, &err)) << err;
        ctx_ = txweb::make_tls_context(tmp_.file("state"), &err);
        ASSERT_NE(ctx_, nullptr) << err;
        base_ = event_base_new();
        txweb::ServerConfig cfg;
        cfg.www_dir = tmp_.file("www");
        cfg.state_dir = tmp_.file("state");
        cfg.temp_dir = tmp_.file("tmp");
        cfg.socket_path = socket_;
        cfg.bind_address = "127.0.0.1";
        // Port 0 lets the system pick free ports, which are read back after bind into port_ and
        // http_port_. 8443 is the port that the plain port's Location headers name.
        cfg.https_port = 0;
        cfg.http_port = 0;
        cfg.redirect_port = 8443;
        // 700 ms keeps the unanswered-request test short.
        cfg.daemon_timeout_ms = 700;
        // tweak_ runs last, so it can override any field set above.
        if (tweak_)
            tweak_(cfg);
        server_ = std::make_unique<txweb::WebServer>(base_, cfg);
        ASSERT_TRUE(server_->bind(ctx_, &err)) << err;
        server_->begin();
        ASSERT_EQ(::pipe2(stop_pipe_, O_CLOEXEC | O_NONBLOCK), 0);
        // A read event on the stop pipe breaks the event loop, which lets stop() on the test
        // thread end the loop running on loop_.
        stop_ev_ = event_new(
            base_, stop_pipe_[0], EV_READ,
            [](evutil_socket_t, short, void* b) {
                event_base_loopbreak(static_cast<event_base*>(b));
            },
            base_);
        event_add(stop_ev_, nullptr);
        port_ = server_->https_port();
        http_port_ = server_->http_port();
        // The loop runs on its own thread so that the test thread can make blocking requests
        // against it.
        loop_ = std::thread([this] { event_base_dispatch(base_); });
    }
    // Does nothing unless the loop thread is running, so TearDown can call it after a test that
    // never started the server. The loop is stopped and joined first. The server is destroyed
    // before the event base it was built on, and the stop event is freed before its base.
    void stop() {
        if (!loop_.joinable())
            return;
        (void)::write(stop_pipe_[1], "x", 1);
        loop_.join();
        server_.reset();
        event_free(stop_ev_);
        event_base_free(base_);
        SSL_CTX_free(ctx_);
        ::close(stop_pipe_[0]);
        ::close(stop_pipe_[1]);
    }

    // Writes the password straight into the auth file in the state folder; tests call it before
    // start().
    void set_password(const std::string& pw) {
        txweb::AuthStore s(tmp_.file("state/web-auth"));
        std::string err;
        ASSERT_TRUE(s.refresh(&err));
        ASSERT_TRUE(s.set_password(pw, &err)) << err;
    }

    // Logged in: the cookie header and the CSRF header.
    std::vector<std::string> login(const std::string& pw = "correct horse") {
        const Resp r = https(port_, "POST", "/api/v1/login", {"Content-Type: application/json"},
                             json{{"password", pw}}.dump());
        EXPECT_EQ(r.status, 200) << r.body;
        // Only the cookie's name=value part is sent back, cut at the first ';' before the
        // attributes. The result is {cookie header, CSRF header}, which tests use as in[0] and
        // in[1].
        const std::string cookie = r.header("Set-Cookie");
        const std::string token = cookie.substr(0, cookie.find(';'));
        return {"Cookie: " + token, "X-CSRF-Token: " + body_json(r).value("csrf", "")};
    }

    // Polls f up to 100 times, 30 ms apart, so about 3 s plus the time f itself takes. Returns
    // true as soon as f holds.
    bool wait_for(const std::function<bool()>& f) {
        for (int i = 0; i < 100; ++i) {
            if (f())
                return true;
            std::this_thread::sleep_for(30ms);
        }
        return false;
    }

    std::function<void(txweb::ServerConfig&)> tweak_;
    txtest::TempDir tmp_;
    std::string socket_;
    std::unique_ptr<FakeDaemon> daemon_;
    SSL_CTX* ctx_ = nullptr;
    event_base* base_ = nullptr;
    std::unique_ptr<txweb::WebServer> server_;
    int stop_pipe_[2] = {-1, -1};
    event* stop_ev_ = nullptr;
    std::thread loop_;
    int port_ = 0;
    int http_port_ = 0;
};

// The exact Content-Security-Policy expected on served pages.
constexpr const char* kCsp =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'self'";

TEST_F(TxwebServer, AssetsWithGzipEtagAndHeaders) {
    start();
    const Resp r = https(port_, "GET", "/");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "<!doctype html><p>console</p>\n");
    EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(r.header("Content-Security-Policy"), kCsp);
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
    EXPECT_NE(r.header("Strict-Transport-Security"), "");
    EXPECT_NE(r.header("Cache-Control"), "");
    const std::string etag = r.header("ETag");
    ASSERT_FALSE(etag.empty());

    // The compressed file has its own ETag, since its bytes differ. "br" is listed first, but only
    // a gzip file exists here.
    const Resp gz = https(port_, "GET", "/index.html", {"Accept-Encoding: br, gzip"});
    EXPECT_EQ(gz.body, "GZIPPED");
    EXPECT_EQ(gz.header("Content-Encoding"), "gzip");
    EXPECT_NE(gz.header("ETag"), etag);
    // No .gz sibling: the plain file.
    const Resp js = https(port_, "GET", "/app.js", {"Accept-Encoding: gzip"});
    EXPECT_EQ(js.body, "console.log(1);\n");
    EXPECT_EQ(js.header("Content-Encoding"), "");
    EXPECT_EQ(js.header("Content-Type"), "text/javascript; charset=utf-8");

    // A matching If-None-Match gives 304 with no body.
    const Resp again = https(port_, "GET", "/", {"If-None-Match: " + etag});
    EXPECT_EQ(again.status, 304);
    EXPECT_EQ(again.body, "");

    struct Row {
        const char* method;
        const char* path;
        int status;
    };
    // These all give 404: paths that leave www, plain or percent-encoded, directories, and the .gz
    // file asked for directly. An unsupported method gets 501; a known method on a path that does
    // not take it gets 405.
    const Row rows[] = {
        {"GET", "/missing.js", 404},
        {"GET", "/img", 404},
        {"GET", "/img/", 404},
        {"GET", "/../state/web-key.pem", 404},
        {"GET", "/%2e%2e/state/web-key.pem", 404},
        {"GET", "/index.html.gz", 404},
        {"POST", "/", 405},
        {"PUT", "/", 501},
        {"GET", "/api/v1/nothing", 404},
        {"POST", "/api/v1/session", 405},
    };
    for (const Row& row : rows) {
        const Resp e = https(port_, row.method, row.path);
        EXPECT_EQ(e.status, row.status) << row.method << " " << row.path;
        // No error body may contain "BEGIN", which would show PEM text from the state folder.
        EXPECT_EQ(e.body.find("BEGIN"), std::string::npos);
    }
}

TEST_F(TxwebServer, PlainPortOnlyRedirects) {
    start();
    struct Row {
        const char* host;
        const char* target;
        int status;
        const char* location;
    };
    // The host's port, if any, is replaced by 8443, an IPv6 literal keeps its brackets, and path
    // and query are kept. A host with a quote, or an empty host, gets 400 and no Location.
    const Row rows[] = {
        {"unit.local", "/a/b?x=1", 301, "https://unit.local:8443/a/b?x=1"},
        {"192.168.1.5:80", "/", 301, "https://192.168.1.5:8443/"},
        {"[fe80::1]:80", "/api/v1/login", 301, "https://[fe80::1]:8443/api/v1/login"},
        {"evil\"host", "/", 400, ""},
        {"", "/", 400, ""},
    };
    for (const Row& row : rows) {
        const Resp r =
            plain(http_port_, std::string("GET ") + row.target + " HTTP/1.1\r\nHost: " + row.host +
                                  "\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(r.status, row.status) << row.host;
        EXPECT_EQ(r.header("Location"), row.location) << row.host;
    }
    // POST with a body is not taken on the plain port either.
    const Resp p = plain(http_port_, "POST /api/v1/login HTTP/1.1\r\nHost: u\r\nContent-Length: "
                                     "5\r\nConnection: close\r\n\r\nhello");
    EXPECT_NE(p.status, 200);
}

TEST_F(TxwebServer, FirstPasswordWithTheUnitsCode) {
    start();
    // With no password yet, the session state is "setup".
    EXPECT_EQ(body_json(https(port_, "GET", "/api/v1/session")).value("state", ""), "setup");
    const std::vector<std::string> ct = {"Content-Type: application/json"};
    const std::string good = json{{"code", "123456"}, {"password", "correct horse"}}.dump();

    // Not JSON by its type (a cross-site form), bad fields: refused before the unit is asked.
    EXPECT_EQ(https(port_, "POST", "/api/v1/setup", {"Content-Type: text/plain"}, good).status,
              415);
    EXPECT_EQ(https(port_, "POST", "/api/v1/setup", ct,
                    json{{"code", "12345"}, {"password", "correct horse"}}.dump())
                  .status,
              400);
    EXPECT_EQ(https(port_, "POST", "/api/v1/setup", ct,
                    json{{"code", "123456"}, {"password", "short"}}.dump())
                  .status,
              400);
    EXPECT_EQ(https(port_, "POST", "/api/v1/setup", ct, "{\"code\":").status, 400);
    // None of the four refusals reached the unit, so the code was never tried.
    EXPECT_FALSE(daemon_->saw("web-code-use 123456"));

    const Resp wrong = https(port_, "POST", "/api/v1/setup", ct,
                             json{{"code", "654321"}, {"password", "correct horse"}}.dump());
    // A wrong code gives 403 wrong_code, and the failure is reported to the unit as a web-note
    // with the client's address.
    EXPECT_EQ(wrong.status, 403);
    EXPECT_EQ(body_json(wrong).value("code", ""), "wrong_code");
    EXPECT_TRUE(wait_for([&] { return daemon_->saw("web-note code_failed 127.0.0.1"); }));
    // At once again: held back, the right code too.
    const Resp held = https(port_, "POST", "/api/v1/setup", ct, good);
    EXPECT_EQ(held.status, 429);
    // After one failure the hold is 1 s: Retry-After and retry_after_s both say 1.
    EXPECT_EQ(held.header("Retry-After"), "1");
    EXPECT_EQ(body_json(held).value("retry_after_s", 0), 1);
    EXPECT_EQ(body_json(held).value("code", ""), "rate_limited");

    // Just past the hold, the right code sets the password.
    std::this_thread::sleep_for(1100ms);
    const Resp ok = https(port_, "POST", "/api/v1/setup", ct, good);
    ASSERT_EQ(ok.status, 200) << ok.body;
    const std::string cookie = ok.header("Set-Cookie");
    EXPECT_NE(cookie.find("txweb_session="), std::string::npos);
    for (const char* attr : {"HttpOnly", "Secure", "SameSite=Strict", "Path=/"})
        EXPECT_NE(cookie.find(attr), std::string::npos) << attr;
    const std::string csrf = body_json(ok).value("csrf", "");
    // The CSRF token is 64 characters, and the session endpoint gives the same token back for this
    // cookie.
    EXPECT_EQ(csrf.size(), 64u);
    EXPECT_TRUE(wait_for([&] { return daemon_->saw("web-note password_set 127.0.0.1"); }));
    const std::string c = "Cookie: " + cookie.substr(0, cookie.find(';'));
    const json s = body_json(https(port_, "GET", "/api/v1/session", {c}));
    EXPECT_EQ(s.value("state", ""), "in");
    EXPECT_EQ(s.value("csrf", ""), csrf);
    // Once a password exists, a request without a cookie sees the state "login".
    EXPECT_EQ(body_json(https(port_, "GET", "/api/v1/session")).value("state", ""), "login");

    // Set already: a second setup is refused, even with a valid code.
    const Resp twice = https(port_, "POST", "/api/v1/setup", ct, good);
    EXPECT_EQ(twice.status, 409);
    EXPECT_EQ(body_json(twice).value("code", ""), "already_set");
}

TEST_F(TxwebServer, SetupWhenTheUnitIsAwayIsNotAWrongCode) {
    start(false);
    const Resp r = https(port_, "POST", "/api/v1/setup", {"Content-Type: application/json"},
                         json{{"code", "123456"}, {"password", "correct horse"}}.dump());
    // With nothing at the socket the answer is 503 unreachable, not 403.
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(body_json(r).value("code", ""), "unreachable");
    // Not counted as a failure: a retry is not held back.
    EXPECT_EQ(https(port_, "POST", "/api/v1/setup", {"Content-Type: application/json"},
                    json{{"code", "123456"}, {"password", "correct horse"}}.dump())
                  .status,
              503);
}

TEST_F(TxwebServer, LoginFailuresAreJournaledAndSlowed) {
    set_password("correct horse");
    start();
    const std::vector<std::string> ct = {"Content-Type: application/json"};
    const Resp bad = https(port_, "POST", "/api/v1/login", ct, R"({"password":"wrong one"})");
    EXPECT_EQ(bad.status, 403);
    EXPECT_EQ(body_json(bad).value("code", ""), "wrong_password");
    EXPECT_EQ(bad.header("Set-Cookie"), "");
    // Each wrong password is journaled with the client's address. The hold that follows refuses
    // even the right password.
    EXPECT_TRUE(wait_for([&] { return daemon_->saw("web-note login_failed 127.0.0.1"); }));
    const Resp held = https(port_, "POST", "/api/v1/login", ct, R"({"password":"correct horse"})");
    EXPECT_EQ(held.status, 429);
    std::this_thread::sleep_for(1100ms);
    // A second failure lengthens the hold: Retry-After now says 2, so the test waits 2.1 s before
    // login().
    const Resp bad2 = https(port_, "POST", "/api/v1/login", ct, R"({"password":"again wrong"})");
    EXPECT_EQ(bad2.status, 403);
    EXPECT_EQ(https(port_, "POST", "/api/v1/login", ct, R"({"password":"correct horse"})").status,
              429);
    EXPECT_EQ(https(port_, "POST", "/api/v1/login", ct, R"({"password":"correct horse"})")
                  .header("Retry-After"),
              "2");
    std::this_thread::sleep_for(2100ms);
    login();
    // A successful login is journaled as well.
    EXPECT_TRUE(wait_for([&] { return daemon_->saw("web-note login 127.0.0.1"); }));
}

TEST_F(TxwebServer, SessionAndCsrfGuardEveryChange) {
    set_password("correct horse");
    start();
    const std::vector<std::string> in = login();
    const std::string press = R"({"button":"down"})";
    const std::vector<std::string> ct = {"Content-Type: application/json"};

    struct Row {
        std::vector<std::string> headers;
        int status;
        const char* code;
    };
    // The session is checked before CSRF. No cookie, or an unknown one, gives 401 no_session even
    // with a token; a valid cookie with a missing or wrong token gives 403 csrf.
    const Row rows[] = {
        {{}, 401, "no_session"},
        {{"Cookie: txweb_session=" + std::string(64, 'a')}, 401, "no_session"},
        {{in[0]}, 403, "csrf"},
        {{in[0], "X-CSRF-Token: " + std::string(64, 'b')}, 403, "csrf"},
        {{in[1]}, 401, "no_session"},
    };
    for (const Row& row : rows) {
        const Resp r = https(port_, "POST", "/api/v1/press", row.headers, press);
        EXPECT_EQ(r.status, row.status);
        EXPECT_EQ(body_json(r).value("code", ""), row.code);
    }
    // None of the refused presses reached the unit.
    EXPECT_FALSE(daemon_->saw("press down"));
    const Resp ok = https(port_, "POST", "/api/v1/press", in, press);
    EXPECT_EQ(ok.status, 200) << ok.body;
    EXPECT_TRUE(daemon_->saw("press down"));
    EXPECT_EQ(body_json(ok)["rows"][0], "Main menu       ");
    // The unit's "v" field is not passed on to the page.
    EXPECT_FALSE(body_json(ok).contains("v"));

    // Reading needs the session, not the CSRF token.
    EXPECT_EQ(https(port_, "GET", "/api/v1/lcd").status, 401);
    EXPECT_EQ(https(port_, "GET", "/api/v1/lcd", {in[0]}).status, 200);
    // Every listed read path is closed without a session.
    for (const char* p : {"/api/v1/settings", "/api/v1/alarms", "/api/v1/events", "/api/v1/history",
                          "/api/v1/live", "/api/v1/web-settings"})
        EXPECT_EQ(https(port_, "GET", p).status, 401) << p;

    EXPECT_EQ(https(port_, "POST", "/api/v1/logout", in).status, 200);
    // After logout the same cookie is refused.
    EXPECT_EQ(https(port_, "GET", "/api/v1/lcd", {in[0]}).status, 401);
}

TEST_F(TxwebServer, UnitAnswersAndErrorsMapped) {
    set_password("correct horse");
    start();
    const std::vector<std::string> in = login();
    auto post = [&](const char* path, const std::string& body) {
        return https(port_, "POST", path, in, body);
    };
    // The unit's error codes map to HTTP statuses: bad_value to 400 and busy to 409, with the
    // unit's code and error text passed through.
    const Resp bad = post("/api/v1/settings", R"({"name":"bitrate","value":"7"})");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(body_json(bad).value("code", ""), "bad_value");
    EXPECT_EQ(body_json(bad).value("error", ""), "bitrate: one of 3, 5, 10");
    const Resp busy = post("/api/v1/settings", R"({"name":"tally","value":"remote"})");
    EXPECT_EQ(busy.status, 409);
    EXPECT_EQ(body_json(busy).value("code", ""), "busy");
    EXPECT_EQ(post("/api/v1/settings", R"({"name":"bitrate","value":"10"})").status, 200);
    // The value must be a JSON string; a number gives 400.
    EXPECT_EQ(post("/api/v1/settings", R"({"name":"bitrate","value":10})").status, 400);
    // An unknown button or a hold_ms of 20000 gives 400. A hold of 500 reaches the unit as "press
    // up hold 500".
    EXPECT_EQ(post("/api/v1/press", R"({"button":"sideways"})").status, 400);
    EXPECT_EQ(post("/api/v1/press", R"({"button":"up","hold_ms":20000})").status, 400);
    EXPECT_EQ(post("/api/v1/press", R"({"button":"up","hold_ms":500})").status, 200);
    EXPECT_TRUE(daemon_->saw("press up hold 500"));
    EXPECT_EQ(post("/api/v1/action", R"({"action":"format-disk"})").status, 400);

    // GET settings pairs the current values with help's descriptions: a list becomes "one of 3, 5,
    // 10", and a string passes as is.
    const json s = body_json(https(port_, "GET", "/api/v1/settings", {in[0]}));
    EXPECT_EQ(s["settings"]["bitrate"], "10");
    EXPECT_EQ(s["values"]["bitrate"], "one of 3, 5, 10");
    EXPECT_EQ(s["values"]["ssid"], "1 to 16 characters");

    // A non-numeric since gives 400; a number is passed to the unit as the events arg.
    EXPECT_EQ(https(port_, "GET", "/api/v1/events?since=x", {in[0]}).status, 400);
    EXPECT_EQ(https(port_, "GET", "/api/v1/events?since=42", {in[0]}).status, 200);
    EXPECT_TRUE(daemon_->saw("events 42"));

    // A body over 4 KiB.
    EXPECT_EQ(post("/api/v1/settings", "{\"name\":\"" + std::string(5000, 'x') + "\"}").status,
              413);
}

TEST_F(TxwebServer, UnitAwaySilentOrBack) {
    set_password("correct horse");
    start(false);
    const std::vector<std::string> in = {}; // no daemon: login needs none
    // A request without a session gives 401 before the unit is needed.
    const Resp away = https(port_, "GET", "/api/v1/status", {});
    EXPECT_EQ(away.status, 401);
    // Login succeeds with no daemon listening.
    const std::vector<std::string> s = login();
    Resp r = https(port_, "GET", "/api/v1/lcd", {s[0]});
    // With a session but no unit, the answer is 503 unreachable.
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(body_json(r).value("code", ""), "unreachable");

    // The unit comes (back): the next request reaches it.
    daemon_ = std::make_unique<FakeDaemon>(
        socket_, [](const std::string& verb, const std::vector<std::string>& a) {
            // This unit answers everything except lcd, which gets no reply at all.
            return verb == "lcd" ? std::string() : normal_unit(verb, a);
        });
    // The first request after the daemon appears is served, without restarting txweb.
    EXPECT_EQ(https(port_, "GET", "/api/v1/alarms", {s[0]}).status, 200);
    // A request it never answers: 502 after the wait, and the next is served.
    const auto t0 = std::chrono::steady_clock::now();
    r = https(port_, "GET", "/api/v1/lcd", {s[0]});
    // After daemon_timeout_ms, 700 ms here, the hung request gives 502 no_answer, well under the 5
    // s bound.
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(body_json(r).value("code", ""), "no_answer");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    EXPECT_EQ(https(port_, "GET", "/api/v1/alarms", {s[0]}).status, 200);

    // A restart of the unit: a new socket at the same path.
    daemon_.reset();
    // The reset closes every connection and removes the socket file; the new daemon then binds the
    // same path.
    daemon_ = std::make_unique<FakeDaemon>(socket_, normal_unit);
    // The server finds the new socket within the wait, and its watch is set up again.
    EXPECT_TRUE(
        wait_for([&] { return https(port_, "GET", "/api/v1/alarms", {s[0]}).status == 200; }));
    EXPECT_TRUE(wait_for([&] { return daemon_->watchers() == 1; })) << "the watch came back";
}

TEST_F(TxwebServer, HugeHeadersRefusedWithoutGrowth) {
    start();
    // Resident set size of the whole test process, server included, in kB from /proc/self/status;
    // 0 if the line is missing.
    auto rss_kb = [] {
        const std::string s = txtest::read_file("/proc/self/status");
        const std::size_t at = s.find("VmRSS:");
        return at == std::string::npos ? 0L : std::atol(s.c_str() + at + 6);
    };
    const long before = rss_kb();
    {
        TlsConn c(port_);
        ASSERT_TRUE(c.ok());
        // The header line is never ended, so the server can never finish reading the head.
        std::string req = "GET / HTTP/1.1\r\nHost: x\r\nX-Big: ";
        (void)c.write(req);
        const std::string chunk(64 * 1024, 'a');
        int sent = 0;
        // Up to 160 chunks of 64 KiB, 10 MiB in all. A failed write, or the 10 s send timeout once
        // the server stops reading, ends the loop.
        for (int i = 0; i < 160 && c.write(chunk); ++i)
            ++sent;
        const Resp r = parse_response(c.read_all());
        // The server may answer 400 or 431, or just close, which parses as status 0.
        EXPECT_TRUE(r.status == 400 || r.status == 431 || r.status == 0) << r.status;
        EXPECT_LT(sent, 160) << "the server read all 10 MB";
    }
    // Growth under 4 MiB shows that the server did not buffer what it was sent.
    EXPECT_LT(rss_kb() - before, 4096) << "kB grown";
    // A request line of 10 KB, many small headers: refused as well.
    EXPECT_NE(https(port_, "GET", "/" + std::string(10000, 'a')).status, 200);
    std::vector<std::string> many;
    // 400 headers of about 37 bytes each, about 15 KB in all.
    for (int i = 0; i < 400; ++i)
        many.push_back("X-H" + std::to_string(i) + ": " + std::string(30, 'v'));
    EXPECT_NE(https(port_, "GET", "/", many).status, 200);
    // And the server goes on.
    EXPECT_EQ(https(port_, "GET", "/").status, 200);
}

TEST_F(TxwebServer, UploadsInOrderThenUpdate) {
    set_password("correct horse");
    start();
    const std::vector<std::string> in = login();
    auto up = [&](const std::string& path, const std::string& body) {
        std::vector<std::string> h = in;
        h.push_back("Content-Type: application/octet-stream");
        return https(port_, "POST", path, h, body);
    };
    // Asking for an update before any upload gives 400.
    EXPECT_EQ(https(port_, "POST", "/api/v1/update", in, R"({"kernel":true})").status, 400)
        << "nothing uploaded yet";
    // Uploads must append: each offset must equal the current size. 1000 bytes at 0 give size
    // 1000, offset 500 gives 409 bad_offset, and 24 bytes at 1000 give 1024.
    Resp r = up("/api/v1/upload/kernel?offset=0", std::string(1000, 'k'));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(body_json(r).value("size", 0), 1000);
    r = up("/api/v1/upload/kernel?offset=500", std::string(10, 'k'));
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(body_json(r).value("code", ""), "bad_offset");
    r = up("/api/v1/upload/kernel?offset=1000", std::string(24, 'k'));
    EXPECT_EQ(body_json(r).value("size", 0), 1024);
    // The upload lands in the temp folder as txweb-kernel.
    EXPECT_EQ(txtest::read_file(tmp_.file("tmp/txweb-kernel")).size(), 1024u);
    EXPECT_EQ(up("/api/v1/upload/kernel", "x").status, 400) << "no offset";
    EXPECT_EQ(up("/api/v1/upload/other?offset=0", "x").status, 404);
    // Over the chunk size: refused (by the server's body bound or the route).
    EXPECT_EQ(up("/api/v1/upload/archive?offset=0", std::string(txweb::kBodyMax + 1, 'a')).status,
              413);
    EXPECT_EQ(
        up("/api/v1/upload/archive?offset=0", std::string(txweb::kUploadChunkMax + 1, 'a')).status,
        413);

    // With archive false, the unit sees "-" as the second arg; the unit's result comes back in the
    // body.
    r = https(port_, "POST", "/api/v1/update", in, R"({"kernel":true,"archive":false})");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(body_json(r).value("result", ""), "kernel");
    EXPECT_TRUE(daemon_->saw("update /tmp/txweb-kernel -"));
}

TEST_F(TxwebServer, LiveStreamFansOutStatusAndEvents) {
    set_password("correct horse");
    start();
    const std::vector<std::string> in = login();
    // Waiting for the server's watch means the daemon has already sent its first status line; the
    // sleep gives the server time to take it in.
    ASSERT_TRUE(wait_for([&] { return daemon_->watchers() == 1; }));
    std::this_thread::sleep_for(100ms); // the first status line is in
    TlsConn a(port_), b(port_);
    ASSERT_TRUE(a.ok() && b.ok());
    ASSERT_TRUE(a.write(request_text("GET", "/api/v1/live", {in[0]}, "")));
    ASSERT_TRUE(b.write(request_text("GET", "/api/v1/live", {in[0]}, "")));
    std::string ha, hb;
    // Both streams get an SSE status event at once, carrying age_ms and the unit's status.
    a.read_until("event: status\ndata: ", &ha);
    b.read_until("event: status\ndata: ", &hb);
    EXPECT_NE(ha.find("text/event-stream"), std::string::npos) << ha;
    EXPECT_NE(ha.find("\"age_ms\":"), std::string::npos);
    EXPECT_NE(hb.find("\"bars\":3"), std::string::npos);

    daemon_->push_watch(
        R"({"v":1,"ok":true,"watch":"event","event":{"seq":7,"code":"peer_lost"}})");
    // The pushed event is sent on as its "event" object alone, written as
    // {"code":"peer_lost","seq":7}, without v, ok or watch.
    a.read_until("event: event\ndata: {\"code\":\"peer_lost\",\"seq\":7}", &ha);
    EXPECT_NE(ha.find("event: event\ndata: {\"code\":\"peer_lost\",\"seq\":7}"), std::string::npos)
        << ha;
    // Without a change, a status still comes every second.
    const std::size_t count = [&] {
        std::size_t n = 0, at = 0;
        while ((at = hb.find("event: status", at)) != std::string::npos) {
            ++n;
            ++at;
        }
        return n;
    }();
    // A fresh string, so only a status read after this point counts; it must arrive within the 10
    // s receive timeout.
    std::string more;
    b.read_until("event: status", &more);
    EXPECT_NE(more.find("event: status"), std::string::npos);
    (void)count;

    // Without a session: no stream.
    EXPECT_EQ(https(port_, "GET", "/api/v1/live").status, 401);
}

TEST_F(TxwebServer, MetricsAndStatusForMonitoring) {
    set_password("correct horse");
    start();
    // Neither /metrics nor /api/v1/status is open by default, and an unknown bearer token is
    // refused.
    EXPECT_EQ(https(port_, "GET", "/metrics").status, 401);
    EXPECT_EQ(https(port_, "GET", "/api/v1/status").status, 401);
    EXPECT_EQ(https(port_, "GET", "/metrics", {"Authorization: Bearer nope"}).status, 401);

    // A token as `txctl metrics-token` makes it.
    txweb::AuthStore s(tmp_.file("state/web-auth"));
    std::string err, token;
    ASSERT_TRUE(s.refresh(&err));
    // A token added to the auth file while the server runs is honoured at once.
    ASSERT_TRUE(s.add_token(&token, &err));
    const Resp m = https(port_, "GET", "/metrics", {"Authorization: Bearer " + token});
    EXPECT_EQ(m.status, 200) << m.body;
    // The content type is the Prometheus text format, version 0.0.4.
    EXPECT_EQ(m.header("Content-Type").compare(0, 25, "text/plain; version=0.0.4"), 0);
    const Resp st = https(port_, "GET", "/api/v1/status", {"Authorization: Bearer " + token});
    EXPECT_EQ(st.status, 200);
    // The monitoring status adds age_ms and passes on the unit's uptime_s.
    EXPECT_TRUE(body_json(st).contains("age_ms"));
    EXPECT_EQ(body_json(st)["uptime_s"], 5);
    // POSTs are not open to a token.
    EXPECT_EQ(https(port_, "POST", "/api/v1/press", {"Authorization: Bearer " + token},
                    R"({"button":"down"})")
                  .status,
              401);

    // Open reading, set from the page.
    const std::vector<std::string> in = login();
    // metrics_open starts false; once it is set true, /metrics needs no token.
    EXPECT_EQ(
        body_json(https(port_, "GET", "/api/v1/web-settings", {in[0]})).value("metrics_open", true),
        false);
    Resp w = https(port_, "POST", "/api/v1/web-settings", in, R"({"metrics_open":true})");
    EXPECT_EQ(body_json(w).value("metrics_open", false), true);
    EXPECT_EQ(https(port_, "GET", "/metrics").status, 200);
    // A token made from the page works at once, and is shown once.
    const Resp t = https(port_, "POST", "/api/v1/metrics-token", in, "");
    const std::string t2 = body_json(t).value("token", "");
    // The token is 64 characters. After metrics_open goes false again, /metrics needs a token once
    // more.
    EXPECT_EQ(t2.size(), 64u);
    w = https(port_, "POST", "/api/v1/web-settings", in, R"({"metrics_open":false})");
    EXPECT_EQ(https(port_, "GET", "/metrics").status, 401);
    EXPECT_EQ(https(port_, "GET", "/metrics", {"Authorization: Bearer " + t2}).status, 200);
}

TEST_F(TxwebServer, PasswordChangeEndsOtherSessions) {
    set_password("correct horse");
    start();
    const std::vector<std::string> one = login();
    const std::vector<std::string> two = login();
    // A wrong current password gives 403; the sleep waits out any hold that the failure started.
    Resp r = https(port_, "POST", "/api/v1/password", one,
                   R"({"current":"wrong","new":"battery staple"})");
    EXPECT_EQ(r.status, 403);
    std::this_thread::sleep_for(1100ms);
    r = https(port_, "POST", "/api/v1/password", one,
              R"({"current":"correct horse","new":"short"})");
    // A new password that is too short gives 400.
    EXPECT_EQ(r.status, 400);
    r = https(port_, "POST", "/api/v1/password", one,
              R"({"current":"correct horse","new":"battery staple"})");
    EXPECT_EQ(r.status, 200) << r.body;
    // The session that changed the password stays valid, the other one ends, and the new password
    // logs in.
    EXPECT_EQ(https(port_, "GET", "/api/v1/lcd", {one[0]}).status, 200);
    EXPECT_EQ(https(port_, "GET", "/api/v1/lcd", {two[0]}).status, 401);
    login("battery staple");
}

TEST_F(TxwebServer, SlowAnswersAndLongStreamsOutliveTheIdleTimeout) {
    set_password("correct horse");
    // The idle timeout of 1 s is shorter than the unit's 1.6 s lcd answer, and the daemon timeout
    // of 4 s is longer than it.
    tweak_ = [](txweb::ServerConfig& c) {
        c.http_timeout_s = 1;
        c.daemon_timeout_ms = 4000;
    };
    daemon_ = std::make_unique<FakeDaemon>(
        socket_, [](const std::string& verb, const std::vector<std::string>& a) {
            // The sleep runs on the daemon's only thread, so for 1.6 s it answers nothing else
            // either.
            if (verb == "lcd")
                std::this_thread::sleep_for(1600ms);
            return normal_unit(verb, a);
        });
    start();
    const std::vector<std::string> in = login();
    // The unit takes longer than the connection's idle timeout: still answered.
    EXPECT_EQ(https(port_, "GET", "/api/v1/lcd", {in[0]}).status, 200);

    // A page's stream lives on past the timeout, a status every second.
    TlsConn live(port_);
    ASSERT_TRUE(live.ok());
    ASSERT_TRUE(live.write(request_text("GET", "/api/v1/live", {in[0]}, "")));
    std::string have;
    const auto t0 = std::chrono::steady_clock::now();
    int statuses = 0;
    // Reads event by event for up to 3.5 s or 5 statuses. A read that brings nothing, from a close
    // or a timeout, ends the loop.
    while (std::chrono::steady_clock::now() - t0 < 3500ms && statuses < 5) {
        const std::size_t from = have.size();
        live.read_until("\n\n", &have);
        if (have.size() == from)
            break;
        // Only text added by this read is searched, so no status is counted twice.
        std::size_t at = from;
        while ((at = have.find("event: status", at)) != std::string::npos) {
            ++statuses;
            ++at;
        }
        // Keeps only what follows the last complete event, so have stays small.
        have.erase(0, have.rfind("\n\n") == std::string::npos ? 0 : have.rfind("\n\n") + 2);
    }
    // With a 1 s idle timeout, three statuses show that the stream outlived it.
    EXPECT_GE(statuses, 3) << "a stream ended by the idle timeout?";
}

TEST_F(TxwebServer, APageThatDoesNotReadIsDropped) {
    set_password("correct horse");
    start();
    const std::vector<std::string> in = login();
    ASSERT_TRUE(wait_for([&] { return daemon_->watchers() == 1; }));
    // The baseline is whatever the server holds now; the stuck stream must bring the count back
    // down to it.
    const int before = server_->open_connections();
    {
        // A stream that is never read: the events pile up in the server until
        // it lets the page go. Large events make it fast.
        TlsConn stuck(port_);
        ASSERT_TRUE(stuck.ok());
        ASSERT_TRUE(stuck.write(request_text("GET", "/api/v1/live", {in[0]}, "")));
        const std::string big = R"({"v":1,"ok":true,"watch":"event","event":{"seq":1,"text":")" +
                                std::string(3000, 'x') + "\"}}";
        // 400 events of about 3 KB each, about 1.2 MB, are pushed to a stream that is never read.
        for (int i = 0; i < 400; ++i)
            daemon_->push_watch(big);
        // The client still holds its end here, so the count can only fall if the server closes the
        // stream itself.
        EXPECT_TRUE(wait_for([&] { return server_->open_connections() <= before; }))
            << server_->open_connections() << " connections";
    }
    // Others are served as before.
    EXPECT_EQ(https(port_, "GET", "/api/v1/lcd", {in[0]}).status, 200);
}

TEST_F(TxwebServer, ConnectionsCappedAndFreedAgain) {
    start();
    std::vector<std::unique_ptr<TlsConn>> idle;
    // kConnectionsMax idle TLS connections are opened, each with a finished handshake.
    for (int i = 0; i < txweb::kConnectionsMax; ++i) {
        idle.push_back(std::make_unique<TlsConn>(port_));
        ASSERT_TRUE(idle.back()->ok());
    }
    EXPECT_TRUE(wait_for([&] { return server_->open_connections() == txweb::kConnectionsMax; }));
    // The 33rd waits in the kernel's queue: no handshake now.
    const int fd = connect_tcp(port_);
    ASSERT_GE(fd, 0);
    // The TCP connect succeeds, but the handshake gets no answer; the 300 ms receive timeout makes
    // SSL_connect fail quickly.
    timeval tv{0, 300000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // A context of its own, freed right after the attempt.
    SSL_CTX* cctx = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(cctx);
    SSL_set_fd(ssl, fd);
    EXPECT_NE(SSL_connect(ssl), 1);
    SSL_free(ssl);
    SSL_CTX_free(cctx);
    ::close(fd);
    // Closing all the idle connections frees every place, and a new request is served again.
    idle.clear();
    EXPECT_TRUE(wait_for([&] { return server_->open_connections() == 0; }));
    EXPECT_EQ(https(port_, "GET", "/").status, 200);
}

} // namespace
