// Every control socket of the running virtual unit: the same failure answer
// and a help list on each; a client that sends requests and never reads its
// answers is dropped and holds neither the socket's other clients nor, on
// txsim.sock, the launcher's main loop (camera relay, restart after a reboot
// the peer orders); the lab's SDI input survives that reboot; the sockets go
// when the unit stops.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "platform/fd.h"
#include "support/txsim_harness.h"
#include "support/unix_client.h"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int kEventMs = 15000;

struct Socket {
    const char* name;
    const char* request;    // answered with an object
    const char* misuse;     // a known verb used wrongly
    const char* some_verbs; // two of the verbs `help` lists
};

const Socket kSockets[] = {
    {"board.sock", "leds", "press sideways", "lcd sdi"},
    {"txsim.sock", "state", "power sideways", "state power"},
    {"codec.sock", "state", "burst 0", "state burst"},
    {"peer.sock", "state", "tally 300", "state reboot"},
    {"wifi.sock", "state", "signal 101", "state fade"},
    {"camera.sock", "state", "stream 0", "state send"},
};

json ask(const std::string& path, const std::string& line) {
    return json::parse(txtest::sock_request(path, line), nullptr, false);
}

platform::Fd connect_to(const std::string& path) {
    return txtest::unix_connect(path, 0, true);
}

// A client that sends the request line as fast as the socket takes it and
// never reads an answer. True once the server has dropped it (a send fails
// with EPIPE or ECONNRESET), false while it still holds its connection after
// timeout_ms.
bool hog_until_dropped(const std::string& path, const std::string& request, int timeout_ms) {
    platform::Fd fd = connect_to(path);
    if (!fd.valid())
        return false;
    std::string lines;
    while (lines.size() < 65536)
        lines += request + "\n";
    std::size_t at = 0;
    const auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (Clock::now() < until) {
        const ssize_t n =
            ::send(fd.get(), lines.data() + at, lines.size() - at, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            at = (at + static_cast<std::size_t>(n)) % lines.size(); // whole lines repeat
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd pf{fd.get(), POLLOUT, 0};
            (void)::poll(&pf, 1, 50);
        } else {
            return n < 0 && (errno == EPIPE || errno == ECONNRESET);
        }
    }
    return false;
}

// The input board.sock reports: its format code, -1 for raw registers or no
// answer.
int sdi_code(const std::string& board) {
    const json a = ask(board, "sdi");
    return a.is_object() && a["code"].is_number() ? a["code"].get<int>() : -1;
}

// Milliseconds until the request is answered with an object, -1 for never
// (within sock_request's 5 s).
long answered_ms(const std::string& path, const std::string& request) {
    const auto asked = Clock::now();
    const json a = ask(path, request);
    if (!a.is_object())
        return -1;
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked).count());
}

// A unit with every emulator, up and with every socket answering.
struct Unit {
    explicit Unit(const std::vector<std::string>& args = {}) {
        o = txtest::lab_options(tmp.file("unit"), args);
        run = std::make_unique<txtest::Txsim>(o);
    }
    bool up(const std::vector<std::string>& sockets) {
        if (!txtest::wait_for_loop(o.dir, kEventMs))
            return false;
        for (const std::string& s : sockets) {
            if (!txtest::wait_until([&] { return ask(path(s), "help").is_object(); }, kEventMs))
                return false;
        }
        return true;
    }
    std::string path(const std::string& name) const { return o.dir + "/" + name; }

    txtest::TempDir tmp;
    txtest::TxsimOptions o;
    std::unique_ptr<txtest::Txsim> run;
};

} // namespace

TEST(ControlSockE2E, EverySocketFailsAlikeListsItsVerbsAndDropsAClientThatNeverReads) {
    Unit u;
    std::vector<std::string> names;
    for (const Socket& s : kSockets)
        names.emplace_back(s.name);
    ASSERT_TRUE(u.up(names)) << u.run->output();
    for (const Socket& s : kSockets) {
        SCOPED_TRACE(s.name);
        const std::string path = u.path(s.name);
        // Failures: exactly ok false and the reason, whatever the socket.
        for (const char* bad : {"nonsense", s.misuse, ""}) {
            const json a = ask(path, bad);
            ASSERT_TRUE(a.is_object()) << "'" << bad << "'";
            EXPECT_EQ(a.size(), 2u) << "'" << bad << "': " << a.dump();
            EXPECT_EQ(a.value("ok", true), false) << "'" << bad << "': " << a.dump();
            EXPECT_TRUE(a.contains("error") && a["error"].is_string() &&
                        !a["error"].get<std::string>().empty())
                << "'" << bad << "': " << a.dump();
        }
        // help: the requests, each by its verb first.
        const json h = ask(path, "help");
        ASSERT_EQ(h.value("ok", false), true) << h.dump();
        ASSERT_TRUE(h["verbs"].is_array()) << h.dump();
        std::string firsts = " ";
        for (const json& v : h["verbs"]) {
            ASSERT_TRUE(v.is_string()) << h.dump();
            firsts += v.get<std::string>().substr(0, v.get<std::string>().find(' ')) + " ";
        }
        EXPECT_NE(firsts.find(" help "), std::string::npos) << firsts;
        const std::string some = s.some_verbs;
        for (const std::string& verb :
             {some.substr(0, some.find(' ')), some.substr(some.find(' ') + 1)})
            EXPECT_NE(firsts.find(" " + verb + " "), std::string::npos) << verb << " in" << firsts;

        // A client that never reads is dropped; the others are answered at once.
        EXPECT_TRUE(hog_until_dropped(path, s.request, 20000)) << "the hog is still connected";
        const long ms = answered_ms(path, s.request);
        EXPECT_GE(ms, 0) << "no answer after the hog";
        EXPECT_LT(ms, 1000) << "answered after " << ms << " ms";
    }
    EXPECT_EQ(u.run->wait(0), -1) << "the launcher ended: " << u.run->output();
}

TEST(ControlSockE2E, AClientThatNeverReadsDoesNotHoldTheLaunchersLoop) {
    Unit u({"--no-camera"});
    ASSERT_TRUE(u.up({"txsim.sock", "board.sock", "peer.sock"})) << u.run->output();
    const std::string peer = u.path("peer.sock");
    const std::string board = u.path("board.sock");
    ASSERT_TRUE(txtest::wait_until(
        [&] {
            const json s = ask(peer, "state");
            return s.is_object() && s["tcp"].value("connected", false);
        },
        kEventMs))
        << ask(peer, "state").dump();
    // The lab's SDI input, set before the reboot.
    ASSERT_EQ(ask(board, "sdi 12").value("ok", false), true);
    // The camera's end of the serial line, raw.
    platform::Fd camera(::open(u.path("camera.tty").c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    ASSERT_TRUE(camera.valid()) << std::strerror(errno);
    termios t{};
    ASSERT_EQ(::tcgetattr(camera.get(), &t), 0);
    ::cfmakeraw(&t);
    ASSERT_EQ(::tcsetattr(camera.get(), TCSANOW, &t), 0);

    EXPECT_TRUE(hog_until_dropped(u.path("txsim.sock"), "state", 20000))
        << "the hog is still connected";
    EXPECT_GE(answered_ms(u.path("txsim.sock"), "state"), 0);

    // The launcher still relays the camera line: bytes the peer sends reach
    // the camera's end.
    ASSERT_EQ(ask(peer, "serial 41 42 43").value("ok", false), true);
    std::string got;
    const auto until = Clock::now() + std::chrono::milliseconds(kEventMs);
    while (got.find("ABC") == std::string::npos && Clock::now() < until) {
        pollfd pf{camera.get(), POLLIN, 0};
        if (::poll(&pf, 1, 100) == 1) {
            char buf[64];
            const ssize_t n = ::read(camera.get(), buf, sizeof buf);
            if (n > 0)
                got.append(buf, static_cast<std::size_t>(n));
        }
    }
    EXPECT_NE(got.find("ABC"), std::string::npos) << "the camera got '" << got << "'";

    // And restarts the unit when the peer orders a reboot.
    const json before = ask(u.path("txsim.sock"), "state");
    ASSERT_EQ(ask(peer, "reboot").value("ok", false), true);
    EXPECT_TRUE(txtest::wait_until(
        [&] {
            const json s = ask(u.path("txsim.sock"), "state");
            return s.is_object() && s.value("reboots", 0) == 1 && s["pid"].is_number() &&
                   s["pid"] != before["pid"];
        },
        kEventMs))
        << ask(u.path("txsim.sock"), "state").dump() << u.run->output();

    // The SDI source is the lab's: the new unit finds the input still there.
    ASSERT_TRUE(txtest::wait_until([&] { return sdi_code(board) == 12; }, kEventMs))
        << ask(board, "sdi").dump();
    EXPECT_TRUE(txtest::wait_until(
        [&] {
            const json l = ask(board, "lcd");
            return l.is_object() && l["rows"].is_array() && l["rows"][0].is_string() &&
                   l["rows"][0].get<std::string>().rfind("1080i/50", 0) == 0;
        },
        kEventMs))
        << ask(board, "lcd").dump();
}

TEST(ControlSockE2E, SocketsGoWithWhatServesThem) {
    const std::vector<std::string> all = {"board.sock", "txsim.sock", "codec.sock",
                                          "peer.sock",  "wifi.sock",  "camera.sock"};
    Unit u;
    ASSERT_TRUE(u.up(all)) << u.run->output();
    // Power off: the daemon and the codec process are killed, their sockets go;
    // the lab's stay.
    ASSERT_EQ(ask(u.path("txsim.sock"), "power off").value("ok", false), true);
    EXPECT_FALSE(txtest::file_exists(u.path("board.sock")));
    EXPECT_FALSE(txtest::file_exists(u.path("codec.sock")));
    for (const char* lab : {"txsim.sock", "peer.sock", "wifi.sock", "camera.sock"})
        EXPECT_TRUE(txtest::file_exists(u.path(lab))) << lab;
    ASSERT_EQ(ask(u.path("txsim.sock"), "power on").value("ok", false), true);
    ASSERT_TRUE(u.up({"board.sock", "codec.sock"})) << u.run->output();
    // Stopped: none is left.
    u.run->signal(SIGTERM);
    EXPECT_EQ(u.run->wait(kEventMs), 0) << u.run->output();
    for (const std::string& s : all)
        EXPECT_FALSE(txtest::file_exists(u.path(s))) << s;

    // A socket file a killed run left behind (nobody serves it) is cleared at
    // the next start; the lab's input starts with no signal.
    {
        platform::Fd stale(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", u.path("peer.sock").c_str());
        ASSERT_EQ(::bind(stale.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    }
    txtest::write_file(u.path("sdi-input"), "0x0c00 0x0000 0x0000 0x0000\n");
    u.o.args = {"--no-peer"};
    u.run = std::make_unique<txtest::Txsim>(u.o);
    ASSERT_TRUE(u.up({"board.sock"})) << u.run->output();
    EXPECT_FALSE(txtest::file_exists(u.path("peer.sock")));
    EXPECT_EQ(sdi_code(u.path("board.sock")), 255);
}
