// The serial-bridge thread between the camera's port and the peer link.
#include "link/uart_manager.h"

#include <array>
#include <atomic>
#include <cstring>
#include <mutex>

#include "base/liveness.h"
#include "base/stoppable.h"
#include "hw/uart_driver.h"
#include "link/net_msg.h"
#include "link/peer_msg.h"
#include "link/peer_state.h"
#include "platform/platform.h"

namespace {

static_assert(UART_PACKET_MAX == static_cast<int>(PEER_UART_DATA_MAX),
              "a packet is the largest block of one serial-data frame");

// The packet being gathered and its times. Used by the bridge thread only; the
// lock makes the test accessors safe beside it.
std::mutex m_lock;
std::array<std::uint8_t, UART_PACKET_MAX> m_bufferRev{};
int m_bufferLen = 0;
std::uint32_t m_lastByteMs = 0;
std::uint32_t m_lastSendMs = 0;
// Set when a send failed: the packet is kept and tried again by the trickle
// rule alone, so a connection that is not there is not hammered.
bool m_sendFailed = false;

Stoppable m_worker;
std::atomic<unsigned long> m_wakeups{0};

// Signed difference of two wrapping millisecond stamps.
std::int32_t since(std::uint32_t now, std::uint32_t then) {
    return static_cast<std::int32_t>(now - then);
}

void send_locked(std::uint32_t nowMs) {
    const bool sent =
        iNetServerMsgSetUartData(m_bufferRev.data(), static_cast<unsigned short>(m_bufferLen)) == 0;
    m_lastSendMs = nowMs;
    m_sendFailed = !sent;
    if (sent) {
        m_bufferLen = 0;
        m_bufferRev.fill(0);
    }
}

int send_due_locked(std::uint32_t nowMs) {
    if (m_bufferLen == 0)
        return -1;
    const std::int32_t quiet = since(nowMs, m_lastByteMs);
    const std::int32_t trickle = since(nowMs, m_lastSendMs);
    if ((!m_sendFailed && quiet > UART_QUIET_MS) || trickle > UART_TRICKLE_MS) {
        send_locked(nowMs);
        if (m_bufferLen == 0)
            return -1;
    }
    // Time until the first rule that can fire next.
    std::int32_t due = UART_TRICKLE_MS + 1 - since(nowMs, m_lastSendMs);
    if (!m_sendFailed) {
        const std::int32_t quiet_due = UART_QUIET_MS + 1 - since(nowMs, m_lastByteMs);
        if (quiet_due < due)
            due = quiet_due;
    }
    return due < 1 ? 1 : static_cast<int>(due);
}

} // namespace

void vUartManagerReset() {
    std::lock_guard<std::mutex> hold(m_lock);
    m_bufferRev.fill(0);
    m_bufferLen = 0;
    m_lastByteMs = 0;
    m_lastSendMs = 0;
    m_sendFailed = false;
}

int iUartManagerSendDue(std::uint32_t nowMs) {
    std::lock_guard<std::mutex> hold(m_lock);
    return send_due_locked(nowMs);
}

int iUartManagerTakeBytes(std::uint32_t nowMs) {
    std::lock_guard<std::mutex> hold(m_lock);
    const int room = UART_PACKET_MAX - m_bufferLen;
    if (room <= 0)
        return 0;
    const int n = UartDriver_read(m_bufferRev.data() + m_bufferLen, static_cast<std::size_t>(room));
    if (n <= 0)
        return n;
    m_bufferLen += n;
    m_lastByteMs = nowMs;
    if (m_bufferLen == UART_PACKET_MAX)
        send_locked(nowMs);
    return n;
}

int iUartManagerPending() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_bufferLen;
}

unsigned long ulUartManagerWakeups() {
    return m_wakeups.load();
}

void* UartManager_poll(void* /*pArg*/) {
    // Watched from its start: the port's set-up is part of its first pass.
    const LivenessScope live(LiveThread::Camera);
    vUartManagerReset();
    if (UartDriver_open(UART_CAMERA_PORT) < 0) {
        platform::console_printf("\n\r [host] Open Uart Fail\n");
        return nullptr;
    }
    const UartLineRecord initial{4, 0, 0, 0}; // 115200 8N1
    if (UartDriver_setOpt(&initial) != 0) {
        platform::console_printf("\n\r [host] Config Uart Error\n");
        return nullptr;
    }
    platform::console_printf("\n\r [host] Uart Manager Poll\n");

    while (!m_worker.stopping()) {
        vLivenessPass(LiveThread::Camera);
        // Drops of the peer's writes that the console has not been told of
        // yet (the pass comes at least once a second).
        vUartDriverReportDrops();
        if (ClientSocket_connected.load() != kPeerConnected) {
            // Bytes arriving meanwhile wait in the driver's input queue.
            (void)m_worker.pause_ms(UART_NO_PEER_WAIT_MS);
            continue;
        }
        const int due = iUartManagerSendDue(platform::clock_ms());
        const int wait_ms = due < 0 ? UART_IDLE_WAIT_MS : due;
        if (iUartManagerPending() >= UART_PACKET_MAX) {
            // A full packet that could not go: no room to read into.
            m_wakeups.fetch_add(1);
            (void)m_worker.pause_ms(wait_ms);
            continue;
        }
        const UartWaitResult r = UartDriver_wait(wait_ms, m_worker.wake_fd());
        m_wakeups.fetch_add(1);
        switch (r) {
        case UART_WAIT_READABLE:
            (void)iUartManagerTakeBytes(platform::clock_ms());
            break;
        case UART_WAIT_WOKEN:
            // A stop: the loop ends. The wake-up stays until the join.
            break;
        case UART_WAIT_HANGUP:
            // Nobody holds the other end of the line: nothing to read until
            // someone does; the packet's deadline still holds.
            (void)m_worker.pause_ms(wait_ms);
            break;
        case UART_WAIT_TIMEOUT:
            break;
        }
    }
    return nullptr;
}

int iUartManagerTskStop(pthread_t* pThread) {
    return m_worker.stop_and_join(pThread);
}
