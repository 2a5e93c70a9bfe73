// The status link with the Wi-Fi module and what its reports drive.
#include "link/wifi_status.h"

#include <arpa/inet.h>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/journal.h"
#include "base/liveness.h"
#include "base/osa_thr.h"
#include "base/signal_bars.h"
#include "base/stoppable.h"
#include "base/unit_state.h"
#include "codec/msg_server.h"
#include "link/qtn_msg.h"
#include "link/wifi_channel.h"
#include "params/ctrl_sys_param.h"
#include "platform/fd.h"
#include "platform/platform.h"

namespace {

constexpr unsigned short kBitRateAuto = 5;
constexpr std::size_t kAddrText = 16;
// Unasked bytes dropped before a request: at most this many reads of the
// scratch buffer; a module that still has more is flooding the link.
constexpr int kMaxDiscardReads = 64;

// The last record; readers copy it under the lock.
std::mutex m_infoLock;
WifiAllInfo wifi_all_info{};
// Whether a record was stored, and on which connection (uiQtnLinkGeneration).
bool m_infoStored = false;
std::uint32_t m_infoGen = 0;

// State of the thread (and of the test that calls its steps while no thread
// runs): the bar count the bit rate was last adapted to, the channel of the
// previous report, the code read for the check and the one-time push.
int last_sinal = 0;
std::uint8_t current_channel = 0;
std::uint8_t freqSelect = 0;
bool m_pushPending = true;
// Set once the first connection attempt has made its socket: only a socket
// that cannot be made or bound at start ends the process.
bool m_started = false;

// What the journal was told, so that each change is told once: the link to the
// module (down told since the last up; up at least once), when it went down
// and the connection attempts that failed since; the bars of the previous
// report; the code the AUTO rule last set (-1: none since AUTO was chosen);
// the channel of the previous connected report; the channel a DFS order was
// last told for (0: none since the module was on a good channel).
bool m_downTold = false;
bool m_wasUp = false;
std::uint32_t m_downMs = 0;
int m_failedAttempts = 0;
int m_reportBars = 0;
int m_autoCode = -1;
std::uint32_t m_reportChannel = 0;
std::uint32_t m_dfsFrom = 0;

// Test settings.
std::atomic<in_addr_t> m_moduleAddr{htonl(INADDR_ANY)}; // any: use the setting
std::atomic<std::uint16_t> m_modulePort{QTN_MODULE_PORT};
std::atomic<int> m_periodMs{WIFI_STATUS_POLL_MS};
Stoppable m_worker;
std::atomic<int> m_failCreate{0}; // socket creations still to fail
std::atomic<int> m_failBind{0};   // binds still to fail

// Told after the display values changed (the home screen's redraw).
std::atomic<WifiStatusListener> m_listener{nullptr};

void tell_listener() {
    if (const WifiStatusListener fn = m_listener.load())
        fn();
}

// Only one thread receives from the module, so its frame buffer is the module's.
NetFrameReader m_reader;
std::array<std::uint8_t, 4096> m_scratch;

// Length of a text field that the module may not have terminated.
int text_len(const char* text, std::size_t size) {
    std::size_t n = 0;
    while (n < size && text[n] != '\0')
        ++n;
    return static_cast<int>(n);
}

void trace_report(const WifiAllInfo& info) {
    timeval tv{};
    platform::clock_wall(&tv);
    const time_t secs = tv.tv_sec;
    tm t{};
    (void)::gmtime_r(&secs, &t);
    platform::console_printf(
        "[%04d-%02d-%02d %02d:%02d:%02d] wireless_status_info connected=%d channel=%d "
        "region=%.*s ssid=%.*s passwd=%.*s\n",
        t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec,
        static_cast<int>(info.connected), static_cast<int>(info.channel),
        text_len(info.region, sizeof info.region), info.region,
        text_len(info.ssid, sizeof info.ssid), info.ssid, text_len(info.passwd, sizeof info.passwd),
        info.passwd);
}

// While the bit-rate setting is not AUTO the last adaptation is forgotten, so
// that the next switch to AUTO adapts at once. True when the setting is AUTO.
bool forget_unless_auto() {
    unsigned short setting = 0;
    if (iGetVideoBitRate(&setting) != 0 || setting != kBitRateAuto) {
        last_sinal = 0;
        m_autoCode = -1;
        m_videoBitAuto.store(-1);
        return false;
    }
    return true;
}

// The encoder follows the signal bars while the bit-rate setting is AUTO.
void adapt_bit_rate() {
    if (!forget_unless_auto())
        return;
    const int bars = m_sinal.load();
    if (bars == last_sinal)
        return;
    last_sinal = bars;
    const unsigned short code =
        bars >= 1 && bars <= kSignalBarsMax ? static_cast<unsigned short>(bars - 1) : 0;
    if (iMsgQueueSetEncodeBitRate(code) != 0)
        return;
    if (code != m_autoCode)
        vJournalAdd(JournalCode::BitRateChange, m_autoCode, code, 0, "auto");
    m_autoCode = code;
    m_videoBitAuto.store(code);
}

void push_channel_once(const WifiAllInfo& info) {
    if (!m_pushPending || info.connected != 0)
        return;
    m_pushPending = false;
    unsigned short code = 0;
    (void)iGetWirelessChannelFreq(&code);
    (void)MenuWireless_set_frequency(static_cast<std::uint8_t>(code));
}

// A channel goes through the check once two reports in a row show it.
void check_channel(const WifiAllInfo& info) {
    if (info.connected != 1)
        return;
    if (info.channel != m_reportChannel) {
        vJournalAdd(JournalCode::ChannelChange, static_cast<std::int32_t>(m_reportChannel),
                    static_cast<std::int32_t>(info.channel));
        m_reportChannel = info.channel;
    }
    if (info.channel != current_channel) {
        current_channel = static_cast<std::uint8_t>(info.channel & 0xFFu);
        return;
    }
    unsigned short code = 0;
    (void)iGetWirelessChannelFreq(&code);
    freqSelect = static_cast<std::uint8_t>(code);
    if (Check_currect_frequency(freqSelect, info.channel) == 0) {
        // A module that does not obey is ordered again at every second report:
        // the journal tells the first order away from each wrong channel.
        if (Set_dfs_static_frequency(freqSelect) == 0 && freqSelect == WIFI_FREQ_DFS &&
            info.channel != m_dfsFrom) {
            m_dfsFrom = info.channel;
            vJournalAdd(JournalCode::DfsOrder, static_cast<std::int32_t>(info.channel),
                        ucWifiLastDfsOrder());
        }
        const int pause = m_periodMs.load() * WIFI_STATUS_DFS_PAUSE_MS / WIFI_STATUS_POLL_MS;
        vLivenessWait(LiveThread::Wifi, static_cast<std::uint32_t>(pause));
        (void)m_worker.pause_ms(pause);
    } else {
        m_dfsFrom = 0;
    }
}

// The module's address: the test's, else the Wi-Fi IP address setting.
bool module_addr(sockaddr_in* to, bool report) {
    *to = sockaddr_in{};
    to->sin_family = AF_INET;
    to->sin_port = htons(m_modulePort.load());
    const in_addr_t forced = m_moduleAddr.load();
    if (forced != htonl(INADDR_ANY)) {
        to->sin_addr.s_addr = forced;
        return true;
    }
    unsigned char text[kAddrText + 1] = {};
    unsigned char* p = text;
    if (iGetWifiEthernetIpAddress(&p, static_cast<int>(kAddrText)) != 0 && report)
        platform::console_printf("iGetWifiEthernetIpAddress Error!\n");
    return ::inet_pton(AF_INET, reinterpret_cast<const char*>(text), &to->sin_addr) == 1;
}

// True (errno set) when a test has asked for this step to fail.
bool injected_failure(std::atomic<int>& left, int err) {
    int n = left.load();
    while (n > 0 && !left.compare_exchange_weak(n, n - 1)) {
    }
    if (n <= 0)
        return false;
    errno = err;
    return true;
}

// A socket that cannot be made or bound. At start the unit cannot work
// without its module link: the process ends. Later the cause is passing
// (descriptors or buffers short for a moment): the caller tries again after
// the usual pause.
void socket_failed(const char* text, const char* eol) {
    if (!m_started) {
        platform::console_printf("%s%s", text, eol);
        std::_Exit(1);
    }
    platform::console_printf("%s %s: trying again.%s", text, std::strerror(errno), eol);
}

// One connection attempt, bounded by ms. A connected descriptor or -1.
int try_connect(bool first, int ms) {
    platform::Fd s(injected_failure(m_failCreate, EMFILE)
                       ? -1
                       : ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!s.valid()) {
        socket_failed("Create socket failed.", "\r\n");
        return -1;
    }
    if (first)
        platform::console_printf("Create socket ok.\r\n");
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = 0;
    if (injected_failure(m_failBind, ENOBUFS) ||
        ::bind(s.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        socket_failed("Client Bind Port Failed!", "\n");
        return -1;
    }
    m_started = true;
    if (first)
        platform::console_printf("bind socket ok.\r\n");
    sockaddr_in to{};
    if (!module_addr(&to, first))
        return -1;
    if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        if (errno != EINPROGRESS)
            return -1;
        pollfd p[2] = {{s.get(), POLLOUT, 0}, {m_worker.wake_fd(), POLLIN, 0}};
        if (::poll(p, 2, ms) <= 0 || (p[0].revents & (POLLOUT | POLLERR | POLLHUP)) == 0)
            return -1;
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0)
            return -1;
    }
    const int flags = ::fcntl(s.get(), F_GETFL);
    (void)::fcntl(s.get(), F_SETFL, flags & ~O_NONBLOCK);
    return s.release();
}

// The link to the module went down (why), or could not be made at start.
void tell_down(const char* why) {
    if (m_downTold)
        return;
    m_downTold = true;
    m_downMs = platform::clock_ms();
    m_failedAttempts = 0;
    vJournalAdd(JournalCode::ModuleLinkDown, 0, 0, 0, why);
}

// The link is up on fd. After a down whose reconnection attempts failed for a
// while, the module was away: it restarted (or lost its power).
void tell_up(int fd) {
    if (m_wasUp && m_failedAttempts > 0)
        vJournalAdd(JournalCode::ModuleRestart,
                    static_cast<std::int32_t>((platform::clock_ms() - m_downMs) / 1000u),
                    m_failedAttempts);
    sockaddr_in to{};
    socklen_t len = sizeof to;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&to), &len) != 0)
        to.sin_addr.s_addr = 0;
    vJournalAdd(JournalCode::ModuleLinkUp, static_cast<std::int32_t>(ntohl(to.sin_addr.s_addr)));
    m_wasUp = true;
    m_downTold = false;
    m_failedAttempts = 0;
}

// Connects, retrying every period, and publishes the connection. False on a stop.
bool connect_module() {
    bool first = true;
    while (!m_worker.stopping()) {
        vLivenessPass(LiveThread::Wifi);
        // No reports come while the link is down: a switch away from AUTO
        // is noticed here instead.
        (void)forget_unless_auto();
        const int period = m_periodMs.load() * WIFI_STATUS_RETRY_MS / WIFI_STATUS_POLL_MS;
        const std::uint32_t start = platform::clock_ms();
        vLivenessWait(LiveThread::Wifi, static_cast<std::uint32_t>(period));
        const int fd = try_connect(first, period);
        first = false;
        if (fd >= 0 && iQtnLinkPublish(fd) == 0) {
            platform::console_printf("CODEC Connect wifi socket ok.\r\n");
            tell_up(fd);
            return true;
        }
        if (m_worker.stopping())
            return false;
        tell_down("unreachable");
        ++m_failedAttempts;
        const std::uint32_t spent = platform::clock_ms() - start;
        const int rest =
            spent < static_cast<std::uint32_t>(period) ? period - static_cast<int>(spent) : 0;
        vLivenessWait(LiveThread::Wifi, static_cast<std::uint32_t>(rest));
        if (m_worker.pause_ms(rest))
            return false;
    }
    return false;
}

// The module speaks only to answer a status request, and the last answer was
// read whole: whatever waits on the connection now was sent unasked and would
// put the next answer out of step. It is dropped. nullptr, or why the link
// ends: the connection is gone or the module keeps sending (floods the link).
const char* discard_unasked(int fd) {
    std::size_t dropped = 0;
    const char* why = "error";
    int reads = 0;
    while (reads < kMaxDiscardReads) {
        const ssize_t n = ::recv(fd, m_scratch.data(), m_scratch.size(), MSG_DONTWAIT);
        if (n > 0) {
            dropped += static_cast<std::size_t>(n);
            ++reads;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            why = nullptr;
        if (n == 0) {
            platform::console_printf("wifi socket closed by the module.\n");
            why = "closed";
        }
        break;
    }
    if (dropped != 0)
        platform::console_printf("wifi module sent %zu bytes unasked: dropped.\n", dropped);
    if (reads == kMaxDiscardReads) {
        platform::console_printf("wifi module floods the link.\n");
        why = "flood";
    }
    return why;
}

// Polls the connected module until the link is lost (returns why) or a stop
// is requested.
const char* poll_module() {
    vNetFrameReaderReset(&m_reader);
    for (;;) {
        const int period = m_periodMs.load();
        vLivenessWait(LiveThread::Wifi, static_cast<std::uint32_t>(period));
        if (m_worker.pause_ms(period))
            return "stop";
        vLivenessPass(LiveThread::Wifi);
        const int fd = Client_socket.load();
        if (fd >= 0) {
            if (const char* why = discard_unasked(fd))
                return why;
        }
        if (iQtnMsgStatusRequest() != 0) {
            platform::console_printf("Send buf Failed\n");
            return "send failed";
        }
        platform::console_printf("Send buf ok\n");
        const int answer_ms = m_periodMs.load() * WIFI_STATUS_ANSWER_MS / WIFI_STATUS_POLL_MS;
        vLivenessWait(LiveThread::Wifi, static_cast<std::uint32_t>(answer_ms));
        const int r = iWifiStatusReceive(&m_reader, fd, answer_ms);
        if (m_worker.stopping())
            return "stop";
        switch (r) {
        case NET_FRAME_READY: {
            WifiAllInfo info;
            vWifiAllInfoGet(&info);
            vWifiStatusReport(info);
            break;
        }
        case NET_FRAME_TIMEOUT:
            platform::console_printf(
                "***************MenuStatus_selectCb select timeout***********************.\n");
            return "timeout";
        case NET_FRAME_CLOSED:
            platform::console_printf("wifi socket closed by the module.\n");
            return "closed";
        case WIFI_STATUS_NOT_AN_ANSWER:
            // Out of step with the module's frames: only a new connection
            // brings the two ends back in step.
            platform::console_printf("wifi module answer out of step.\n");
            return "out of step";
        default:
            platform::console_printf(
                "***************MenuStatus_selectCb select erro***********************.\n");
            return "error";
        }
    }
}

} // namespace

void vWifiAllInfoGet(WifiAllInfo* pOut) {
    if (pOut == nullptr)
        return;
    std::lock_guard<std::mutex> hold(m_infoLock);
    std::memcpy(pOut, &wifi_all_info, sizeof *pOut);
}

int iWifiAllInfoGetCurrent(WifiAllInfo* pOut) {
    if (pOut == nullptr)
        return -1;
    std::lock_guard<std::mutex> hold(m_infoLock);
    std::memcpy(pOut, &wifi_all_info, sizeof *pOut);
    // A break or a new connection changes the generation after the store.
    const bool current =
        m_infoStored && m_infoGen == uiQtnLinkGeneration() && Client_socket.load() >= 0;
    return current ? 0 : -1;
}

int iWifiSignalBars(std::uint32_t signal) {
    return iSignalBarsForLevel(signal);
}

int iWifiStatusReceive(NetFrameReader* pReader, int fd, int iWaitMs) {
    const int r = iNetFrameRead(pReader, fd, iWaitMs);
    if (r == NET_FRAME_READY && uiNetFrameHeader(pReader->buf) != NET_MSG_HEADER)
        return WIFI_STATUS_NOT_AN_ANSWER;
    if (r == NET_FRAME_READY) {
        std::lock_guard<std::mutex> hold(m_infoLock);
        std::memcpy(&wifi_all_info, pReader->buf.data() + WIFI_INFO_FRAME_OFFSET,
                    sizeof wifi_all_info);
        m_infoStored = true;
        m_infoGen = uiQtnLinkGeneration();
    }
    return r;
}

void vWifiStatusReport(const WifiAllInfo& info) {
    trace_report(info);
    m_linkSpeed.store(static_cast<std::uint16_t>(info.linkSpeed >> 1));
    if (info.connected == 0) {
        m_sinal.store(0);
        m_snr.store(0.0f);
    } else {
        m_sinal.store(iWifiSignalBars(info.signal));
        m_snr.store(static_cast<float>(info.snr));
    }
    // The bars are what the AUTO bit rate follows: each step is told once.
    const int bars = m_sinal.load();
    if (bars != m_reportBars) {
        vJournalAdd(JournalCode::BarsCrossing, m_reportBars, bars,
                    info.connected == 0 ? 0 : info.snr);
        m_reportBars = bars;
    }
    tell_listener();
    adapt_bit_rate();
    push_channel_once(info);
    check_channel(info);
}

void vWifiStatusSetListener(WifiStatusListener fn) {
    m_listener.store(fn);
}

void vWifiStatusLinkDown() {
    m_linkSpeed.store(0);
    m_sinal.store(0);
    m_snr.store(0.0f);
    tell_listener();
    // A lost connection to the module says nothing about the radio: the
    // encoder keeps its rate until a report tells otherwise.
}

void* socket_thread(void*) {
    const LivenessScope live(LiveThread::Wifi);
    while (connect_module()) {
        const char* why = poll_module();
        vQtnLinkClose();
        if (m_worker.stopping())
            break;
        tell_down(why);
        vWifiStatusLinkDown();
    }
    vQtnLinkClose();
    return nullptr;
}

void vWifiStatusSetModuleAddr(const char* cpIp, std::uint16_t usPort) {
    in_addr a{};
    a.s_addr = htonl(INADDR_ANY);
    if (cpIp != nullptr)
        (void)::inet_pton(AF_INET, cpIp, &a);
    m_moduleAddr.store(a.s_addr);
    m_modulePort.store(usPort);
}

void vWifiStatusFailSockets(int iCreate, int iBind) {
    m_failCreate.store(iCreate > 0 ? iCreate : 0);
    m_failBind.store(iBind > 0 ? iBind : 0);
}

void vWifiStatusSetPeriodMs(int iMs) {
    m_periodMs.store(iMs > 0 ? iMs : WIFI_STATUS_POLL_MS);
}

int iWifiStatusTskStop(pthread_t* pThread) {
    m_worker.request_stop();
    vQtnLinkBreak(); // a wait for an answer returns now
    const int rc = ::pthread_join(*pThread, nullptr);
    m_worker.reset();
    vWifiStatusResetState();
    return rc;
}

void vWifiStatusResetState() {
    last_sinal = 0;
    current_channel = 0;
    freqSelect = 0;
    m_pushPending = true;
    m_started = false;
    m_downTold = false;
    m_wasUp = false;
    m_failedAttempts = 0;
    m_reportBars = 0;
    m_autoCode = -1;
    m_videoBitAuto.store(-1);
    m_reportChannel = 0;
    m_dfsFrom = 0;
    m_failCreate.store(0);
    m_failBind.store(0);
    vNetFrameReaderReset(&m_reader);
    std::lock_guard<std::mutex> hold(m_infoLock);
    wifi_all_info = WifiAllInfo{};
    m_infoStored = false;
}
