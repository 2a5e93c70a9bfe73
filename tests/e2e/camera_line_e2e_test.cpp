// The camera's serial line in the virtual unit: the peer's serial frames reach
// the camera, the camera's bytes reach the peer as serial-data frames, the
// peer's configuration reaches the line; without the camera emulator any
// program on DIR/camera.tty stands for the camera.
#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <regex>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "platform/fd.h"
#include "support/txsim_harness.h"

namespace {

using txtest::read_file;

constexpr int kEventMs = 15000;

// The bridge sends the very first byte it gets at once (its last send is "never"),
// so each test primes it with one byte before looking at whole packets.
void prime(const std::string& peer_log, const std::function<void()>& send_one) {
    send_one();
    ASSERT_TRUE(txtest::wait_for_text(peer_log, "rx 8 UartData count=1 bytes=7f", kEventMs))
        << read_file(peer_log);
}

using Bytes = std::vector<std::uint8_t>;

// The camera's connector DIR/camera.tty, raw, as a terminal program holds it.
class Connector {
public:
    explicit Connector(const std::string& path)
        : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK)) {
        termios t{};
        if (fd_.valid() && ::tcgetattr(fd_.get(), &t) == 0) {
            ::cfmakeraw(&t);
            (void)::tcsetattr(fd_.get(), TCSANOW, &t);
        }
    }
    bool ok() const { return fd_.valid(); }
    bool send(const Bytes& b) {
        std::size_t done = 0;
        for (int i = 0; i < 200 && done < b.size(); ++i) {
            const ssize_t n = ::write(fd_.get(), b.data() + done, b.size() - done);
            if (n > 0)
                done += static_cast<std::size_t>(n);
            else
                ::poll(nullptr, 0, 5);
        }
        return done == b.size();
    }
    // Reads and forgets whatever comes until the line has been quiet for
    // 300 ms (at most a few seconds).
    void drain() {
        for (int i = 0; i < 200; ++i) {
            pollfd p{fd_.get(), POLLIN, 0};
            if (::poll(&p, 1, 300) != 1)
                return;
            std::uint8_t buf[4096];
            if (::read(fd_.get(), buf, sizeof buf) <= 0)
                return;
        }
    }
    // Up to n bytes, within a few seconds.
    Bytes receive(std::size_t n) {
        Bytes got;
        for (int i = 0; i < 100 && got.size() < n; ++i) {
            pollfd p{fd_.get(), POLLIN, 0};
            if (::poll(&p, 1, 50) != 1)
                continue;
            std::uint8_t buf[512];
            const ssize_t k = ::read(fd_.get(), buf, sizeof buf);
            if (k > 0)
                got.insert(got.end(), buf, buf + k);
        }
        return got;
    }

private:
    platform::Fd fd_;
};

// Bytes of every serial-data frame the peer logged from offset on.
Bytes peer_serial_bytes(const std::string& peer_log, std::size_t offset) {
    const std::string text = read_file(peer_log);
    static const std::regex frame("rx 8 UartData count=[0-9]+ bytes=([0-9a-f]*)");
    Bytes out;
    const std::string tail = offset < text.size() ? text.substr(offset) : "";
    for (std::sregex_iterator it(tail.begin(), tail.end(), frame), end; it != end; ++it) {
        const std::string hex = (*it)[1];
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
            out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

Bytes low_bits(Bytes b, bool seven) {
    if (seven) {
        for (std::uint8_t& x : b)
            x &= 0x7F;
    }
    return b;
}

std::string hex_of(const Bytes& b, std::size_t from, std::size_t to) {
    std::string s;
    char two[4];
    for (std::size_t i = from; i < to && i < b.size(); ++i) {
        std::snprintf(two, sizeof two, "%02x ", b[i]);
        s += two;
    }
    return s;
}

} // namespace

TEST(CameraLineE2E, BytesBothWaysAndTheLineSettings) {
    txtest::TempDir tmp;
    txtest::TxsimOptions o = txtest::lab_options(tmp.file("unit"), {"--no-wifi", "--no-codec"});
    txtest::Txsim run(o);
    const std::string peer_log = o.dir + "/peer.log";
    const std::string peer = o.dir + "/peer.sock";
    const std::string camera = o.dir + "/camera.sock";
    const std::string camera_log = o.dir + "/camera.log";

    ASSERT_TRUE(txtest::wait_for_text(o.dir + "/console.log", "Uart Manager Poll", kEventMs))
        << run.output() << read_file(o.dir + "/console.log");
    ASSERT_TRUE(txtest::wait_for_text(peer_log, "rx 187 ServerHello", kEventMs))
        << read_file(peer_log);

    // Peer to camera.
    EXPECT_NE(txtest::sock_request(peer, "serial 01 02 03").find("\"ok\":true"), std::string::npos);
    EXPECT_TRUE(txtest::wait_until(
        [&] {
            return txtest::sock_request(camera, "received").find("\"bytes\":\"010203\"") !=
                   std::string::npos;
        },
        kEventMs))
        << read_file(camera_log);
    EXPECT_NE(read_file(camera_log).find("rx t="), std::string::npos);

    // Camera to peer: one burst, one frame with the same bytes.
    prime(peer_log, [&] { txtest::sock_request(camera, "send 7f"); });
    EXPECT_NE(txtest::sock_request(camera, "send 81 09 04 47 ff").find("\"ok\":true"),
              std::string::npos);
    EXPECT_TRUE(txtest::wait_for_text(peer_log, "rx 8 UartData count=5 bytes=81090447ff", kEventMs))
        << read_file(peer_log);

    // The peer's configuration: 57600 baud, 7 data bits, even parity, 2 stop bits.
    EXPECT_NE(txtest::sock_request(peer, "serial-config 0 3 1 2 1").find("\"ok\":true"),
              std::string::npos);
    EXPECT_TRUE(txtest::wait_until(
        [&] {
            return txtest::sock_request(camera, "config").find("\"text\":\"57600 7E2\"") !=
                   std::string::npos;
        },
        kEventMs))
        << txtest::sock_request(camera, "config");
}

TEST(CameraLineE2E, WithoutTheEmulatorCameraTtyIsTheCamerasEnd) {
    txtest::TempDir tmp;
    txtest::TxsimOptions o =
        txtest::lab_options(tmp.file("unit"), {"--no-wifi", "--no-codec", "--no-camera"});
    txtest::Txsim run(o);
    const std::string peer_log = o.dir + "/peer.log";

    ASSERT_TRUE(txtest::wait_for_text(peer_log, "rx 187 ServerHello", kEventMs))
        << run.output() << read_file(peer_log);
    // The port's set-up flushes what came before it.
    ASSERT_TRUE(txtest::wait_for_text(o.dir + "/console.log", "Uart Manager Poll", kEventMs));
    EXPECT_FALSE(txtest::file_exists(o.dir + "/camera.sock"));
    platform::Fd tty(::open((o.dir + "/camera.tty").c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    ASSERT_TRUE(tty.valid()) << run.output();
    termios t{};
    ASSERT_EQ(::tcgetattr(tty.get(), &t), 0);
    ::cfmakeraw(&t);
    ASSERT_EQ(::tcsetattr(tty.get(), TCSANOW, &t), 0);

    prime(peer_log, [&] { ASSERT_EQ(::write(tty.get(), "\x7f", 1), 1); });
    ASSERT_EQ(::write(tty.get(), "camera", 6), 6);
    EXPECT_TRUE(
        txtest::wait_for_text(peer_log, "rx 8 UartData count=6 bytes=63616d657261", kEventMs))
        << read_file(peer_log);

    // And the other way.
    txtest::sock_request(o.dir + "/peer.sock", "serial 0d 0e");
    std::string got;
    for (int i = 0; i < 100 && got.size() < 2; ++i) {
        pollfd p{tty.get(), POLLIN, 0};
        if (::poll(&p, 1, 100) == 1) {
            char buf[8];
            const ssize_t n = ::read(tty.get(), buf, sizeof buf);
            if (n > 0)
                got.append(buf, static_cast<std::size_t>(n));
        }
    }
    EXPECT_EQ(got, "\x0d\x0e");
}

// Every byte crosses the line both ways whatever the peer chose before and
// across a power cycle of the unit (7 data bits: the low 7 bits).
TEST(CameraLineE2E, EveryByteCrossesWhateverTheLineHadBefore) {
    txtest::TempDir tmp;
    txtest::TxsimOptions o =
        txtest::lab_options(tmp.file("unit"), {"--no-wifi", "--no-codec", "--no-camera"});
    txtest::Txsim run(o);
    const std::string peer_log = o.dir + "/peer.log";
    const std::string peer = o.dir + "/peer.sock";
    const std::string console = o.dir + "/console.log";
    ASSERT_TRUE(txtest::wait_for_text(peer_log, "rx 187 ServerHello", kEventMs))
        << run.output() << read_file(peer_log);
    ASSERT_TRUE(txtest::wait_for_text(console, "Uart Manager Poll", kEventMs));
    Connector camera(o.dir + "/camera.tty");
    ASSERT_TRUE(camera.ok());

    struct Setting {
        const char* name;
        const char* codes; // BAUD DATA PARITY STOP of serial-config
        bool seven;
    };
    const Setting settings[] = {{"8N1", "4 0 0 0", false},
                                {"7E2", "3 1 2 1", true},
                                {"8E1", "4 0 2 0", false},
                                {"7O1", "2 1 1 0", true}};
    Bytes all(256);
    for (std::size_t i = 0; i < all.size(); ++i)
        all[i] = static_cast<std::uint8_t>(i);

    auto configure = [&](const Setting& s) {
        const std::size_t before = txtest::count_in_file(console, "SET_UART_CONFIG:");
        EXPECT_NE(txtest::sock_request(peer, std::string("serial-config 0 ") + s.codes)
                      .find("\"ok\":true"),
                  std::string::npos);
        // Applied (and the port's input flushed) before the camera speaks.
        EXPECT_TRUE(txtest::wait_until(
            [&] { return txtest::count_in_file(console, "SET_UART_CONFIG:") > before; }, kEventMs));
    };
    auto every_byte_crosses = [&](bool seven) {
        const std::size_t offset = read_file(peer_log).size();
        ASSERT_TRUE(camera.send(all));
        Bytes got;
        txtest::wait_until(
            [&] { return (got = peer_serial_bytes(peer_log, offset)).size() >= all.size(); },
            kEventMs);
        EXPECT_EQ(low_bits(got, seven), low_bits(all, seven))
            << "camera to peer, from 0x80: " << hex_of(got, 128, 144);
        for (const std::size_t half : {0u, 128u}) {
            EXPECT_NE(txtest::sock_request(peer, "serial " + hex_of(all, half, half + 128))
                          .find("\"ok\":true"),
                      std::string::npos);
        }
        EXPECT_EQ(low_bits(camera.receive(all.size()), seven), low_bits(all, seven))
            << "peer to camera";
    };

    for (const Setting& from : settings) {
        for (const Setting& to : settings) {
            SCOPED_TRACE(std::string(from.name) + " to " + to.name);
            configure(from);
            configure(to);
            every_byte_crosses(to.seven);
        }
    }
    // A power cycle: the unit starts again at 115200 8N1 on the line it had.
    for (const Setting& from : settings) {
        SCOPED_TRACE(std::string(from.name) + ", power cycle");
        configure(from);
        const std::size_t starts = txtest::count_in_file(console, "Uart Manager Poll");
        const std::size_t hellos = txtest::count_in_file(peer_log, "rx 187 ServerHello");
        ASSERT_NE(txtest::sock_request(o.dir + "/txsim.sock", "power cycle").find("\"ok\":true"),
                  std::string::npos);
        ASSERT_TRUE(txtest::wait_until(
            [&] {
                return txtest::count_in_file(console, "Uart Manager Poll") > starts &&
                       txtest::count_in_file(peer_log, "rx 187 ServerHello") > hellos;
            },
            kEventMs))
            << read_file(peer_log);
        every_byte_crosses(false);
    }
}

// A camera that stops reading costs the peer's commands one stall, not one
// per serial frame: the tally behind the frames is carried out at once, the
// drops are told, and the line carries bytes again once the camera reads.
TEST(CameraLineE2E, ACameraThatStopsReadingHoldsThePeerOnlyOnce) {
    txtest::TempDir tmp;
    txtest::TxsimOptions o =
        txtest::lab_options(tmp.file("unit"), {"--no-wifi", "--no-codec", "--no-camera"});
    txtest::Txsim run(o);
    const std::string peer = o.dir + "/peer.sock";
    const std::string console = o.dir + "/console.log";
    ASSERT_TRUE(txtest::wait_for_text(o.dir + "/peer.log", "rx 187 ServerHello", kEventMs))
        << run.output();
    ASSERT_TRUE(txtest::wait_for_text(console, "Uart Manager Poll", kEventMs));
    Connector camera(o.dir + "/camera.tty"); // open, not read
    ASSERT_TRUE(camera.ok());

    std::string frame;
    for (int i = 0; i < 250; ++i)
        frame += (i == 0 ? "" : " ") + std::string(i % 2 != 0 ? "a5" : "5a");
    // Until the line is full and a write has run out of time, and a few more.
    int sent = 0;
    while (sent < 2000 && txtest::count_in_file(console, " bytes dropped (") == 0) {
        for (int i = 0; i < 50; ++i, ++sent)
            txtest::sock_request(peer, "serial " + frame);
        txtest::wait_for_text(console, " bytes dropped (", 300);
    }
    ASSERT_GT(txtest::count_in_file(console, " bytes dropped ("), 0u) << sent << " frames";
    for (int i = 0; i < 20; ++i)
        txtest::sock_request(peer, "serial " + frame);
    const std::size_t tallies = txtest::count_in_file(console, "SET_TALLY:");
    txtest::sock_request(peer, "tally 2");
    EXPECT_TRUE(txtest::wait_until(
        [&] { return txtest::count_in_file(console, "SET_TALLY:") > tallies; }, 5000))
        << "the tally waits behind the serial frames";

    // The camera reads again.
    camera.drain();
    txtest::sock_request(peer, "serial 01 02 03");
    EXPECT_EQ(camera.receive(3), (Bytes{1, 2, 3}));
}
