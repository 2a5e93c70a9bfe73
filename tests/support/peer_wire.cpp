/*
 * Helpers for tests that talk to the unit's peer link over loopback TCP and watch what follows.
 * tcp_pair and tcp_connect hand back blocking sockets with TCP_NODELAY set. send_in_pieces,
 * recv_exact, wait_closed and quiet_for drive those sockets against host-clock deadlines, which
 * ms_left turns into poll time-outs. peer_frame and peer_hello lay out peer frames. ConsoleWatch
 * gathers captured console text, CodecQueueTap holds the codec message queue for one test,
 * eventually polls a predicate, and reset_peer_link_state zeroes the link's shared globals.
 */
#include "support/peer_wire.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/msg.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "codec/msg_queue.h"
#include "codec/msg_server.h"
#include "link/peer_state.h"
#include "link/tcp_server.h"

namespace txtest {
namespace {

using Clock = std::chrono::steady_clock;

// Clamps to 0 once the deadline has passed, because a negative poll time-out would wait forever.
int ms_left(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

void no_delay(int fd) {
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

} // namespace

bool tcp_pair(platform::Fd& a, platform::Fd& b) {
    platform::Fd l(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // Port 0 lets the kernel pick a free loopback port, which getsockname then reads back for the
    // connect.
    if (!l.valid() || ::bind(l.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(l.get(), 1) != 0 ||
        ::getsockname(l.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return false;
    a = tcp_connect(kLoopback, ntohs(addr.sin_port));
    if (!a.valid())
        return false;
    b.reset(::accept4(l.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!b.valid())
        return false;
    no_delay(b.get());
    return true;
}

platform::Fd tcp_connect(const char* ip, std::uint16_t port, int timeout_ms, const char* from) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    ::inet_pton(AF_INET, ip, &addr.sin_addr);
    sockaddr_in self{};
    self.sin_family = AF_INET;
    // A source address that does not parse fails at once, without any connect attempt.
    if (from != nullptr && ::inet_pton(AF_INET, from, &self.sin_addr) != 1)
        return platform::Fd();
    for (int tries = 0; tries < 1000; ++tries) {
        // Non-blocking, so that a server whose backlog is full (the kernel then
        // retries its SYN for minutes) costs no more than the time-out.
        platform::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        bool up = false;
        if (fd.valid() && (from == nullptr || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&self),
                                                     sizeof self) == 0)) {
            if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
                up = true;
            } else if (errno == EINPROGRESS) {
                pollfd pf{fd.get(), POLLOUT, 0};
                int err = -1;
                socklen_t len = sizeof err;
                // The connect has finished when the socket turns writable, and SO_ERROR tells
                // success from refusal.
                up = ::poll(&pf, 1, ms_left(deadline)) == 1 &&
                     ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
            }
        }
        if (up) {
            // The returned socket is blocking again; only the connect attempt needed O_NONBLOCK.
            const int flags = ::fcntl(fd.get(), F_GETFL);
            ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
            no_delay(fd.get());
            return fd;
        }
        // A refused or failed attempt is retried every 10 ms until the deadline passes.
        if (ms_left(deadline) == 0)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10)); // the server is not up yet
    }
    return platform::Fd();
}

bool send_in_pieces(int fd, const std::uint8_t* data, std::size_t len,
                    const std::vector<std::size_t>& cuts, int pause_ms) {
    std::size_t from = 0;
    for (std::size_t cut : cuts) {
        // Cuts must rise and lie strictly inside the data; any others are skipped. With len 10 and
        // cuts {3, 2, 7, 12}, it sends bytes 0-3, pauses, sends 3-7, pauses, then sends 7-10.
        if (cut <= from || cut >= len)
            continue;
        if (!send_all(fd, data + from, cut - from))
            return false;
        from = cut;
        std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    }
    return send_all(fd, data + from, len - from);
}

bool recv_exact(int fd, void* out, std::size_t len, int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    auto* p = static_cast<std::uint8_t*>(out);
    std::size_t have = 0;
    for (int rounds = 0; have < len && rounds < 100000; ++rounds) {
        pollfd pf{fd, POLLIN, 0};
        // Each poll gets only the time left, so the whole read keeps within timeout_ms.
        const int n = ::poll(&pf, 1, ms_left(deadline));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        const ssize_t got = ::recv(fd, p + have, len - have, MSG_DONTWAIT);
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        // A zero means the peer closed before len bytes came, which fails just like a hard error.
        if (got <= 0)
            return false;
        have += static_cast<std::size_t>(got);
    }
    return have == len;
}

bool wait_closed(int fd, int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    std::uint8_t buf[1024];
    for (int rounds = 0; rounds < 100000; ++rounds) {
        pollfd pf{fd, POLLIN, 0};
        const int n = ::poll(&pf, 1, ms_left(deadline));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        // Data still arriving is thrown away. End of stream, a reset or another hard error counts
        // as closed; a time-out counts as not closed.
        const ssize_t got = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (got == 0 || (got < 0 && errno == ECONNRESET))
            return true;
        if (got < 0 && errno != EAGAIN && errno != EINTR)
            return true;
    }
    return false;
}

bool quiet_for(int fd, int ms) {
    pollfd pf{fd, POLLIN, 0};
    return ::poll(&pf, 1, ms) == 0;
}

NetFrameBytes peer_frame(std::uint32_t cmd, std::uint8_t param,
                         const std::vector<std::uint8_t>& data, std::uint32_t origin) {
    NetFrameBytes f{};
    const std::uint32_t header = NET_MSG_HEADER;
    std::memcpy(f.data(), &header, 4);
    std::memcpy(f.data() + 4, &cmd, 4);
    std::memcpy(f.data() + 8, &origin, 4);
    f[12] = param;
    // Layout: header at 0, command at 4, origin at 8, param at 12, and data from 13, cut to
    // NET_MSG_DATA_SIZE. All fields are in host byte order.
    if (!data.empty())
        std::memcpy(f.data() + 13, data.data(), std::min(data.size(), NET_MSG_DATA_SIZE));
    return f;
}

NetFrameBytes peer_hello() {
    NetFrameBytes f = peer_frame(PEER_CMD_CLIENT_HELLO);
    // The hello text overwrites the frame from byte 12, where param would sit.
    std::memcpy(f.data() + 12, PEER_CLIENT_HELLO_TEXT, sizeof PEER_CLIENT_HELLO_TEXT);
    return f;
}

bool ConsoleWatch::wait_for(const std::string& what, int timeout_ms) {
    return eventually([&] { return text().find(what) != std::string::npos; }, timeout_ms);
}

ConsoleWatch::ConsoleWatch() {
    capture_.emplace();
}

// Collects any text still pending before the capture stops. If the test failed, it then prints
// everything, including text that clear() moved aside.
ConsoleWatch::~ConsoleWatch() {
    (void)text();
    capture_.reset();
    if (::testing::Test::HasFailure()) {
        const std::string report = shown_ + all_;
        std::fwrite(report.data(), 1, report.size(), stdout);
        std::fflush(stdout);
    }
}

const std::string& ConsoleWatch::text() {
    if (capture_)
        all_ += capture_->take();
    return all_;
}

std::size_t ConsoleWatch::count(const std::string& what) {
    const std::string& t = text();
    std::size_t n = 0;
    // Searching again from at + 1 counts overlapping matches, so "aa" in "aaa" counts 2.
    for (std::size_t at = t.find(what); at != std::string::npos; at = t.find(what, at + 1))
        ++n;
    return n;
}

void ConsoleWatch::clear() {
    (void)text();
    // Cleared text drops out of count and wait_for but stays in shown_ for the failure report.
    shown_ += all_;
    all_.clear();
}

CodecQueueTap::CodecQueueTap() {
    write_file("root/var/msgqueue", "");
    ok_ = iServerMsgQidInit() == 0;
}

CodecQueueTap::~CodecQueueTap() {
    // Removes the queue so it does not outlive the test, and marks the id unset for later users.
    const int qid = iServerMsgId.load();
    if (qid >= 0)
        ::msgctl(qid, IPC_RMID, nullptr);
    iServerMsgId.store(-1);
}

std::vector<std::string> CodecQueueTap::take() {
    std::vector<std::string> out;
    struct {
        long mtype;
        std::uint8_t mtext[2048];
    } m{};
    for (int i = 0; i < 1000; ++i) {
        const ssize_t n =
            ::msgrcv(iServerMsgId.load(), &m, sizeof m.mtext, MSG_TYPE_TO_CODEC, IPC_NOWAIT);
        if (n < 0)
            break;
        std::uint32_t code = 0;
        std::memcpy(&code, m.mtext, 4);
        std::string s = std::to_string(code);
        // Codes 11 and 13 come out as "code:format", for example "11:5" for format byte 5. All
        // other codes come out as the bare number.
        if (code == 11 || code == 13) // the start commands carry the format code
            s += ":" + std::to_string(m.mtext[4]);
        out.push_back(s);
    }
    return out;
}

bool eventually(const std::function<bool()>& pred, int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (int rounds = 0; rounds < 1000000; ++rounds) {
        // The predicate runs at least once, even with a zero time-out, and after that every 5 ms.
        if (pred())
            return true;
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

void reset_peer_link_state() {
    // Returns the link globals to no peer, no disconnects, no heartbeat address and no
    // resolutions. This keeps one in-process test from seeing the link state left by the one
    // before.
    ClientSocket_connected.store(kPeerNone);
    disconnect_counter.store(0);
    gHeartbeatPeerAddr.store(0);
    vNetServerForgetDecode();
    gVideoEncResolution.store(0);
    gVideoDecResolution.store(0);
}

} // namespace txtest
