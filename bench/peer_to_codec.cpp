// Peer command to codec queue message (not pass/fail), in process: the unit's
// peer server on loopback with its message thread, a peer connected to it,
// and the codec queue read here as the codec process would. Each sample is a
// start-decode frame sent by the peer and the start message it puts on the
// queue; the decoder is marked stopped again between samples.
//
//   peer_to_codec [SAMPLES]   (default 300; run it under nsrun)
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/msg.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "bench_util.h"
#include "codec/msg_queue.h"
#include "codec/msg_server.h"
#include "link/net_msg.h"
#include "link/peer_commands.h"
#include "link/peer_state.h"
#include "link/tcp_server.h"
#include "support/peer_wire.h"
#include "support/sandbox.h"

namespace {

using Clock = std::chrono::steady_clock;

void on_alarm(int) {} // ends a blocked receive (EINTR)

} // namespace

int main(int argc, char** argv) {
    const int samples = argc > 1 ? std::max(10, std::min(10000, std::atoi(argv[1]))) : 300;
    bench::keep_stdout();
    txtest::TempSandbox box;
    txtest::ConsoleCapture console; // the unit's traces stay out of the figures
    struct sigaction sa {};
    sa.sa_handler = on_alarm;
    ::sigaction(SIGALRM, &sa, nullptr);

    txtest::write_file(box.path("root/var/msgqueue"), "");
    if (iServerMsgQidInit() != 0) {
        std::fprintf(stderr, "peer_to_codec: no queue\n");
        return 1;
    }
    vTcpServerSetListenAddr(txtest::kLoopback, 0);
    vTcpServerSetFrameHandler(vNetServerMsgExecute);
    if (iTcpServerTskCreate(txtest::kLoopback, sizeof txtest::kLoopback) != 0 ||
        !txtest::eventually([] { return iTcpServerListenPort() > 0; }, 3000)) {
        std::fprintf(stderr, "peer_to_codec: no peer server\n");
        return 1;
    }
    platform::Fd peer =
        txtest::tcp_connect(txtest::kLoopback, static_cast<std::uint16_t>(iTcpServerListenPort()));
    // Each frame on its own segment at once, as the peer unit sends them.
    const int one = 1;
    (void)::setsockopt(peer.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const NetFrameBytes hello = txtest::peer_hello();
    if (!peer.valid() || !txtest::send_all(peer.get(), hello.data(), hello.size()) ||
        !txtest::eventually([] { return ClientSocket_connected.load() == kPeerConnected; }, 3000)) {
        std::fprintf(stderr, "peer_to_codec: the peer did not connect\n");
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    MsgQueueBuf m{};
    while (::msgrcv(iServerMsgId.load(), &m, sizeof m.mtext, MSG_TYPE_TO_CODEC, IPC_NOWAIT) >= 0) {
    }

    std::vector<double> ms;
    for (int i = 0; i < samples; ++i) {
        cVideoDecResolution.store(0); // decoder stopped: the next frame starts it
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const NetFrameBytes f = txtest::peer_frame(PEER_CMD_START_DECODE, 24);
        const Clock::time_point sent = Clock::now();
        if (!txtest::send_all(peer.get(), f.data(), f.size()))
            break;
        ::alarm(3);
        const ssize_t n = ::msgrcv(iServerMsgId.load(), &m, sizeof m.mtext, MSG_TYPE_TO_CODEC, 0);
        ::alarm(0);
        if (n < 0) {
            std::fprintf(stderr, "sample %d: no queue message\n", i);
            continue;
        }
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
        if (ms.back() > 10.0)
            std::fprintf(stderr, "sample %d: %.1f ms\n", i, ms.back());
    }
    bench::row("peer command to codec queue message (start-decode frame in, start message out, "
               "in process on loopback)",
               bench::fmt("p50 %.3f ms, p99 %.3f ms, max %.3f ms, %zu samples", bench::pct(ms, 0.5),
                          bench::pct(ms, 0.99), bench::pct(ms, 1.0), ms.size()),
               "p99 <= 1 ms");
    peer.reset();
    (void)iTcpServerTskStop();
    ::msgctl(iServerMsgId.load(), IPC_RMID, nullptr);
    return 0;
}
