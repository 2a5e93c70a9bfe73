// txweb's HTTP side: the HTTPS server of the console and its API (routes of
// docs/web-console.md), the plain HTTP port that only redirects, sessions,
// CSRF, the login rate limit and the live stream, on one libevent loop.
#pragma once

#include "auth_store.h"
#include "daemon_client.h"
#include "history.h"
#include "rate_limit.h"
#include "session.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct event_base;
struct evhttp;
struct evhttp_request;
struct evhttp_connection;
struct evhttp_bound_socket;
struct event;
namespace txweb {
class UploadStore;
}
typedef struct ssl_ctx_st SSL_CTX;

namespace txweb {

constexpr std::size_t kHeadersMax = 8192;
constexpr std::size_t kJsonBodyMax = 4096;
constexpr std::size_t kUploadChunkMax = 256 * 1024;
constexpr std::size_t kBodyMax = kUploadChunkMax + 4096;
constexpr int kConnectionsMax = 32;
constexpr std::size_t kLiveClientsMax = 16;
constexpr std::size_t kLiveBacklogMax = 64 * 1024; // unsent bytes before a page is dropped

struct ServerConfig {
    std::string www_dir;
    std::string state_dir;
    std::string temp_dir;         // uploads, as this process reaches them
    std::string proc_mtd;         // the partition table ("": none)
    std::string kernel_partition; // a stand-in file for the kernel partition ("": none)
    std::string socket_path;
    std::string bind_address = "0.0.0.0";
    int https_port = 443;  // 0: any free port (tests)
    int http_port = 80;    // -1: no redirecting port
    int redirect_port = 0; // the HTTPS port named in redirects (0: https_port)
    int http_timeout_s = 30;
    int daemon_timeout_ms = 5000;
    int update_timeout_ms = 660 * 1000;
};

struct ConnLink;

class WebServer {
public:
    WebServer(event_base* base, ServerConfig cfg);
    ~WebServer();
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;

    // Binds the ports (before a privilege drop); ctx is kept, not owned.
    bool bind(SSL_CTX* ctx, std::string* err);
    // Reads the credentials and starts the daemon's watch and the live tick.
    void begin();

    int https_port() const { return https_port_; }
    int http_port() const { return http_port_; }
    int open_connections() const { return connections_; }

private:
    struct Call;
    struct Live {
        evhttp_request* req = nullptr;
        evhttp_connection* conn = nullptr;
        std::string token;
    };

    static void on_https(evhttp_request* req, void* arg);
    static void on_http(evhttp_request* req, void* arg);
    static void on_live_close(evhttp_connection* conn, void* arg);
    static void on_tick(int fd, short what, void* arg);

    void route(evhttp_request* req);
    void api(const std::shared_ptr<Call>& c, const std::string& path);
    void serve_static(evhttp_request* req, const char* path, bool head);
    void metrics(const std::shared_ptr<Call>& c);
    void status(const std::shared_ptr<Call>& c);

    void setup(const std::shared_ptr<Call>& c);
    void login(const std::shared_ptr<Call>& c);
    void change_password(const std::shared_ptr<Call>& c);
    void password_refused(const std::shared_ptr<Call>& c);
    bool store_password(const std::shared_ptr<Call>& c, const std::string& password);
    void settings_get(const std::shared_ptr<Call>& c);
    void settings_set(const std::shared_ptr<Call>& c);
    void press(const std::shared_ptr<Call>& c);
    void events(const std::shared_ptr<Call>& c, const char* query);
    void upload(const std::shared_ptr<Call>& c, const std::string& kind, const char* query);
    void update(const std::shared_ptr<Call>& c);
    void action(const std::shared_ptr<Call>& c);
    void web_settings(const std::shared_ptr<Call>& c, bool post);
    void live(const std::shared_ptr<Call>& c);
    void forward(const std::shared_ptr<Call>& c, const std::string& verb,
                 const std::vector<std::string>& args);

    bool reader_allowed(const std::shared_ptr<Call>& c);
    void start_session(const std::shared_ptr<Call>& c);
    void note(const char* what, const std::string& client);
    bool refresh_auth();

    void on_watch_line(const std::string& line);
    void broadcast(const std::string& event_name, const std::string& data);
    void send_live(Live& l, const std::string& text);
    std::string status_data() const;
    void end_live_all();

    event_base* base_;
    ServerConfig cfg_;
    SSL_CTX* ctx_ = nullptr;
    evhttp* https_ = nullptr;
    evhttp* http_ = nullptr;
    evhttp_bound_socket* https_sock_ = nullptr;
    int https_port_ = 0;
    int http_port_ = 0;
    std::atomic<int> connections_{0}; // read by tests from another thread
    bool listener_paused_ = false;
    bool stopping_ = false;
    std::shared_ptr<ConnLink> link_; // what each TLS connection's end counts out through
    event* tick_ = nullptr;

    std::unique_ptr<DaemonClient> daemon_;
    std::unique_ptr<UploadStore> uploads_;
    History history_;
    AuthStore auth_;
    SessionTable sessions_;
    RateLimiter limiter_;

    std::vector<std::unique_ptr<Live>> live_;
    std::string last_status_; // the status fields, a JSON object without braces' v/ok/watch
    std::int64_t last_status_ms_ = -1;
    std::string last_alarm_names_;
    std::string last_alarms_;

    friend struct ConnCounter;
};

std::int64_t monotonic_ms();

} // namespace txweb
