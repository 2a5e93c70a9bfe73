// The web console in the virtual unit, seen from the PC: the launcher starts
// the unit's web program (a stand-in here) after the daemon at every power-on,
// restarts it when it ends, and forwards --web-port from the host's loopback
// to the unit's port 443.
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/fd.h"
#include "support/txsim_harness.h"

namespace {

using platform::Fd;
using txtest::read_file;
using txtest::TempDir;
using txtest::Txsim;
using txtest::TxsimOptions;
using txtest::wait_until;
using txtest::write_file;
using txtest::write_script;

constexpr int kEventMs = 10000;
constexpr int kRunMs = 30000;

// The stand-in web program: listens on the unit's port 443, appends its pid
// to DIR/web.up once it does, and echoes each connection, then says "EOF n"
// (bytes it got) when the client has shut its side, and closes. A connection
// that starts with "HALF" is answered the other way round: it shuts its own
// side at once, reads to the end and writes the count to DIR/half.txt.
constexpr char kEchoWeb[] = R"(#!/usr/bin/env python3
import os, socket, sys, threading
d = sys.argv[sys.argv.index('--dir') + 1]
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(('0.0.0.0', 443))
s.listen(64)
with open(os.path.join(d, 'web.up'), 'a') as f:
    f.write('%d\n' % os.getpid())
def serve(c):
    first = c.recv(65536)
    if first.startswith(b'HALF'):
        c.shutdown(socket.SHUT_WR)
        n = len(first)
        while True:
            b = c.recv(65536)
            if not b:
                break
            n += len(b)
        with open(os.path.join(d, 'half.txt'), 'w') as f:
            f.write('%d\n' % n)
        c.close()
        return
    n = 0
    b = first
    while b:
        n += len(b)
        c.sendall(b)
        b = c.recv(65536)
    c.sendall(b'EOF %d\n' % n)
    c.close()
while True:
    c, _ = s.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
)";

constexpr char kSleeperDaemon[] = "echo \"stand-in daemon $$ up\"\n"
                                  "exec sleep 60\n";

std::uint64_t now_ms() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

// A port free on the host's loopback just now.
unsigned free_port() {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sa), &len) != 0)
        return 0;
    return ntohs(sa.sin_port);
}

Fd connect_to(const char* addr, unsigned port, int* err = nullptr) {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, addr, &sa.sin_addr);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        if (err != nullptr)
            *err = errno;
        return Fd();
    }
    return fd;
}

// What one recv gives within timeout_ms: data, "" at the end or on an error
// (closed = true), "" with closed = false when nothing came in time.
std::string recv_wait(int fd, int timeout_ms, bool* closed) {
    *closed = false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) != 1)
        return "";
    char buf[65536];
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) {
        *closed = n == 0 || (errno != EAGAIN && errno != EINTR);
        return "";
    }
    return std::string(buf, static_cast<std::size_t>(n));
}

// Reads to the end of the stream, at most timeout_ms. False when it did not end.
bool recv_to_end(int fd, std::string& got, int timeout_ms) {
    const std::uint64_t deadline = now_ms() + static_cast<std::uint64_t>(timeout_ms);
    while (now_ms() < deadline) {
        bool closed = false;
        got += recv_wait(fd, static_cast<int>(deadline - now_ms()), &closed);
        if (closed)
            return true;
    }
    return false;
}

// Sends text and waits for it to come back (the stand-in echoes).
bool echoes(int fd, const std::string& text, int timeout_ms = 5000) {
    if (::send(fd, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size()))
        return false;
    std::string got;
    const std::uint64_t deadline = now_ms() + static_cast<std::uint64_t>(timeout_ms);
    while (got.size() < text.size() && now_ms() < deadline) {
        bool closed = false;
        got += recv_wait(fd, static_cast<int>(deadline - now_ms()), &closed);
        if (closed)
            return false;
    }
    return got == text;
}

// The pids the stand-in wrote to web.up, one per start.
std::vector<long> web_pids(const std::string& dir) {
    std::vector<long> pids;
    std::istringstream in(read_file(dir + "/web.up"));
    for (long pid = 0; in >> pid;)
        pids.push_back(pid);
    return pids;
}

class WebPortTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::chmod(tmp_.path().c_str(), 0755);
        web_ = tmp_.file("web.py");
        write_file(web_, kEchoWeb);
        ::chmod(web_.c_str(), 0755);
        daemon_ = write_script(tmp_.file("d.sh"), kSleeperDaemon);
        port_ = free_port();
        ASSERT_NE(port_, 0u);
    }

    std::string dir() const { return tmp_.file("unit"); }

    TxsimOptions unit(const std::string& web, std::vector<std::string> args = {}) const {
        TxsimOptions o;
        o.dir = dir();
        o.args = std::move(args);
        o.cmd = {"sleep", "60"};
        o.env = {"TXSIM_DAEMON=" + daemon_, "TXSIM_WEB=" + web};
        return o;
    }

    // A unit with the echoing stand-in and the port forwarded; waits for the
    // stand-in's first start.
    std::unique_ptr<Txsim> start_forwarded() {
        auto run = std::make_unique<Txsim>(unit(web_, {"--web-port", std::to_string(port_)}));
        EXPECT_TRUE(wait_until([&] { return web_pids(dir()).size() == 1; }, kEventMs))
            << run->output();
        return run;
    }

    TempDir tmp_;
    std::string web_;
    std::string daemon_;
    unsigned port_ = 0;
};

TEST_F(WebPortTest, CarriesBytesBothWaysAndPassesHalfClosesOn) {
    auto run = start_forwarded();
    EXPECT_NE(run->output().find("https://localhost:" + std::to_string(port_)), std::string::npos)
        << run->output();

    // A megabyte each way at once (more than the forwarder's buffers and the
    // sockets' own), then the client's half-close: the answer after it still
    // comes through, and then the end.
    {
        Fd c = connect_to("127.0.0.1", port_);
        ASSERT_TRUE(c.valid());
        std::string sent(1 << 20, '\0');
        std::mt19937 rng(25);
        for (char& ch : sent)
            ch = static_cast<char>(rng());
        std::string got;
        std::size_t off = 0;
        bool shut = false, ended = false;
        const std::uint64_t deadline = now_ms() + 20000;
        while (!ended && now_ms() < deadline) {
            pollfd p{c.get(), static_cast<short>(POLLIN | (shut ? 0 : POLLOUT)), 0};
            if (::poll(&p, 1, 1000) <= 0)
                continue;
            if ((p.revents & POLLOUT) != 0 && !shut) {
                const ssize_t n = ::send(c.get(), sent.data() + off,
                                         std::min<std::size_t>(sent.size() - off, 65536),
                                         MSG_DONTWAIT | MSG_NOSIGNAL);
                if (n > 0)
                    off += static_cast<std::size_t>(n);
                if (off == sent.size()) {
                    ASSERT_EQ(::shutdown(c.get(), SHUT_WR), 0);
                    shut = true;
                }
            }
            if ((p.revents & (POLLIN | POLLHUP)) != 0) {
                char buf[65536];
                const ssize_t n = ::recv(c.get(), buf, sizeof buf, MSG_DONTWAIT);
                if (n > 0)
                    got.append(buf, static_cast<std::size_t>(n));
                else if (n == 0)
                    ended = true;
            }
        }
        ASSERT_TRUE(ended) << "sent " << off << ", got " << got.size();
        ASSERT_EQ(got.size(), sent.size() + std::strlen("EOF 1048576\n"));
        EXPECT_TRUE(got.compare(0, sent.size(), sent) == 0);
        EXPECT_EQ(got.substr(sent.size()), "EOF 1048576\n");
    }

    // The other way round: the unit's side shuts first; the client sees the
    // end and can still send, and its own end reaches the unit.
    {
        Fd c = connect_to("127.0.0.1", port_);
        ASSERT_TRUE(c.valid());
        ASSERT_EQ(::send(c.get(), "HALF", 4, MSG_NOSIGNAL), 4);
        std::string got;
        ASSERT_TRUE(recv_to_end(c.get(), got, 5000));
        EXPECT_EQ(got, "");
        const std::string more(100000, 'm');
        ASSERT_EQ(::send(c.get(), more.data(), more.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(more.size()));
        ASSERT_EQ(::shutdown(c.get(), SHUT_WR), 0);
        EXPECT_TRUE(txtest::wait_for_text(dir() + "/half.txt", "100004\n", 5000))
            << read_file(dir() + "/half.txt");
        got.clear();
        EXPECT_TRUE(recv_to_end(c.get(), got, 5000)); // and the forwarder lets go
    }
}

TEST_F(WebPortTest, HoldsAtMost32ConnectionsTheRestWait) {
    auto run = start_forwarded();
    constexpr std::size_t kClients = 40, kMax = 32, kClosed = 8;
    std::vector<Fd> clients;
    for (std::size_t i = 0; i < kClients; ++i) {
        clients.push_back(connect_to("127.0.0.1", port_));
        ASSERT_TRUE(clients.back().valid()) << i;
        ASSERT_EQ(::send(clients.back().get(), "x", 1, MSG_NOSIGNAL), 1);
    }
    std::vector<bool> echoed(kClients, false);
    auto count_echoes = [&] {
        std::size_t n = 0;
        for (std::size_t i = 0; i < kClients; ++i) {
            if (!echoed[i] && clients[i].valid()) {
                bool closed = false;
                echoed[i] = recv_wait(clients[i].get(), 0, &closed) == "x";
            }
            n += echoed[i] ? 1 : 0;
        }
        return n;
    };
    ASSERT_TRUE(wait_until([&] { return count_echoes() >= kMax; }, kEventMs)) << count_echoes();
    ::usleep(500 * 1000);
    EXPECT_EQ(count_echoes(), kMax);

    // Room again: those waiting are taken.
    std::size_t closed = 0;
    for (std::size_t i = 0; i < kClients && closed < kClosed; ++i) {
        if (echoed[i]) {
            clients[i].reset();
            ++closed;
        }
    }
    EXPECT_TRUE(wait_until([&] { return count_echoes() == kClients; }, kEventMs)) << count_echoes();
}

TEST_F(WebPortTest, PowerCyclesCloseConnectionsTheListenerStays) {
    auto run = start_forwarded();
    const std::string sock = dir() + "/txsim.sock";
    Fd open = connect_to("127.0.0.1", port_);
    ASSERT_TRUE(open.valid());
    ASSERT_TRUE(echoes(open.get(), "before"));

    // A power cycle ends the open connection; the web program starts anew.
    ASSERT_TRUE(txtest::answer_ok(txtest::sock_request(sock, "power cycle")));
    std::string rest;
    EXPECT_TRUE(recv_to_end(open.get(), rest, 5000));
    ASSERT_TRUE(wait_until([&] { return web_pids(dir()).size() == 2; }, kEventMs)) << run->output();
    const std::vector<long> pids = web_pids(dir());
    EXPECT_TRUE(
        wait_until([&] { return !txtest::pid_exists(static_cast<pid_t>(pids[0])); }, kEventMs));
    {
        Fd c = connect_to("127.0.0.1", port_);
        ASSERT_TRUE(c.valid());
        EXPECT_TRUE(echoes(c.get(), "after the cycle"));
    }

    // Off: the web program goes with the unit; a connection is taken by the
    // listener and closed at once, not left hanging.
    Fd held = connect_to("127.0.0.1", port_);
    ASSERT_TRUE(held.valid());
    ASSERT_TRUE(echoes(held.get(), "held"));
    ASSERT_TRUE(txtest::answer_ok(txtest::sock_request(sock, "power off")));
    EXPECT_TRUE(recv_to_end(held.get(), rest, 5000));
    EXPECT_TRUE(
        wait_until([&] { return !txtest::pid_exists(static_cast<pid_t>(pids[1])); }, kEventMs));
    for (int i = 0; i < 3; ++i) {
        Fd c = connect_to("127.0.0.1", port_);
        ASSERT_TRUE(c.valid()) << i;
        (void)::send(c.get(), "x", 1, MSG_NOSIGNAL);
        std::string got;
        EXPECT_TRUE(recv_to_end(c.get(), got, 3000)) << i;
        EXPECT_EQ(got, "") << i;
    }
    ::usleep(1500 * 1000); // longer than a restart's wait: none while off
    EXPECT_EQ(web_pids(dir()).size(), 2u);

    ASSERT_TRUE(txtest::answer_ok(txtest::sock_request(sock, "power on")));
    ASSERT_TRUE(wait_until([&] { return web_pids(dir()).size() == 3; }, kEventMs)) << run->output();
    Fd c = connect_to("127.0.0.1", port_);
    ASSERT_TRUE(c.valid());
    EXPECT_TRUE(echoes(c.get(), "on again"));
}

TEST_F(WebPortTest, ListensOnlyOnTheHostsLoopbackAddress) {
    auto run = start_forwarded();
    // The host's socket table: one listener on the port, bound to 127.0.0.1.
    char port_hex[8];
    std::snprintf(port_hex, sizeof port_hex, ":%04X", port_);
    std::istringstream table(read_file("/proc/net/tcp"));
    std::vector<std::string> listeners;
    for (std::string line; std::getline(table, line);) {
        std::istringstream f(line);
        std::string slot, local, remote, state;
        f >> slot >> local >> remote >> state;
        if (state == "0A" && local.size() > 5 && local.substr(local.size() - 5) == port_hex)
            listeners.push_back(local);
    }
    EXPECT_EQ(listeners, std::vector<std::string>{std::string("0100007F") + port_hex});
    EXPECT_EQ(read_file("/proc/net/tcp6").find(std::string(port_hex) + " 00000000"),
              std::string::npos);
    // Another loopback address of the host finds nobody there.
    int err = 0;
    EXPECT_FALSE(connect_to("127.0.0.2", port_, &err).valid());
    EXPECT_EQ(err, ECONNREFUSED);
}

TEST_F(WebPortTest, WebProgramThatEndsIsRestartedAtMostOnceASecond) {
    const std::string dying = write_script(tmp_.file("dying.sh"), "date +%s%N >> web.starts\n"
                                                                  "exit 3\n");
    Txsim run(unit(dying));
    std::vector<long long> starts;
    auto read_starts = [&] {
        starts.clear();
        std::istringstream in(read_file(dir() + "/web.starts"));
        for (long long ns = 0; in >> ns;)
            starts.push_back(ns);
        return starts.size();
    };
    ASSERT_TRUE(wait_until([&] { return read_starts() >= 4; }, 15000)) << run.output();
    for (std::size_t i = 1; i < starts.size(); ++i)
        EXPECT_GE(starts[i] - starts[i - 1], 950LL * 1000 * 1000) << i;
    const std::string out = run.output();
    EXPECT_NE(out.find("txweb (pid"), std::string::npos) << out;
    EXPECT_NE(out.find("exited with status 3; restarting in 1 s"), std::string::npos) << out;
    // The unit went on: its first daemon still runs, nothing power-cycled.
    const long daemon = std::atol(read_file(dir() + "/daemon.pid").c_str());
    EXPECT_TRUE(txtest::pid_exists(static_cast<pid_t>(daemon)));
    EXPECT_EQ(txtest::count_in_file(dir() + "/console.log", "stand-in daemon"), 1u);
    EXPECT_FALSE(txtest::file_exists(dir() + "/reboots"));
}

TEST_F(WebPortTest, WebProgramStartsInTheUnitUnlessLeftOutOrMissing) {
    // The stand-in says how it was started and where.
    const std::string marker =
        write_script(tmp_.file("marker.sh"), "readlink /proc/self/ns/net > web.ns\n"
                                             "echo \"$@\" > web.tmp && mv web.tmp web.args\n"
                                             "exec sleep 60\n");
    const std::string wait_args = "readlink /proc/self/ns/net > cmd.ns; i=0; "
                                  "while [ ! -s web.args ] && [ $i -lt 40 ]; do sleep 0.05; "
                                  "i=$((i+1)); done";
    struct Case {
        const char* what;
        std::string web;
        std::vector<std::string> args;
        bool started;
        const char* said; // a line of the launcher, "" for none about the web
    };
    const Case cases[] = {
        {"found", marker, {}, true, ""},
        {"left out", marker, {"--no-web"}, false, ""},
        {"missing", tmp_.file("nothing-here"), {}, false, "TXSIM_WEB="},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir sandbox;
        TxsimOptions o = unit(c.web, c.args);
        o.dir = sandbox.path();
        o.cmd = {"sh", "-c", wait_args};
        const auto r = txtest::run_txsim(o, kRunMs);
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(txtest::count_in_file(sandbox.file("console.log"), "stand-in daemon"), 1u);
        EXPECT_EQ(txtest::file_exists(sandbox.file("web.args")), c.started);
        if (c.started) {
            EXPECT_EQ(read_file(sandbox.file("web.args")), "--dir " + sandbox.path() + "\n");
            EXPECT_EQ(read_file(sandbox.file("web.ns")), read_file(sandbox.file("cmd.ns")));
        }
        if (c.said[0] != '\0') {
            const std::size_t at = r.output.find(c.said);
            ASSERT_NE(at, std::string::npos) << r.output;
            EXPECT_EQ(r.output.find(c.said, at + 1), std::string::npos) << r.output; // one line
        } else {
            EXPECT_EQ(r.output.find("web console"), std::string::npos) << r.output;
        }
    }
}

TEST_F(WebPortTest, RefusesBadPortsAndAPortInUse) {
    for (const char* bad : {"0", "65536", "-1", "http", ""}) {
        SCOPED_TRACE(bad);
        TxsimOptions o = unit(web_, {"--web-port", bad});
        const auto r = txtest::run_txsim(o, kRunMs);
        EXPECT_EQ(r.status, 2) << r.output;
        EXPECT_NE(r.output.find("--web-port needs a port number"), std::string::npos) << r.output;
    }
    TxsimOptions missing = unit(web_, {"--web-port"});
    missing.cmd.clear();
    EXPECT_EQ(txtest::run_txsim(missing, kRunMs).status, 2);

    // Someone else's listener on the port: the launcher says so and stops.
    Fd other(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port_));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(other.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(::listen(other.get(), 1), 0);
    const auto r = txtest::run_txsim(unit(web_, {"--web-port", std::to_string(port_)}), kRunMs);
    EXPECT_EQ(r.status, 125) << r.output;
    EXPECT_NE(r.output.find("127.0.0.1:" + std::to_string(port_)), std::string::npos) << r.output;
    EXPECT_FALSE(txtest::file_exists(dir() + "/daemon.pid"));
}

} // namespace
