// The camera's serial line in the virtual unit: the peer's serial frames reach
// the camera, the camera's bytes reach the peer as serial-data frames, the
// peer's configuration reaches the line; without the camera emulator any
// program on DIR/camera.tty stands for the camera.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <string>
#include <termios.h>
#include <unistd.h>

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

} // namespace

TEST(CameraLineE2E, BytesBothWaysAndTheLineSettings) {
    txtest::TempDir tmp;
    txtest::TxsimOptions o;
    o.dir = tmp.file("unit");
    o.no_emulators = false;
    o.args = {"--no-wifi", "--no-codec"};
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
    txtest::TxsimOptions o;
    o.dir = tmp.file("unit");
    o.no_emulators = false;
    o.args = {"--no-wifi", "--no-codec", "--no-camera"};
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
