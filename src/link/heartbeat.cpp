// The heartbeat with the peer unit: answers, loss detection and its actions.
#include "link/heartbeat.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "codec/msg_server.h"
#include "core/main_state.h"
#include "core/osa_thr.h"
#include "core/supervision.h"
#include "link/peer_state.h"
#include "link/tcp_server.h"
#include "platform/fd.h"
#include "platform/platform.h"

std::atomic<int> iHeartbeatSocket{-1};

namespace {

constexpr std::uint32_t kDecodeLostMark = 255;
// Pause before the socket is made again after a failed wait or receive, so
// that a failure that repeats does not spin.
constexpr int kRebuildPauseMs = 1000;

std::atomic<in_addr_t> m_bindAddr{htonl(INADDR_ANY)};
std::atomic<std::uint16_t> m_bindPort{HEARTBEAT_PORT};
std::atomic<int> m_waitMs{HEARTBEAT_WAIT_MS};
std::atomic<bool> m_stop{false};

int wake_fd() {
    static platform::Fd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    return fd.get();
}

enum class Wait { datagram, timeout, failed, stop };

// One wait of at most ms for a datagram on sock.
Wait wait_datagram(int sock, int ms) {
    pollfd p[2] = {{sock, POLLIN, 0}, {wake_fd(), POLLIN, 0}};
    const int n = ::poll(p, wake_fd() >= 0 ? 2 : 1, ms);
    if (m_stop.load())
        return Wait::stop;
    if (n < 0)
        return errno == EINTR ? Wait::timeout : Wait::failed;
    if (n == 0)
        return Wait::timeout;
    return (p[0].revents & POLLIN) != 0 ? Wait::datagram : Wait::failed;
}

// A pause that a stop request ends early. True on a stop.
bool pause_ms(int ms) {
    pollfd p{wake_fd(), POLLIN, 0};
    if (p.fd < 0 || ::poll(&p, 1, ms) < 0)
        platform::sleep_us(static_cast<std::uint32_t>(ms) * 1000u);
    return m_stop.load();
}

void answer(int sock, const sockaddr_in& to) {
    HeartbeatAnswer a;
    vHeartbeatBuildAnswer(&a);
    (void)::sendto(sock, &a, sizeof a, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to),
                   sizeof to);
}

// Serves the bound socket until a wait or receive fails (false) or a stop is
// requested (true).
bool serve(int sock) {
    platform::console_printf("\n\r [host] vpHeartbeatProcess started.\n");
    std::uint8_t buf[HEARTBEAT_RECV_MAX];
    for (;;) {
        vHeartbeatLossCheck();
        switch (wait_datagram(sock, m_waitMs.load())) {
        case Wait::stop:
            return true;
        case Wait::failed:
            platform::console_printf(
                "\n\r [host] ***************select erro***********************.\n");
            return false;
        case Wait::timeout: {
            const int misses = disconnect_counter.fetch_add(1) + 1;
            platform::console_printf(
                "\n\r [host] ***************select timeout %d***********************.\n", misses);
            break;
        }
        case Wait::datagram: {
            sockaddr_in from{};
            socklen_t flen = sizeof from;
            const ssize_t n = ::recvfrom(sock, buf, sizeof buf, MSG_DONTWAIT,
                                         reinterpret_cast<sockaddr*>(&from), &flen);
            if (n < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                    break;
                platform::console_printf("\n\r [host] Recev Client Socket failed.\n");
                return false;
            }
            if (n == 0) {
                platform::console_printf("vpHeartbeatProcess  recv a 0 Length message.\n");
                break;
            }
            int none = kPeerNone;
            (void)ClientSocket_connected.compare_exchange_strong(none, kPeerHeard);
            disconnect_counter.store(0);
            answer(sock, from);
            break;
        }
        }
    }
}

} // namespace

void vHeartbeatBuildAnswer(HeartbeatAnswer* pAnswer) {
    std::memset(pAnswer, 0, sizeof *pAnswer);
    pAnswer->ucFormat = static_cast<std::uint8_t>(m_videoFomat.load() & 0xFF);
    pAnswer->ucBitRate = static_cast<std::uint8_t>(m_videoBit.load() & 0xFF);
    std::memcpy(pAnswer->text, HEARTBEAT_ANSWER_TEXT, sizeof HEARTBEAT_ANSWER_TEXT);
}

void vHeartbeatLossCheck() {
    if (disconnect_counter.load() <= HEARTBEAT_MAX_MISSES)
        return;
    // Tested again under the link lock: a connection accepted meanwhile has
    // restarted the count.
    std::lock_guard<std::mutex> link(peer_link_lock());
    if (disconnect_counter.load() <= HEARTBEAT_MAX_MISSES)
        return;
    platform::console_printf(
        "\n\r [host] ***************network connect timeout***********************.\n");
    disconnect_counter.store(0);
    if (ClientSocket_connected.load() <= 0)
        return; // no peer had been seen: nothing to undo
    if (gVideoDecResolution.load() != 0)
        gVideoDecResolution.store(kDecodeLostMark);
    if (gVideoEncResolution.load() != 0) {
        (void)iMsgQueueStopVideoCapEncProc();
        gVideoEncResolution.store(0);
    }
    (void)iTcpServerTskExit();
    (void)iTcpServerTskCreate(nullptr, 0);
    ClientSocket_connected.store(kPeerNone);
}

void* vpHeartbeatProcess(void*) {
    while (!m_stop.load()) {
        platform::Fd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        if (!sock.valid()) {
            platform::console_printf("\n\r [host] Create iHeartbeatSocket Socket failed.\n");
            return nullptr;
        }
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = m_bindAddr.load();
        addr.sin_port = htons(m_bindPort.load());
        if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            platform::console_printf("\n\r [host] Bind iHeartbeatSocket Socket failed: %s.\n",
                                     std::strerror(errno));
            return nullptr;
        }
        iHeartbeatSocket.store(sock.get());
        const bool stopped = serve(sock.get());
        iHeartbeatSocket.store(-1);
        if (stopped)
            break;
        sock.reset();
        if (pause_ms(kRebuildPauseMs))
            break;
    }
    return nullptr;
}

void vHeartbeatSetListenAddr(const char* cpIp, std::uint16_t usPort) {
    in_addr a{};
    a.s_addr = htonl(INADDR_ANY);
    if (cpIp != nullptr)
        (void)::inet_pton(AF_INET, cpIp, &a);
    m_bindAddr.store(a.s_addr);
    m_bindPort.store(usPort);
}

void vHeartbeatSetWaitMs(int iMs) {
    m_waitMs.store(iMs > 0 ? iMs : HEARTBEAT_WAIT_MS);
}

int iHeartbeatTskStop(pthread_t* pThread) {
    m_stop.store(true);
    const std::uint64_t one = 1;
    (void)!::write(wake_fd(), &one, sizeof one);
    const int rc = OSA_thrJoin(pThread);
    std::uint64_t drained = 0;
    (void)!::read(wake_fd(), &drained, sizeof drained);
    m_stop.store(false);
    return rc;
}
