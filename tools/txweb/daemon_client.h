// txweb's client of the daemon's control socket (docs/control-api.md),
// inside the libevent loop: a few connections (the daemon takes 8 clients)
// that are opened when needed and again after the daemon restarted.
//   - two for requests (one in progress on each, further ones queued),
//   - one for the long `update`,
//   - one for `watch`, opened at start and again a second after it closed.
// Every request is answered exactly once, from the loop: with the daemon's
// line, or status 502 (no answer in time, or the connection ended while
// waiting) or 503 (the socket cannot be reached, or too much is queued).
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

struct event_base;
struct bufferevent;
struct event;

namespace txweb {

struct DaemonReply {
    int status = 0; // 0: line holds the answer; 502 or 503 otherwise
    std::string line;
};
using ReplyFn = std::function<void(const DaemonReply&)>;

enum class Lane { request, update };

constexpr std::size_t kQueuedMax = 32;          // requests waiting on all connections
constexpr std::size_t kAnswerLineMax = 1 << 18; // longer lines end the connection

class DaemonClient {
public:
    DaemonClient(event_base* base, std::string socket_path);
    ~DaemonClient();
    DaemonClient(const DaemonClient&) = delete;
    DaemonClient& operator=(const DaemonClient&) = delete;

    void request(const std::string& verb, const std::vector<std::string>& args, int timeout_ms,
                 ReplyFn cb, Lane lane = Lane::request);

    // Each line of the watch stream goes to on_line; on_state(true) once a
    // watch is answered, on_state(false) when it ended.
    void start_watch(std::function<void(const std::string&)> on_line,
                     std::function<void(bool)> on_state);
    bool watch_up() const { return watch_up_; }

private:
    struct Pending {
        std::string line;
        int timeout_ms = 0;
        ReplyFn cb;
    };
    struct Conn {
        DaemonClient* owner = nullptr;
        bufferevent* bev = nullptr;
        event* timer = nullptr;
        bool busy = false;
        bool watch = false;
        Pending current;
        std::deque<Pending> queue;
    };

    bool open(Conn& c);
    void close(Conn& c);
    void kick(Conn& c);
    void fail_current(Conn& c, int status);
    void fail_all(Conn& c, int status);
    void defer(ReplyFn cb, DaemonReply r);
    void watch_connect();
    std::size_t queued() const;

    static void on_read(bufferevent* bev, void* arg);
    static void on_event(bufferevent* bev, short what, void* arg);
    static void on_timeout(int fd, short what, void* arg);
    static void on_deferred(int fd, short what, void* arg);
    static void on_watch_retry(int fd, short what, void* arg);

    event_base* base_;
    std::string path_;
    std::array<Conn, 2> req_;
    Conn update_;
    Conn watch_;
    event* deferred_ev_ = nullptr;
    event* watch_retry_ = nullptr;
    std::deque<std::pair<ReplyFn, DaemonReply>> deferred_;
    std::function<void(const std::string&)> watch_line_;
    std::function<void(bool)> watch_state_;
    bool watch_up_ = false;
    bool watch_wanted_ = false;
};

} // namespace txweb
