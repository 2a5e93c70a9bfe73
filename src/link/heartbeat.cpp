// The heartbeat with the peer unit: answers, loss detection and its actions.
#include "link/heartbeat.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/journal.h"
#include "base/liveness.h"
#include "base/stoppable.h"
#include "base/unit_state.h"
#include "codec/msg_server.h"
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
Stoppable m_worker;
// The heartbeat declared the peer lost and has not heard it since: its next
// datagram is the heartbeat coming back (once in the journal per loss).
std::atomic<bool> m_lost{false};

enum class Wait { datagram, timeout, failed, stop };

// One wait of at most ms for a datagram on sock. A signal that interrupts it
// is no time-out: the wait goes on for the rest of the time (monotonic clock).
Wait wait_datagram(int sock, int ms) {
    const std::uint64_t deadline = platform::clock_us() + static_cast<std::uint64_t>(ms) * 1000u;
    int left = ms;
    for (;;) {
        pollfd p[2] = {{sock, POLLIN, 0}, {m_worker.wake_fd(), POLLIN, 0}};
        const int n = ::poll(p, m_worker.wake_fd() >= 0 ? 2 : 1, left);
        if (m_worker.stopping())
            return Wait::stop;
        if (n < 0 && errno == EINTR) {
            const std::uint64_t now = platform::clock_us();
            if (now >= deadline)
                return Wait::timeout;
            left = static_cast<int>((deadline - now + 999u) / 1000u);
            continue;
        }
        if (n < 0)
            return Wait::failed;
        if (n == 0)
            return Wait::timeout;
        return (p[0].revents & POLLIN) != 0 ? Wait::datagram : Wait::failed;
    }
}

// Answers go out at kAnswersPerSecond at most, in bursts of up to
// kAnswerBurst; a flood costs no more than that, and two units (or a unit and
// an echo service) cannot bounce datagrams at full speed.
constexpr std::uint64_t kAnswersPerSecond = 20;
constexpr std::uint64_t kAnswerBurst = 10;
constexpr std::uint64_t kOneAnswer = 1000000; // token of one answer, in microsecond-answers

class AnswerBudget {
public:
    // True when an answer may go out now (and takes it from the budget).
    bool take() {
        const std::uint64_t now = platform::clock_us();
        const std::uint64_t full = kAnswerBurst * kOneAnswer;
        if (!started_) {
            started_ = true;
            tokens_ = full;
        } else if (now > last_) {
            const std::uint64_t gained = (now - last_) * kAnswersPerSecond;
            tokens_ = gained >= full - tokens_ ? full : tokens_ + gained;
        }
        last_ = now;
        if (tokens_ < kOneAnswer)
            return false;
        tokens_ -= kOneAnswer;
        return true;
    }

private:
    bool started_ = false;
    std::uint64_t last_ = 0;
    std::uint64_t tokens_ = 0;
};

bool is_loopback(in_addr_t a) {
    return (ntohl(a) >> 24) == IN_LOOPBACKNET;
}

// True when the datagram came from this very socket (own address and port),
// so that answering it would answer ourselves. Bound to every address, "own
// address" is any address of the unit: the kernel routes a datagram for one of
// its own addresses with that address as the source, so a socket connected to
// the sender tells (any 127.x.x.x counts as own). When the probe cannot be made
// the datagram counts as foreign; the answer budget still bounds a loop.
bool from_own_socket(const sockaddr_in& own, const sockaddr_in& from) {
    if (from.sin_port != own.sin_port)
        return false;
    if (own.sin_addr.s_addr != htonl(INADDR_ANY))
        return from.sin_addr.s_addr == own.sin_addr.s_addr;
    if (is_loopback(from.sin_addr.s_addr))
        return true;
    platform::Fd probe(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!probe.valid() ||
        ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0)
        return false;
    sockaddr_in src{};
    socklen_t len = sizeof src;
    if (::getsockname(probe.get(), reinterpret_cast<sockaddr*>(&src), &len) != 0)
        return false;
    return src.sin_addr.s_addr == from.sin_addr.s_addr;
}

// True when the datagram is itself a heartbeat answer (of this unit or another
// one, or echoed back): it carries the answer text where an answer has it.
bool is_answer(const std::uint8_t* buf, std::size_t len) {
    constexpr std::size_t at = offsetof(HeartbeatAnswer, text);
    return len >= at + sizeof HEARTBEAT_ANSWER_TEXT &&
           std::memcmp(buf + at, HEARTBEAT_ANSWER_TEXT, sizeof HEARTBEAT_ANSWER_TEXT) == 0;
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
    sockaddr_in own{};
    socklen_t own_len = sizeof own;
    if (::getsockname(sock, reinterpret_cast<sockaddr*>(&own), &own_len) != 0)
        own.sin_port = 0; // cannot happen on a bound socket; then nothing counts as own
    AnswerBudget budget;
    std::uint8_t buf[HEARTBEAT_RECV_MAX];
    for (;;) {
        vLivenessPass(LiveThread::Heartbeat);
        vHeartbeatLossCheck();
        const int wait_ms = m_waitMs.load();
        vLivenessWait(LiveThread::Heartbeat, static_cast<std::uint32_t>(wait_ms));
        switch (wait_datagram(sock, wait_ms)) {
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
            // Our own datagrams and answers are not the peer's: they are
            // neither answered nor counted.
            if (from_own_socket(own, from) || is_answer(buf, static_cast<std::size_t>(n)))
                break;
            int none = kPeerNone;
            (void)ClientSocket_connected.compare_exchange_strong(none, kPeerHeard);
            disconnect_counter.store(0);
            gHeartbeatPeerAddr.store(from.sin_addr.s_addr);
            if (m_lost.exchange(false))
                vJournalAdd(JournalCode::HeartbeatBack,
                            static_cast<std::int32_t>(ntohl(from.sin_addr.s_addr)));
            if (budget.take())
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
    const int misses = disconnect_counter.exchange(0);
    // Without a peer heard since the last loss the count only runs on: the
    // journal has told that loss already (or no peer was ever heard).
    if (gHeartbeatPeerAddr.exchange(0) != 0) {
        m_lost.store(true);
        vJournalAdd(JournalCode::HeartbeatLost, misses);
    }
    if (ClientSocket_connected.load() <= 0)
        return; // no peer had been seen: nothing to undo
    if (gVideoDecResolution.load() != 0)
        gVideoDecResolution.store(kDecodeLostMark);
    if (gVideoEncResolution.load() != 0) {
        (void)iMsgQueueStopVideoCapEncProc();
        gVideoEncResolution.store(0);
    }
    // The encoder stays stopped: the peer's next connection is not told a
    // format, the supervision loop's first start tells it.
    vNetServerForgetDecode();
    gPeerLossCount.fetch_add(1);
    (void)iTcpServerTskExit("timeout");
    (void)iTcpServerTskCreate(nullptr, 0);
    ClientSocket_connected.store(kPeerNone);
}

void* vpHeartbeatProcess(void*) {
    const LivenessScope live(LiveThread::Heartbeat);
    while (!m_worker.stopping()) {
        vLivenessPass(LiveThread::Heartbeat);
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
        vLivenessWait(LiveThread::Heartbeat, kRebuildPauseMs);
        if (m_worker.pause_ms(kRebuildPauseMs))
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
    const int rc = m_worker.stop_and_join(pThread);
    m_lost.store(false);
    return rc;
}
