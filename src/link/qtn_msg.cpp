// The connection to the Wi-Fi module and the frames the unit sends on it.
#include "link/qtn_msg.h"

#include <cstring>
#include <mutex>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "platform/fd_io.h"
#include "platform/platform.h"

// Atomic so senders and readers can test it without the lock; it is only written under m_linkLock.
std::atomic<int> Client_socket{-1};

namespace {

// Publishing, breaking, closing and sending happen under this lock.
std::mutex m_linkLock;
// The descriptor the status thread opened; it stays allocated after a break
// until that thread closes it.
int m_ownedFd = -1;
// Changed under m_linkLock at every publish and break.
std::atomic<std::uint32_t> m_linkGen{0};

// Needs m_linkLock.
void break_locked() {
    // Shutdown rather than close wakes the status thread's pending receive while the descriptor
    // number stays allocated, so no other open can reuse it meanwhile.
    const int fd = Client_socket.load();
    if (fd >= 0)
        ::shutdown(fd, SHUT_RDWR);
    Client_socket.store(-1);
    // The new generation lets the status thread tell what arrived on the broken connection from
    // what arrives on a later one.
    m_linkGen.fetch_add(1);
}

NetMsg cleared(std::uint32_t cmd) {
    NetMsg m;
    std::memset(&m, 0, sizeof m);
    m.cmd = cmd;
    m.origin = NET_MSG_ORIGIN_UNIT;
    return m;
}

} // namespace

int iQtnNetMsgSend(const NetMsg* msg) {
    if (msg == nullptr) {
        platform::console_printf("Invalid param.\n");
        return -1;
    }
    NetFrameBytes frame;
    // Encoded before the lock is taken, so the lock covers only the send itself.
    vNetMsgEncode(*msg, frame);
    bool failed = false;
    {
        std::lock_guard<std::mutex> hold(m_linkLock);
        const int fd = Client_socket.load();
        if (fd < 0) {
            platform::console_printf("Please Connect first.\n");
            return -1;
        }
        // All 524 bytes go out under the lock, so frames of different threads never interleave;
        // the SO_SNDTIMEO set at publish bounds how long this can block.
        failed = !platform::send_all(fd, frame.data(), frame.size());
        // After a failed send an unknown part of the frame may be on the wire, so the connection
        // is broken rather than used again.
        if (failed)
            break_locked();
    }
    if (failed) {
        platform::console_printf("Server MSG send failed.\n");
        return -1;
    }
    return 0;
}

int iQtnMsgRebootNotice() {
    const NetMsg m = cleared(QTN_CMD_REBOOT_NOTICE);
    return iQtnNetMsgSend(&m);
}

int iQtnMsgSetChannelFreq(std::uint8_t code) {
    NetMsg m = cleared(QTN_CMD_SET_CHANNEL);
    m.param = code;
    // Byte 13 stays zero here; the DFS variant puts its channel in byte 14, data[1].
    m.data[0] = 0;
    return iQtnNetMsgSend(&m);
}

int iQtnMsgSetDfsChannel(std::uint8_t channel) {
    NetMsg m = cleared(QTN_CMD_SET_CHANNEL);
    m.param = QTN_CHANNEL_PARAM_DFS;
    m.data[0] = 0;
    m.data[1] = channel;
    return iQtnNetMsgSend(&m);
}

int iQtnMsgSetSsid(const unsigned char* ssid16) {
    NetMsg m = cleared(QTN_CMD_SET_SSID);
    if (ssid16 != nullptr)
        std::memcpy(pNetMsgText(&m), ssid16, QTN_TEXT_LEN);
    return iQtnNetMsgSend(&m);
}

int iQtnMsgSetPasswd(const unsigned char* psk16) {
    NetMsg m = cleared(QTN_CMD_SET_PASSWD);
    if (psk16 != nullptr)
        std::memcpy(pNetMsgText(&m), psk16, QTN_TEXT_LEN);
    return iQtnNetMsgSend(&m);
}

int iQtnMsgSetWds(const WdsInfo& info) {
    NetMsg m = cleared(QTN_CMD_SET_WDS);
    std::memcpy(pNetMsgText(&m), &info, sizeof info);
    return iQtnNetMsgSend(&m);
}

int iQtnMsgStatusRequest() {
    NetMsg m = cleared(QTN_CMD_GET_STATUS);
    // Replaces the unit origin that cleared() set.
    m.origin = NET_MSG_ORIGIN_STATUS_REQUEST;
    return iQtnNetMsgSend(&m);
}

int iQtnLinkPublish(int fd) {
    timeval tv{};
    tv.tv_sec = QTN_SEND_TIMEOUT_MS / 1000;
    // E.g. 1000 ms gives 1 s and 0 µs.
    tv.tv_usec = (QTN_SEND_TIMEOUT_MS % 1000) * 1000;
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    std::lock_guard<std::mutex> hold(m_linkLock);
    // Only one descriptor is owned at a time, and the old one is released only by vQtnLinkClose,
    // so a second one is closed and refused.
    if (m_ownedFd >= 0) {
        ::close(fd);
        return -1;
    }
    // Ownership, generation and the published descriptor change together under the lock, so a
    // sender never sees a descriptor this module does not own.
    m_ownedFd = fd;
    m_linkGen.fetch_add(1);
    Client_socket.store(fd);
    return 0;
}

void vQtnLinkBreak() {
    std::lock_guard<std::mutex> hold(m_linkLock);
    break_locked();
}

void vQtnLinkClose() {
    std::lock_guard<std::mutex> hold(m_linkLock);
    break_locked();
    // Closed only after the break and under the lock, so no sender can still be writing to this
    // number.
    if (m_ownedFd >= 0)
        ::close(m_ownedFd);
    m_ownedFd = -1;
}

// Read without the lock; two differing readings mean a publish or break happened between them.
std::uint32_t uiQtnLinkGeneration() {
    return m_linkGen.load();
}
