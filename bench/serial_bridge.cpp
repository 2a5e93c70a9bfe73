// Camera serial bridge figures (not pass/fail), in process on a pseudo-terminal
// standing for the camera's line and a loopback connection standing for the
// peer:
//   - delay from the last byte of a camera burst to its frame at the peer,
//     p50 and p99 (the 15 ms quiet rule is the floor);
//   - 460800 baud both ways at once for a bounded run: camera stream to the
//     peer, peer command-8 traffic to the camera; bytes lost and reordered;
//   - wake-ups a second of the bridge thread with a connected peer and a
//     silent camera.
//
//   serial_bridge [SECONDS]   (both-ways run, default 10; run it under nsrun)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "hw/uart_driver.h"
#include "link/peer_commands.h"
#include "link/peer_state.h"
#include "link/tcp_server.h"
#include "link/uart_manager.h"
#include "support/camera_line.h"
#include "support/peer_wire.h"
#include "support/sandbox.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kBursts = 100;
constexpr double kLineBytesPerSec = 460800.0 / 10.0; // 8N1

double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

bool next_frame(int peer, std::vector<std::uint8_t>& out, int timeout_ms) {
    NetFrameBytes f{};
    if (!txtest::recv_exact(peer, f.data(), f.size(), timeout_ms))
        return false;
    const std::uint8_t n = ucNetFrameParam(f);
    out.assign(f.begin() + NET_FRAME_OFF_DATA, f.begin() + NET_FRAME_OFF_DATA + n);
    return true;
}

void latency(txtest::CameraLine& line, int peer) {
    std::vector<double> ms;
    std::vector<std::uint8_t> got;
    (void)line.send({0x7f}); // the first byte goes at once
    (void)next_frame(peer, got, 3000);
    for (int i = 0; i < kBursts; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const std::vector<std::uint8_t> burst{0x81, 0x01, 0x04, 0x07, 0x02, 0xff};
        (void)line.send(burst);
        const Clock::time_point sent = Clock::now();
        if (!next_frame(peer, got, 3000) || got != burst) {
            std::fprintf(stderr, "burst %d: no frame or wrong bytes\n", i);
            continue;
        }
        ms.push_back(ms_since(sent));
    }
    std::sort(ms.begin(), ms.end());
    if (ms.empty())
        return;
    auto pct = [&](double p) { return ms[std::min(ms.size() - 1, std::size_t(p * ms.size()))]; };
    bench::row("camera burst (6 bytes) to its frame at the peer, 460800 baud",
               bench::fmt("p50 %.2f ms, p99 %.2f ms, max %.2f ms, %zu bursts", pct(0.50), pct(0.99),
                          ms.back(), ms.size()),
               "p99 <= 17 ms (15 ms quiet rule is the floor)");
}

void both_ways(txtest::CameraLine& line, int peer, int seconds) {
    const std::size_t total = static_cast<std::size_t>(kLineBytesPerSec * seconds);
    std::atomic<bool> done{false};
    // Camera -> unit -> peer: the pattern i % 251 at line speed, 1 ms slices.
    std::thread camera([&] {
        const Clock::time_point start = Clock::now();
        std::size_t sent = 0;
        while (sent < total) {
            const std::size_t due = std::min(
                total, static_cast<std::size_t>(ms_since(start) * kLineBytesPerSec / 1000));
            std::vector<std::uint8_t> b;
            for (; sent < due; ++sent)
                b.push_back(static_cast<std::uint8_t>(sent % 251));
            if (!b.empty() && !line.send(b))
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    // Peer -> unit -> camera: 250-byte command-8 frames at line speed.
    std::thread peer_cmds([&] {
        const Clock::time_point start = Clock::now();
        std::size_t sent = 0;
        while (sent < total) {
            const auto due = static_cast<std::size_t>(ms_since(start) * kLineBytesPerSec / 1000);
            if (sent + 250 > due) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            const std::size_t n = std::min<std::size_t>(250, total - sent);
            std::vector<std::uint8_t> b(n);
            for (std::size_t i = 0; i < n; ++i)
                b[i] = static_cast<std::uint8_t>((sent + i) % 253);
            vNetServerMsgExecute(
                txtest::peer_frame(PEER_CMD_UART_DATA, static_cast<std::uint8_t>(n), b));
            sent += n;
        }
    });
    // What reaches each end, checked against the patterns.
    std::size_t at_peer = 0, peer_bad = 0, at_camera = 0, camera_bad = 0;
    std::thread camera_rx([&] {
        while (at_camera < total) {
            const std::vector<std::uint8_t> b = line.receive(4096, 3000);
            if (b.empty())
                break;
            for (std::uint8_t v : b)
                camera_bad += v != static_cast<std::uint8_t>(at_camera++ % 253);
        }
    });
    std::vector<std::uint8_t> got;
    while (at_peer < total && next_frame(peer, got, 3000)) {
        for (std::uint8_t v : got)
            peer_bad += v != static_cast<std::uint8_t>(at_peer++ % 251);
    }
    camera.join();
    peer_cmds.join();
    camera_rx.join();
    done.store(true);
    bench::row("camera bridge, 460800 baud both ways at once",
               bench::fmt("%d s, %zu bytes each way: to the peer %zu lost, %zu out of order; "
                          "to the camera %zu lost, %zu out of order",
                          seconds, total, total - std::min(total, at_peer), peer_bad,
                          total - std::min(total, at_camera), camera_bad),
               "0 lost, 0 reordered");
}

void wakeups() {
    const unsigned long before = ulUartManagerWakeups();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    bench::row(
        "camera bridge thread wake-ups, peer connected, camera silent",
        bench::fmt("%.1f a second", static_cast<double>(ulUartManagerWakeups() - before) / 3.0),
        "a few a second");
}

} // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::max(1, std::min(600, std::atoi(argv[1]))) : 10;
    bench::keep_stdout();
    txtest::TempSandbox box;
    txtest::ConsoleCapture console; // the unit's traces stay out of the figures
    txtest::CameraLine line(box.dir());
    platform::Fd unit, peer;
    if (!line.ok() || !txtest::tcp_pair(unit, peer)) {
        std::fprintf(stderr, "serial_bridge: cannot set up the line or the peer\n");
        return 1;
    }
    iServerSocket.store(unit.release());
    ClientSocket_connected.store(kPeerConnected);
    pthread_t bridge;
    if (::pthread_create(&bridge, nullptr, UartManager_poll, nullptr) != 0)
        return 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const UartLineRecord fast{6, 0, 0, 0};
    (void)UartDriver_setOpt(&fast);

    latency(line, peer.get());
    wakeups();
    both_ways(line, peer.get(), seconds);

    (void)iUartManagerTskStop(&bridge);
    (void)iNetServerCloseConnection();
    return 0;
}
