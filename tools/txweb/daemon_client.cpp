/*
 * Asynchronous libevent client of the control socket for txweb. Requests go to the less loaded of
 * two request connections, or to a separate update lane. Each connection has one line outstanding
 * at a time, with its own timer and a queue behind it. A fourth connection sends watch once and
 * passes every line it receives to a callback, reconnecting a second after it drops. Replies and
 * failures (503 when the queue is full or the socket is unreachable, 502 on a drop, a timeout or
 * an overlong line) reach callers only through the deferred event, never from inside request
 * itself.
 */
#include "daemon_client.h"

#include "common/control_line.h"

#include <cerrno>
#include <cstring>
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace txweb {
namespace {

constexpr int kWatchRetryMs = 1000;

// 2500 ms becomes 2 s and 500000 µs.
timeval ms_tv(int ms) {
    timeval tv{};
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    return tv;
}

} // namespace

DaemonClient::DaemonClient(event_base* base, std::string socket_path)
    : base_(base), path_(std::move(socket_path)) {
    // Each Conn gets a pointer back to the client and its own timer whose argument is the Conn, so
    // the static callbacks can find both.
    for (Conn* c : {&req_[0], &req_[1], &update_, &watch_}) {
        c->owner = this;
        c->timer = evtimer_new(base_, on_timeout, c);
    }
    watch_.watch = true;
    // An event with no fd and no event flags, which runs only when defer activates it.
    deferred_ev_ = event_new(base_, -1, 0, on_deferred, this);
    watch_retry_ = evtimer_new(base_, on_watch_retry, this);
}

DaemonClient::~DaemonClient() {
    for (Conn* c : {&req_[0], &req_[1], &update_, &watch_}) {
        if (c->bev != nullptr)
            bufferevent_free(c->bev);
        event_free(c->timer);
    }
    event_free(deferred_ev_);
    event_free(watch_retry_);
}

// Counts requests still waiting; the ones in progress and the watch connection are not included.
std::size_t DaemonClient::queued() const {
    return req_[0].queue.size() + req_[1].queue.size() + update_.queue.size();
}

void DaemonClient::defer(ReplyFn cb, DaemonReply r) {
    deferred_.emplace_back(std::move(cb), std::move(r));
    // Several activations before the loop runs still give one run, and the deque holds every reply
    // for that run.
    event_active(deferred_ev_, 0, 0);
}

void DaemonClient::on_deferred(int, short, void* arg) {
    auto* self = static_cast<DaemonClient*>(arg);
    // Callbacks may defer more; those run in the next round.
    std::deque<std::pair<ReplyFn, DaemonReply>> now;
    // The swap gives callbacks a fresh deque, so anything they defer re-activates the event
    // instead of growing this batch.
    now.swap(self->deferred_);
    for (auto& [cb, r] : now)
        cb(r);
}

void DaemonClient::request(const std::string& verb, const std::vector<std::string>& args,
                           int timeout_ms, ReplyFn cb, Lane lane) {
    if (queued() >= kQueuedMax) {
        defer(std::move(cb), DaemonReply{503, ""});
        return;
    }
    Conn* c = &update_;
    if (lane == Lane::request) {
        // Load is the queued requests plus the one in progress, and ties go to req_[0]. If req_[0]
        // is busy with one request queued (load 2) and req_[1] is idle (load 0), the new request
        // goes to req_[1].
        const std::size_t load0 = req_[0].queue.size() + (req_[0].busy ? 1 : 0);
        const std::size_t load1 = req_[1].queue.size() + (req_[1].busy ? 1 : 0);
        c = load1 < load0 ? &req_[1] : &req_[0];
    }
    c->queue.push_back(Pending{txapi::request_line(verb, args) + "\n", timeout_ms, std::move(cb)});
    kick(*c);
}

bool DaemonClient::open(Conn& c) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // A path too long for sun_path fails the open, and the caller turns that into 503.
    if (path_.size() >= sizeof a.sun_path)
        return false;
    std::memcpy(a.sun_path, path_.c_str(), path_.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    // A Unix socket's connect is done or refused at once.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return false;
    }
    // From here the bufferevent owns the fd and closes it when freed.
    c.bev = bufferevent_socket_new(base_, fd, BEV_OPT_CLOSE_ON_FREE);
    if (c.bev == nullptr) {
        ::close(fd);
        return false;
    }
    bufferevent_setcb(c.bev, on_read, nullptr, on_event, &c);
    bufferevent_enable(c.bev, EV_READ | EV_WRITE);
    return true;
}

void DaemonClient::close(Conn& c) {
    if (c.bev != nullptr) {
        bufferevent_free(c.bev);
        c.bev = nullptr;
    }
    evtimer_del(c.timer);
    // watch_state_ is told false only on a transition from up to down.
    if (c.watch && watch_up_) {
        watch_up_ = false;
        if (watch_state_)
            watch_state_(false);
    }
}

void DaemonClient::fail_current(Conn& c, int status) {
    if (!c.busy)
        return;
    c.busy = false;
    evtimer_del(c.timer);
    // current is moved out and reset so the Conn is idle before its callback runs from the
    // deferred event.
    Pending p = std::move(c.current);
    c.current = Pending{};
    defer(std::move(p.cb), DaemonReply{status, ""});
}

void DaemonClient::fail_all(Conn& c, int status) {
    fail_current(c, status);
    while (!c.queue.empty()) {
        defer(std::move(c.queue.front().cb), DaemonReply{status, ""});
        c.queue.pop_front();
    }
}

void DaemonClient::kick(Conn& c) {
    if (c.busy || c.queue.empty())
        return;
    // The connection opens lazily. If it cannot be opened, everything queued on it fails with 503.
    if (c.bev == nullptr && !open(c)) {
        fail_all(c, 503);
        return;
    }
    c.current = std::move(c.queue.front());
    c.queue.pop_front();
    c.busy = true;
    bufferevent_write(c.bev, c.current.line.data(), c.current.line.size());
    const timeval tv = ms_tv(c.current.timeout_ms);
    // The request's timeout counts from when the line is written.
    evtimer_add(c.timer, &tv);
}

void DaemonClient::on_read(bufferevent* bev, void* arg) {
    Conn& c = *static_cast<Conn*>(arg);
    DaemonClient* self = c.owner;
    evbuffer* in = bufferevent_get_input(bev);
    for (;;) {
        std::size_t n = 0;
        char* line = evbuffer_readln(in, &n, EVBUFFER_EOL_LF);
        if (line == nullptr)
            break;
        std::string text(line, n);
        std::free(line);
        // On the watch connection, the first line marks the watch as up; every line goes to
        // watch_line_, and none is matched to a request.
        if (c.watch) {
            if (!self->watch_up_) {
                self->watch_up_ = true;
                if (self->watch_state_)
                    self->watch_state_(true);
            }
            if (self->watch_line_)
                self->watch_line_(text);
            continue;
        }
        // A line that arrives when nothing was asked is dropped.
        if (!c.busy)
            continue; // nothing asked: not ours
        c.busy = false;
        evtimer_del(c.timer);
        Pending p = std::move(c.current);
        c.current = Pending{};
        self->defer(std::move(p.cb), DaemonReply{0, std::move(text)});
        self->kick(c);
        if (c.bev == nullptr)
            return;
    }
    // What remains after the complete lines is a line with no newline yet. Once it exceeds
    // kAnswerLineMax the connection is closed: the watch retries in a second, while a request
    // connection fails its current request with 502 and reopens for the ones queued.
    if (evbuffer_get_length(in) > kAnswerLineMax) {
        self->close(c);
        if (c.watch) {
            const timeval tv = ms_tv(kWatchRetryMs);
            evtimer_add(self->watch_retry_, &tv);
        } else {
            self->fail_current(c, 502);
            self->kick(c);
        }
    }
}

void DaemonClient::on_event(bufferevent*, short what, void* arg) {
    Conn& c = *static_cast<Conn*>(arg);
    DaemonClient* self = c.owner;
    // Only EOF and error events close the connection; other event flags are ignored.
    if ((what & (BEV_EVENT_EOF | BEV_EVENT_ERROR)) == 0)
        return;
    self->close(c);
    if (c.watch) {
        const timeval tv = ms_tv(kWatchRetryMs);
        evtimer_add(self->watch_retry_, &tv);
        return;
    }
    // The daemon went (a restart, a power cycle): the request in progress
    // had no answer; the queued ones try a new connection.
    self->fail_current(c, 502);
    self->kick(c);
}

void DaemonClient::on_timeout(int, short, void* arg) {
    Conn& c = *static_cast<Conn*>(arg);
    DaemonClient* self = c.owner;
    // A late answer would be taken for the next request's: start afresh.
    self->close(c);
    self->fail_current(c, 502);
    self->kick(c);
}

void DaemonClient::start_watch(std::function<void(const std::string&)> on_line,
                               std::function<void(bool)> on_state) {
    watch_line_ = std::move(on_line);
    watch_state_ = std::move(on_state);
    // watch_wanted_ keeps the retry timer reconnecting after every drop.
    watch_wanted_ = true;
    watch_connect();
}

void DaemonClient::watch_connect() {
    // Does nothing when already connected, so a retry timer that fires after a reconnect has no
    // effect.
    if (!watch_wanted_ || watch_.bev != nullptr)
        return;
    if (!open(watch_)) {
        const timeval tv = ms_tv(kWatchRetryMs);
        evtimer_add(watch_retry_, &tv);
        return;
    }
    // watch is sent once per connection and has no timer, so a quiet stream is never timed out.
    const std::string line = txapi::request_line("watch", {}) + "\n";
    bufferevent_write(watch_.bev, line.data(), line.size());
}

void DaemonClient::on_watch_retry(int, short, void* arg) {
    static_cast<DaemonClient*>(arg)->watch_connect();
}

} // namespace txweb
