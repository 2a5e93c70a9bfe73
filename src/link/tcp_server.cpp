// The peer server: listening socket, the one peer connection, the message
// thread and the send path.
#include "link/tcp_server.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/journal.h"
#include "base/liveness.h"
#include "base/osa_thr.h"
#include "base/stoppable.h"
#include "codec/msg_server.h"
#include "link/frame_reader.h"
#include "link/peer_state.h"
#include "platform/fd.h"
#include "platform/fd_io.h"
#include "platform/platform.h"

std::atomic<int> iServerSocket{-1};
std::atomic<int> iExitProcess{0};
pthread_t gNetAcceptThread{};
pthread_t gNetProThread{};

namespace {

constexpr unsigned kThreadStack = 10240;
// The accept thread looks at the connection, and the message thread waits for
// one, once a second.
constexpr int kPollMs = 1000;
// A frame that cannot go out within this time counts as a failed send.
constexpr int kSendTimeoutMs = 3000;

// A peer that dies without closing (power cut, cable) is found by keepalive
// probes: the first after kKeepIdleS of silence, then every kKeepIntvlS, and
// the connection is dropped after kKeepCount unanswered ones. Data left
// unacknowledged for kUserTimeoutMs drops it too.
constexpr int kKeepIdleS = 5;
constexpr int kKeepIntvlS = 2;
constexpr int kKeepCount = 4;
constexpr unsigned kUserTimeoutMs = 15000;
static_assert(kKeepIdleS + kKeepIntvlS * kKeepCount <= 15, "a dead peer is found within 15 s");

// Thread starts and stops, the local address.
std::mutex m_taskLock;
char cLocalIpaddress[NET_LOCAL_IP_SIZE] = {};
bool m_acceptStarted = false; // an accept thread was started (and not joined)
bool m_msgRunning = false;    // a message thread runs and will serve
bool m_msgJoinable = false;   // a message thread was started and not joined

// The connection: publishing, closing and sending are done under this lock, so
// a sender never uses a descriptor that is being closed and two frames never
// mix on the wire. m_connGen counts every change of the connection; m_connPeer
// is the address it comes from.
std::mutex m_connLock;
std::uint32_t m_connGen = 0;
// Signalled when a connection is published or a stop is asked for, so that a
// message thread waiting for a connection serves its first frame at once.
std::condition_variable m_connReady;
in_addr_t m_connPeer = 0;
// Generation of the last connection on which a whole frame with a good header
// arrived: a connection whose generation is not here has said nothing yet.
std::atomic<std::uint32_t> m_heardGen{0xFFFFFFFFu};

// Listening address (tests move it to loopback) and the bound port.
std::atomic<in_addr_t> m_listenAddr{htonl(INADDR_ANY)};
std::atomic<std::uint16_t> m_listenPort{NET_SERVER_PORT};
std::atomic<int> m_boundPort{-1};

// Stop request (tests only) and the event that wakes every wait of the module.
Stoppable m_worker;

// What a frame from the peer leads to (vTcpServerSetFrameHandler).
std::atomic<PeerFrameHandler> m_frameHandler{nullptr};

// What the peer is to decode: the format of the last decode start (0: none, or
// forgotten once the encoder stopped for good) and the generation of the
// connection that was told it. Deciding on and sending a decode start happen
// under m_tellLock, so a late tell of an older format never follows a newer one.
// Order: m_tellLock before m_connLock.
std::mutex m_tellLock;
std::uint8_t m_decodeFormat = 0;
std::uint32_t m_toldGen = 0xFFFFFFFFu;

constexpr std::uint32_t kAnyConn = 0xFFFFFFFFu;

// Closes the connection when it is still the one of generation gen (kAnyConn:
// whichever is open). True when this call closed it; the journal then tells
// why the peer was lost (under the connection lock, so a "lost" never follows
// the "connected" of the connection that came next).
// With forget, the link state becomes "no peer" in the same step, so that a
// connection accepted right after cannot be taken for gone.
bool close_conn(std::uint32_t gen, const char* why, bool forget = false) {
    std::lock_guard<std::mutex> hold(m_connLock);
    const int fd = iServerSocket.load();
    if (fd < 0 || (gen != kAnyConn && gen != m_connGen))
        return false;
    ::shutdown(fd, SHUT_RDWR); // a receive blocked on the connection returns now
    ::close(fd);
    iServerSocket.store(-1);
    ++m_connGen;
    if (forget)
        ClientSocket_connected.store(kPeerNone);
    vJournalAdd(JournalCode::PeerLost, 0, 0, 0, why);
    return true;
}

bool is_current(std::uint32_t gen) {
    std::lock_guard<std::mutex> hold(m_connLock);
    return iServerSocket.load() >= 0 && gen == m_connGen;
}

// The message thread's own view of the connection: a duplicate descriptor and
// the generation it belongs to.
struct PeerConn {
    int fd = -1;
    std::uint32_t gen = 0;
};

PeerConn acquire_conn() {
    std::lock_guard<std::mutex> hold(m_connLock);
    PeerConn c;
    const int fd = iServerSocket.load();
    if (fd >= 0) {
        c.fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        c.gen = m_connGen;
    }
    return c;
}

// The message thread's wait while there is no connection: until one is
// published or a stop is asked for, at most ms.
void wait_for_conn(int ms) {
    std::unique_lock<std::mutex> hold(m_connLock);
    (void)m_connReady.wait_for(hold, std::chrono::milliseconds(ms), [] {
        return iServerSocket.load() >= 0 || m_worker.stopping() || iExitProcess.load() != 0;
    });
}

// Sends one frame on the connection; *gen is the generation it went out on.
// A failed send closes the connection. 0 or -1.
int send_msg(const NetMsg* msg, std::uint32_t* gen) {
    if (msg == nullptr) {
        platform::console_printf("\n\r [host] Invalid param.\n");
        return -1;
    }
    NetFrameBytes frame;
    vNetMsgEncode(*msg, frame);

    bool failed = false;
    {
        std::lock_guard<std::mutex> hold(m_connLock);
        const int fd = iServerSocket.load();
        if (fd < 0) {
            platform::console_printf("\n\r [host] iNetServerMsgSend Please Connect first.\n");
            return -1;
        }
        *gen = m_connGen;
        // A peer that does not read holds the send up to its time-out.
        vLivenessWaitSelf(kSendTimeoutMs);
        failed = !platform::send_all(fd, frame.data(), frame.size());
        if (failed) {
            ::shutdown(fd, SHUT_RDWR);
            ::close(fd);
            iServerSocket.store(-1);
            ++m_connGen;
            vJournalAdd(JournalCode::PeerLost, 0, 0, 0, "send failed");
        }
    }
    if (failed) {
        platform::console_printf("\n\r [host] Server MSG send failed.\n");
        return -1;
    }
    return 0;
}

// Command 6 for format, under m_tellLock: the connection it went out on has
// been told, and no other.
int send_decode_locked(std::uint8_t format) {
    NetMsg msg;
    std::memset(&msg, 0, sizeof msg);
    msg.cmd = PEER_CMD_START_DECODE;
    msg.origin = NET_MSG_ORIGIN_UNIT;
    msg.param = format;
    std::uint32_t gen = kAnyConn;
    const int rc = send_msg(&msg, &gen);
    m_toldGen = rc == 0 ? gen : kAnyConn;
    return rc;
}

// The connection of generation gen has greeted: it is told the format to
// decode, unless there is none or it was told already.
void tell_greeted(std::uint32_t gen) {
    std::lock_guard<std::mutex> tell(m_tellLock);
    if (m_decodeFormat == 0 || m_toldGen == gen || !is_current(gen))
        return;
    platform::console_printf("\n\r [host] peer greeted: told to decode %d\n", m_decodeFormat);
    (void)send_decode_locked(m_decodeFormat);
}

// Only one message thread runs at a time, so its frame buffer is the module's.
NetFrameReader m_reader;

// Serves the connection until it is gone or the thread is to stop. The thread
// then waits for the next connection.
void serve(int fd, std::uint32_t gen) {
    vNetFrameReaderReset(&m_reader);
    while (iExitProcess.load() == 0 && !m_worker.stopping()) {
        vLivenessPass(LiveThread::Peer);
        // Bounded, so that a quiet peer leaves the thread alive (its
        // liveness mark); a partial frame is kept across the slices.
        const int r = iNetFrameRead(&m_reader, fd, kPollMs);
        const int err = errno;
        if (r == NET_FRAME_TIMEOUT)
            continue;
        if (r == NET_FRAME_CLOSED && is_current(gen)) {
            // The peer closed the connection; it will connect again.
            platform::console_printf("\n\r [host] Server Get a 0 Length message.\n");
            (void)close_conn(gen, "close");
            return;
        }
        if (r != NET_FRAME_READY) {
            // A receive error, or the connection was closed on this side (command
            // 5, a failed send, iTcpServerTskExit, a new connection replacing it).
            if (m_worker.stopping())
                return;
            platform::console_printf("\n\r [host] Recev Server Socket failed.\n");
            // Keepalive or unacknowledged data that ran out of time: the peer
            // died without a word.
            (void)close_conn(gen, err == ETIMEDOUT ? "timeout" : "error");
            return;
        }
        const std::uint32_t header = uiNetFrameHeader(m_reader.buf);
        if (header != NET_MSG_HEADER) {
            // The stream has lost its framing (a stray or short write): every
            // later frame would be read shifted. The peer's next connection
            // starts aligned.
            platform::console_printf(
                "\n\r [host] Server frame header 0x%08X is wrong, connection closed.\n",
                static_cast<unsigned>(header));
            (void)close_conn(gen, "framing");
            return;
        }
        m_heardGen.store(gen);
        if (const PeerFrameHandler handle = m_frameHandler.load())
            handle(m_reader.buf);
        if (uiNetFrameCmd(m_reader.buf) == PEER_CMD_CLIENT_HELLO)
            tell_greeted(gen);
    }
}

// Options of an accepted peer connection: a send that cannot go out fails, and
// a dead peer is found by keepalive.
void set_conn_options(int fd) {
    const timeval sndto{kSendTimeoutMs / 1000, (kSendTimeoutMs % 1000) * 1000};
    const int on = 1;
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sndto, sizeof sndto);
    (void)::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepIdleS, sizeof kKeepIdleS);
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepIntvlS, sizeof kKeepIntvlS);
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepCount, sizeof kKeepCount);
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &kUserTimeoutMs, sizeof kUserTimeoutMs);
}

enum class Admit { fresh, replaced, refused };

// Takes the accepted connection fd from peer as the peer connection, or
// refuses it. One connection at a time: a new one replaces the open one when
// it comes from the address whose heartbeat the unit answers (the peer, however
// long another host has held the port), from the same address (the peer
// connecting again, perhaps after a reboot that left the old one half-open), or
// when the open one has not sent a single frame (another host holding the port,
// or a peer that never greeted) and is not the heartbeat's. Otherwise the new
// one is closed and the open one stays.
//
// The connection is published and the link state set under the peer link lock,
// so that this never falls between the steps of the heartbeat's loss sequence.
Admit admit(int fd, in_addr_t peer, const char* remote, in_addr_t& previous) {
    std::lock_guard<std::mutex> link(peer_link_lock());
    Admit how = Admit::fresh;
    {
        std::lock_guard<std::mutex> hold(m_connLock);
        const int open = iServerSocket.load();
        if (open >= 0) {
            const in_addr_t beating = gHeartbeatPeerAddr.load();
            const bool from_peer = beating != 0 && peer == beating;
            const bool open_is_peer = beating != 0 && m_connPeer == beating;
            const bool silent = m_heardGen.load() != m_connGen;
            if (peer != m_connPeer && !from_peer && (!silent || open_is_peer)) {
                ::close(fd);
                return Admit::refused;
            }
            previous = m_connPeer;
            ::shutdown(open, SHUT_RDWR); // its receiver returns and takes the new one
            ::close(open);
            how = Admit::replaced;
            vJournalAdd(JournalCode::PeerLost, 0, 0, 0, "replaced");
        }
        // The address is in place before the connection is served and before
        // the state says "connected": the supervision loop reports it to the
        // codec process on that change. The state is "connected" before the
        // message thread can take the connection: a command 5 on it, or its
        // end, must never be followed by a late "connected".
        vSetRemoteIpaddress(remote);
        disconnect_counter.store(0);
        ClientSocket_connected.store(kPeerConnected);
        iServerSocket.store(fd);
        m_connPeer = peer;
        ++m_connGen;
        vJournalAdd(JournalCode::PeerConnected, static_cast<std::int32_t>(ntohl(peer)));
    }
    m_connReady.notify_all();
    return how;
}

int thread_priority() {
    return sched_get_priority_max(SCHED_FIFO);
}

} // namespace

int iNetServerCloseConnection() {
    return close_conn(kAnyConn, "closed") ? 0 : -1;
}

int iNetServerReconnect() {
    return close_conn(kAnyConn, "reconnect", true) ? 0 : -1;
}

int iNetServerMsgSend(const NetMsg* msg) {
    std::uint32_t gen = kAnyConn;
    return send_msg(msg, &gen);
}

int iNetServerTellDecode(unsigned char ucFormat) {
    std::lock_guard<std::mutex> tell(m_tellLock);
    m_decodeFormat = ucFormat;
    return send_decode_locked(ucFormat);
}

void vNetServerForgetDecode() {
    std::lock_guard<std::mutex> tell(m_tellLock);
    m_decodeFormat = 0;
    m_toldGen = kAnyConn;
}

void* vpNetServerAcceptProcess(void*) {
    const LivenessScope live(LiveThread::PeerAccept);
    (void)close_conn(kAnyConn, "stop");
    platform::Fd lsock(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!lsock.valid()) {
        platform::console_printf("\n\r [host] Create Server Socket failed.\n");
        return nullptr;
    }
    platform::console_printf("\n\r [host] Create Server Socket OK.\n");

    const int on = 1;
    if (::setsockopt(lsock.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
        platform::console_printf("\n\r [host] setsockopt Server Socket failed.\n");
        return nullptr;
    }
    platform::console_printf("\n\r [host] setsockopt Server Socket ok.\n");

    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = m_listenAddr.load();
    addr.sin_port = htons(m_listenPort.load());
    if (::bind(lsock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        platform::console_printf("\n\r [host] Bind Server Socket failed.\n");
        return nullptr;
    }
    platform::console_printf("\n\r [host] Bind Server Socket OK.\n");

    if (::listen(lsock.get(), NET_SERVER_BACKLOG) != 0) {
        platform::console_printf("\n\r [host] Listen Server Socket failed.\n");
        return nullptr;
    }
    platform::console_printf("\n\r [host] Listen Server Socket OK.\n");
    socklen_t alen = sizeof addr;
    if (::getsockname(lsock.get(), reinterpret_cast<sockaddr*>(&addr), &alen) == 0)
        m_boundPort.store(ntohs(addr.sin_port));

    // The listening socket is watched all the time, so that a new connection
    // can replace the open one; while one is open, a look once a second tells
    // when it has gone.
    bool watching = false;
    while (!m_worker.stopping()) {
        vLivenessPass(LiveThread::PeerAccept);
        // Bounded also with no connection open: the pass marks the thread alive.
        pollfd p[2] = {{lsock.get(), POLLIN, 0}, {m_worker.wake_fd(), POLLIN, 0}};
        const int n = ::poll(p, 2, kPollMs);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            platform::console_printf("\n\r [host] Accept Server Socket failed.\n");
            break;
        }
        if (m_worker.stopping())
            break;
        if (watching && iServerSocket.load() < 0) {
            platform::console_printf("\n\r [host] restart Accept Server Socket\n");
            watching = false;
        }
        if ((p[0].revents & POLLIN) == 0)
            continue;

        sockaddr_in peer{};
        socklen_t plen = sizeof peer;
        const int fd =
            ::accept4(lsock.get(), reinterpret_cast<sockaddr*>(&peer), &plen, SOCK_CLOEXEC);
        if (fd < 0) {
            // A connection that went away before it was taken is no failure.
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED)
                continue;
            platform::console_printf("\n\r [host] Accept Server Socket failed.\n");
            break;
        }
        set_conn_options(fd);

        char remote[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &peer.sin_addr, remote, sizeof remote);
        in_addr_t previous = 0;
        const Admit how = admit(fd, peer.sin_addr.s_addr, remote, previous);
        if (how == Admit::refused) {
            platform::console_printf(
                "\n\r [host] refused client %s: the peer's connection is open.\n", remote);
            continue;
        }
        if (how == Admit::replaced) {
            char old[INET_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET, &previous, old, sizeof old);
            platform::console_printf("\n\r [host] new client replaces the connection of %s\n", old);
        }
        platform::console_printf(
            "\n\r [host] ***************accept a new client, ip:%s**********************\n",
            remote);
        // The state stayed "connected" across the replacement, so the supervision
        // loop does not report the address again: the codec process is told here
        // when it changed.
        if (how == Admit::replaced && previous != peer.sin_addr.s_addr)
            (void)iMsgQueueReportRemoteIp();
        watching = true;
    }
    m_boundPort.store(-1);
    return nullptr;
}

void* vpNetServerMsgProcess(void*) {
    const LivenessScope live(LiveThread::Peer);
    std::uint32_t served = kAnyConn;
    for (;;) {
        vLivenessPass(LiveThread::Peer);
        if (m_worker.stopping()) {
            std::lock_guard<std::mutex> hold(m_taskLock);
            m_msgRunning = false;
            break;
        }
        if (iExitProcess.load() != 0) {
            // iTcpServerTskCreate clears the flag under the same lock when it
            // finds this thread still running: then it goes on serving.
            std::lock_guard<std::mutex> hold(m_taskLock);
            if (iExitProcess.load() != 0) {
                m_msgRunning = false;
                break;
            }
            continue;
        }
        PeerConn c = acquire_conn();
        if (c.fd < 0) {
            wait_for_conn(kPollMs);
            continue;
        }
        platform::Fd own(c.fd);
        served = c.gen;
        platform::console_printf("\n\r [host] vpNetServerMsgProcess started.\n");
        serve(own.get(), c.gen);
    }
    platform::console_printf("\n\r [host] vpNetServerMsgProcess EXIT.\n");
    if (served != kAnyConn)
        (void)close_conn(served, "stop");
    return nullptr;
}

int iTcpServerTskCreate(const char* cpIpaddress, int iIplen) {
    platform::console_printf("\n\r [host] NET: Create Server message process task.\n");
    std::lock_guard<std::mutex> hold(m_taskLock);
    if (cpIpaddress == nullptr || iIplen >= 17) {
        platform::console_printf("\n\r [host] Invalid param, cpIpaddress = %ld, iIplen = %d\n",
                                 static_cast<long>(reinterpret_cast<std::intptr_t>(cpIpaddress)),
                                 iIplen);
    } else {
        std::memset(cLocalIpaddress, 0, sizeof cLocalIpaddress);
        const std::size_t room = sizeof cLocalIpaddress - 1;
        const std::size_t limit = iIplen > 0 ? static_cast<std::size_t>(iIplen) : 0;
        std::size_t n = 0;
        while (n < limit && n < room && cpIpaddress[n] != '\0')
            ++n;
        std::memcpy(cLocalIpaddress, cpIpaddress, n);
    }
    platform::console_printf("\n\r [host] Local Ipaddress = %s\n", cLocalIpaddress);

    if (cpIpaddress != nullptr && !m_acceptStarted) {
        if (OSA_thrCreate(&gNetAcceptThread, vpNetServerAcceptProcess, thread_priority(),
                          kThreadStack, nullptr) != 0) {
            platform::console_printf(
                "\n\r [host] NET: vpNetServerMsgProcess thread create failed...\n");
            return -1;
        }
        m_acceptStarted = true;
    }

    iExitProcess.store(0);
    if (m_msgRunning) {
        // The running thread goes back to waiting for a connection and serves
        // the next one; a second receiver would race it for the bytes.
        platform::console_printf("\n\r [host] NET: Server message process task still running.\n");
        return 0;
    }
    if (m_msgJoinable) {
        (void)OSA_thrJoin(&gNetProThread); // it has ended: it cleared m_msgRunning
        m_msgJoinable = false;
    }
    m_msgRunning = true;
    if (OSA_thrCreate(&gNetProThread, vpNetServerMsgProcess, thread_priority(), kThreadStack,
                      nullptr) != 0) {
        m_msgRunning = false;
        platform::console_printf(
            "\n\r [host] NET: vpNetServerMsgProcess thread create failed...\n");
        return -1;
    }
    m_msgJoinable = true;
    platform::console_printf("\n\r [host] NET: Server message process task Created OK.\n");
    return 0;
}

int iTcpServerTskExit(const char* why) {
    (void)close_conn(kAnyConn, why);
    return 0;
}

void vTcpServerSetFrameHandler(PeerFrameHandler fn) {
    m_frameHandler.store(fn);
}

void vTcpServerGetLocalIpaddress(char (&out)[NET_LOCAL_IP_SIZE]) {
    std::lock_guard<std::mutex> hold(m_taskLock);
    std::memcpy(out, cLocalIpaddress, sizeof out);
}

void vTcpServerSetListenAddr(const char* cpIp, std::uint16_t usPort) {
    in_addr a{};
    a.s_addr = htonl(INADDR_ANY);
    if (cpIp != nullptr)
        (void)::inet_pton(AF_INET, cpIp, &a);
    m_listenAddr.store(a.s_addr);
    m_listenPort.store(usPort);
}

int iTcpServerListenPort() {
    return m_boundPort.load();
}

bool bTcpServerMsgTaskRunning() {
    std::lock_guard<std::mutex> hold(m_taskLock);
    return m_msgRunning;
}

int iTcpServerTskStop() {
    m_worker.request_stop();
    {
        std::lock_guard<std::mutex> hold(m_connLock); // a waiter sees the stop or the signal
    }
    m_connReady.notify_all();
    (void)close_conn(kAnyConn, "stop");

    bool accept_thread = false;
    bool msg_thread = false;
    {
        std::lock_guard<std::mutex> hold(m_taskLock);
        accept_thread = m_acceptStarted;
        msg_thread = m_msgJoinable;
    }
    // Joined without the lock: an ending message thread takes it.
    if (accept_thread)
        (void)OSA_thrJoin(&gNetAcceptThread);
    if (msg_thread)
        (void)OSA_thrJoin(&gNetProThread);

    std::lock_guard<std::mutex> hold(m_taskLock);
    m_acceptStarted = false;
    m_msgJoinable = false;
    m_msgRunning = false;
    (void)close_conn(kAnyConn, "stop");
    vNetServerForgetDecode();
    iExitProcess.store(0);
    m_worker.reset();
    return 0;
}
