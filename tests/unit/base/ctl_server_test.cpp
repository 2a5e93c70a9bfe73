// The control-socket server the daemon's API and every socket of the virtual unit share: lines
// however they are cut, answers that wait for a slow reader, and clients that
// must not hold the server (one that never reads, one that sends a line
// longer than any request).
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "base/ctl_server.h"
#include "platform/fd.h"
#include "support/sandbox.h"
#include "support/unix_client.h"

namespace {

using Clock = std::chrono::steady_clock;

// Answers "<length>:<line>" (a zero byte shown as '0'), padded with '.' to
// at least 100 bytes so that a client that does not read fills its socket
// soon.
base::CtlAnswer echo(const char* line, std::size_t len, void*) {
    static std::string out;
    out = std::to_string(len) + ":";
    for (std::size_t i = 0; i < len; ++i)
        out += line[i] == '\0' ? '0' : line[i];
    if (out.size() < 100)
        out.append(100 - out.size(), '.');
    return {out.data(), out.size()};
}

// A server on its own thread, as the board socket runs it.
class Serving {
public:
    Serving(base::CtlServer& s, const std::string& path) : s_(s) {
        EXPECT_EQ(base::ctl_open(s_, path.c_str()), 0) << std::strerror(errno);
        int p[2];
        EXPECT_EQ(::pipe(p), 0);
        wake_rd_.reset(p[0]);
        wake_wr_.reset(p[1]);
        EXPECT_EQ(pthread_create(&thread_, nullptr, run, this), 0);
    }
    // Ends the thread; the server may be looked at afterwards.
    void stop() {
        if (stopped_)
            return;
        stopped_ = true;
        (void)!::write(wake_wr_.get(), "x", 1);
        pthread_join(thread_, nullptr);
    }
    ~Serving() {
        stop();
        base::ctl_close(s_);
    }

private:
    static void* run(void* arg) {
        auto* self = static_cast<Serving*>(arg);
        for (;;) {
            pollfd fds[1 + base::ctl_poll_max(4)] = {};
            fds[0] = {self->wake_rd_.get(), POLLIN, 0};
            int timeout = -1;
            const std::size_t n = base::ctl_fill(self->s_, &fds[1], 4 + 1, &timeout);
            if (::poll(fds, 1 + n, timeout) < 0 && errno != EINTR)
                return nullptr;
            if (fds[0].revents != 0)
                return nullptr;
            base::ctl_serve(self->s_, &fds[1], n, echo, nullptr);
        }
    }

    base::CtlServer& s_;
    platform::Fd wake_rd_, wake_wr_;
    pthread_t thread_{};
    bool stopped_ = false;
};

platform::Fd connect_to(const std::string& path) {
    return txtest::unix_connect(path, 5);
}

// Reads until count line ends have come, the server closes, or 5 s pass.
std::string read_lines(const platform::Fd& fd, std::size_t count) {
    std::string got;
    char buf[4096];
    std::size_t lines = 0;
    for (int i = 0; i < 100000 && lines < count; ++i) {
        const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
        if (n <= 0)
            break;
        for (ssize_t k = 0; k < n; ++k)
            lines += buf[k] == '\n' ? 1 : 0;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

std::string padded(const std::string& text) {
    return text + std::string(text.size() < 100 ? 100 - text.size() : 0, '.') + "\n";
}

} // namespace

TEST(CtlServer, TakesLinesHoweverTheyAreCut) {
    txtest::TempSandbox box;
    base::CtlStorage<4, 64, 4096> st;
    Serving serving(st.server, box.path("t.sock"));
    platform::Fd c = connect_to(box.path("t.sock"));
    ASSERT_TRUE(c.valid());
    // Two requests over three writes, a carriage return before a line end, a
    // zero byte inside a line, an empty line.
    const std::string parts[] = {"pi", "ng\r\nx", std::string("\0y\n\n", 4)};
    for (const std::string& p : parts) {
        ASSERT_EQ(::send(c.get(), p.data(), p.size(), 0), static_cast<ssize_t>(p.size()));
        ::usleep(20 * 1000);
    }
    EXPECT_EQ(read_lines(c, 3), padded("4:ping") + padded("3:x0y") + padded("0:"));
}

// Also when it has closed its sending side, as `printf ... | socat` does.
TEST(CtlServer, ASlowReaderGetsEveryAnswerInOrder) {
    txtest::TempSandbox box;
    // Room for every answer beyond what the socket takes.
    base::CtlStorage<4, 64, 64 * 1024> st;
    Serving serving(st.server, box.path("t.sock"));
    platform::Fd c = connect_to(box.path("t.sock"));
    ASSERT_TRUE(c.valid());
    constexpr int kCount = 500;
    std::string all, want;
    for (int i = 0; i < kCount; ++i) {
        all += "r" + std::to_string(i) + "\n";
        want += padded(std::to_string(1 + std::to_string(i).size()) + ":r" + std::to_string(i));
    }
    ASSERT_EQ(::send(c.get(), all.data(), all.size(), 0), static_cast<ssize_t>(all.size()));
    ASSERT_EQ(::shutdown(c.get(), SHUT_WR), 0);
    ::usleep(300 * 1000); // the server answers while nobody reads
    EXPECT_EQ(read_lines(c, kCount + 1), want);
}

TEST(CtlServer, AClientThatNeverReadsIsDroppedAndHoldsNobody) {
    txtest::TempSandbox box;
    base::CtlStorage<4, 64, 1024> st;
    Serving serving(st.server, box.path("t.sock"));
    platform::Fd hog = connect_to(box.path("t.sock"));
    ASSERT_TRUE(hog.valid());
    // Requests as fast as the server takes them, never an answer read: the
    // hog's answers fill its socket, then its backlog, and it is dropped.
    const std::string req = "state\n";
    bool dropped = false;
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (!dropped && Clock::now() < until) {
        const ssize_t n = ::send(hog.get(), req.data(), req.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd pf{hog.get(), POLLOUT, 0};
            (void)::poll(&pf, 1, 50);
        } else if (n < 0) {
            dropped = errno == EPIPE || errno == ECONNRESET;
            ASSERT_TRUE(dropped) << std::strerror(errno);
        }
    }
    EXPECT_TRUE(dropped) << "the hog still has its connection after 10 s";
    // Meanwhile, and after it, another client is answered at once.
    platform::Fd other = connect_to(box.path("t.sock"));
    ASSERT_TRUE(other.valid());
    const auto asked = Clock::now();
    ASSERT_EQ(::send(other.get(), "ping\n", 5, 0), 5);
    EXPECT_EQ(read_lines(other, 1), padded("4:ping"));
    EXPECT_LT(Clock::now() - asked, std::chrono::milliseconds(500));
    serving.stop();
    EXPECT_EQ(st.server.dropped_backlog, 1u);
}

TEST(CtlServer, ALineLongerThanAnyRequestIsRefusedAndTheClientDropped) {
    txtest::TempSandbox box;
    base::CtlStorage<4, 64, 4096> st;
    Serving serving(st.server, box.path("t.sock"));
    platform::Fd c = connect_to(box.path("t.sock"));
    ASSERT_TRUE(c.valid());
    const std::string line(100, 'x');
    ASSERT_EQ(::send(c.get(), line.data(), line.size(), 0), static_cast<ssize_t>(line.size()));
    EXPECT_EQ(read_lines(c, 2), "{\"ok\":false,\"error\":\"request too long\"}\n");
    char b = 0;
    EXPECT_EQ(::recv(c.get(), &b, 1, 0), 0) << "the client is dropped";
}

TEST(CtlServer, RemovesItsSocketFileButNotOneThatReplacedIt) {
    txtest::TempSandbox box;
    const std::string path = box.path("t.sock");
    struct stat st {};
    base::CtlStorage<2, 64, 1024> first, second;
    ASSERT_EQ(base::ctl_open(first.server, path.c_str()), 0);
    ASSERT_EQ(base::ctl_open(second.server, path.c_str()), 0); // a newer server takes the name
    base::ctl_close(first.server);
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << "the newer server's socket file was removed";
    EXPECT_TRUE(connect_to(path).valid());
    base::ctl_close(second.server);
    EXPECT_NE(::lstat(path.c_str(), &st), 0) << "the socket file is left behind";
}

TEST(CtlServer, HelpListsTheRequests) {
    const char* const verbs[] = {"help", "state", "power cycle"};
    char out[128];
    const std::size_t n = base::ctl_help(out, sizeof out, verbs, 3);
    EXPECT_EQ(std::string(out, n), "{\"ok\":true,\"verbs\":[\"help\",\"state\",\"power cycle\"]}");
}
