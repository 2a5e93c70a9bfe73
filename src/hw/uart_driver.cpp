// The camera's serial port: a termios device shared by the bridge thread
// (reads), the peer server (writes, configuration) and the menus
// (configuration).
#include "hw/uart_driver.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <shared_mutex>
#include <unistd.h>

#include "base/journal.h"
#include "platform/platform.h"
#include "platform/serial.h"

namespace {

// The open port, -1 while there is none. Changed only under the exclusive
// port lock; read under either side of it.
int fd = -1;

// Exclusive: open, close, configuration. Shared: a write, a read, a wait.
std::shared_mutex g_port_lock;
// One write at a time, so that blocks of different callers never mix.
std::mutex g_write_lock;
// The last write ran out of time with the line taking nothing (under the
// write lock).
bool g_line_stuck = false;

// Bytes that never reached the line since start, and what the console has
// been told of them: at most one line a second.
std::atomic<unsigned long> g_dropped{0};
std::mutex g_drop_report_lock;
std::atomic<unsigned long> g_dropped_told{0}; // changed under the lock
std::uint64_t g_drop_told_us = 0;
bool g_drop_told_once = false;

struct BaudCoding {
    unsigned baud;
    speed_t speed;
};
constexpr std::array<BaudCoding, UART_BAUD_CODE_COUNT> kBaudCodings{{
    {9600, B9600},
    {19200, B19200},
    {38400, B38400},
    {57600, B57600},
    {115200, B115200},
    {230400, B230400},
    {460800, B460800},
}};
static_assert(kBaudCodings[3].baud == 57600 && kBaudCodings[6].baud == 460800,
              "baud codes 0..6 as in the RS-422 settings");
constexpr BaudCoding kBaudFallback{115200, B115200};

constexpr std::uint16_t kDataBits7 = 1;
constexpr std::uint16_t kParityOdd = 1;
constexpr std::uint16_t kParityEven = 2;
constexpr std::uint16_t kStopBits2 = 1;

// What the driver's error was, as perror shows it.
void report_errno(const char* text, int err) {
    platform::console_eprintf("%s: %s\n", text, std::strerror(err));
}

// Every flag the line depends on, from the settings alone: nothing an earlier
// configuration or another program left on the port survives.
void line_attributes(const UartLineSettings& line, termios* pTio) {
    // Input: parity is checked only when there is a parity bit, and the top
    // bit is stripped only from 7-bit characters; nothing else (no flow
    // control, no CR/NL translation, no marking, no case mapping).
    pTio->c_iflag = 0;
    if (line.parity != 'N') {
        pTio->c_iflag |= INPCK;
        if (line.dataBits == 7)
            pTio->c_iflag |= ISTRIP;
    }
    // Output goes out as it is given.
    pTio->c_oflag = 0;
    // No line editing, echo, signals or extended input processing.
    pTio->c_lflag = 0;
    // Receiver on, modem lines ignored, no hardware flow control.
    pTio->c_cflag = CLOCAL | CREAD | (line.dataBits == 7 ? CS7 : CS8);
    if (line.parity == 'O')
        pTio->c_cflag |= PARENB | PARODD;
    else if (line.parity == 'E')
        pTio->c_cflag |= PARENB;
    if (line.stopBits == 2)
        pTio->c_cflag |= CSTOPB;
    ::cfsetispeed(pTio, line.speed);
    ::cfsetospeed(pTio, line.speed);
    // Reads return at once with what is there.
    pTio->c_cc[VTIME] = 0;
    pTio->c_cc[VMIN] = 0;
}

} // namespace

UartLineSettings UartConfig_decode(const UartLineRecord& cfg) {
    const BaudCoding b =
        cfg.usBaudRate < kBaudCodings.size() ? kBaudCodings[cfg.usBaudRate] : kBaudFallback;
    UartLineSettings s{};
    s.baud = b.baud;
    s.speed = b.speed;
    s.dataBits = cfg.usDataBit == kDataBits7 ? 7 : 8;
    s.parity = cfg.usParity == kParityOdd ? 'O' : cfg.usParity == kParityEven ? 'E' : 'N';
    s.stopBits = cfg.usStopBit == kStopBits2 ? 2 : 1;
    return s;
}

int UartDriver_open(int iPort) {
    if (iPort < 0 || iPort >= platform::kSerialPortCount)
        return -1;
    std::unique_lock<std::shared_mutex> hold(g_port_lock);
    // Without blocking: a line whose modem-control state is not ready would
    // otherwise hold the open for good. Never as the controlling terminal, so
    // a hang-up on the line signals nobody.
    const int opened =
        platform::serial_open(platform::kSerialDevices[iPort], O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (opened < 0) {
        report_errno("Can't Open Serial Port", errno);
        return -1;
    }
    if (fd >= 0)
        ::close(fd); // a port opened again replaces the old descriptor
    fd = opened;
    g_line_stuck = false; // no write runs: they need the port lock too
    // The descriptor stays non-blocking: the bridge waits for bytes in poll()
    // and a write waits for room with a bound, so no call on it ever holds a
    // thread for good (a line whose far end stopped reading would).
    if (::fcntl(fd, F_SETFL, O_NONBLOCK) < 0) {
        platform::console_printf("fcntl failed!\n");
    } else {
        platform::console_printf("fcntl = %d\n", ::fcntl(fd, F_SETFL, O_NONBLOCK));
    }
    if (::isatty(STDIN_FILENO))
        platform::console_printf("isatty success!\n");
    else
        platform::console_printf("standard input is not a terminal device\n");
    platform::console_printf("fd-open = %d\n", fd);
    return fd;
}

int UartDriver_setOpt(const UartLineRecord* pConfig) {
    std::unique_lock<std::shared_mutex> hold(g_port_lock);
    if (fd < 0) {
        platform::console_printf("\n\r [host] UartDriver_setOpt:fd is -1;\n");
        return -1;
    }
    if (pConfig == nullptr) {
        platform::console_printf("\n\r [host] UartDriver_setOpt Invalid param\n");
        return -1;
    }
    const UartLineSettings line = UartConfig_decode(*pConfig);
    platform::console_printf("UartDriver_setOpt:usBaudRate=%d usDataBit=%d usParity=%d "
                             "usStopBit=%d.\n",
                             pConfig->usBaudRate, pConfig->usDataBit, pConfig->usParity,
                             pConfig->usStopBit);

    termios tio{};
    if (::tcgetattr(fd, &tio) != 0) {
        report_errno("SetupSerial 1", errno);
        return -1;
    }
    line_attributes(line, &tio);

    ::tcflush(fd, TCIFLUSH);
    if (platform::serial_apply(fd, tio) != 0) {
        report_errno("com set error", errno);
        return -1;
    }
    platform::console_printf("set done!\n");
    return 0;
}

int UartDriver_write(const void* pBuf, unsigned short usLen) {
    if (pBuf == nullptr)
        return -1;
    std::lock_guard<std::mutex> one_writer(g_write_lock);
    std::shared_lock<std::shared_mutex> hold(g_port_lock);
    if (fd < 0) {
        if (usLen != 0) {
            g_dropped.fetch_add(usLen);
            vUartDriverReportDrops();
        }
        return -1;
    }
    const auto* p = static_cast<const std::uint8_t*>(pBuf);
    std::size_t done = 0;
    // A line that took nothing for a whole stall time is not waited for again
    // until it takes a byte: each frame of a peer that goes on sending would
    // otherwise hold the peer's message thread (and every command behind it)
    // for another second.
    const std::uint64_t stall_us = static_cast<std::uint64_t>(UART_WRITE_STALL_MS) * 1000u;
    std::uint64_t deadline_us = platform::clock_us() + (g_line_stuck ? 0 : stall_us);
    bool ran_out = false;
    // Every round moves at least one byte or waits for room; the waits end at
    // the deadline, so the loop is bounded by the length and the stall time.
    while (done < usLen) {
        const ssize_t n = platform::serial_write(fd, p + done, usLen - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            if (g_line_stuck) {
                g_line_stuck = false; // it takes bytes again
                deadline_us = platform::clock_us() + stall_us;
            }
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            break;
        const std::uint64_t now = platform::clock_us();
        if (now >= deadline_us) {
            ran_out = true;
            break;
        }
        pollfd pf{fd, POLLOUT, 0};
        const int left_ms = static_cast<int>((deadline_us - now + 999u) / 1000u);
        const int ready = ::poll(&pf, 1, left_ms);
        if (ready < 0 && errno == EINTR)
            continue;
        // A wait that ran out (or failed) ends the write, whatever the clock
        // says; room or not, every other round moves bytes.
        ran_out = ready == 0;
        if (ready <= 0 || (pf.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0)
            break;
    }
    if (ran_out)
        g_line_stuck = true;
    if (done < usLen) {
        g_dropped.fetch_add(usLen - done);
        vUartDriverReportDrops();
    }
    return done > 0 || usLen == 0 ? static_cast<int>(done) : -1;
}

unsigned long ulUartDriverDroppedBytes() {
    return g_dropped.load();
}

void vUartDriverReportDrops() {
    if (g_dropped.load() == g_dropped_told.load())
        return; // nothing new: the bridge's passes cost no lock
    std::lock_guard<std::mutex> hold(g_drop_report_lock);
    const unsigned long all = g_dropped.load();
    const unsigned long told = g_dropped_told.load();
    if (all == told)
        return;
    const std::uint64_t now = platform::clock_us();
    if (g_drop_told_once && now - g_drop_told_us < UART_DROP_REPORT_US)
        return;
    platform::console_printf("\n\r [host] UartDriver_write: %lu bytes dropped (%lu since start).\n",
                             all - told, all);
    constexpr unsigned long kMaxValue = 0x7FFFFFFFul; // a journal value saturates
    vJournalAdd(JournalCode::SerialBytesDropped,
                static_cast<std::int32_t>(all - told < kMaxValue ? all - told : kMaxValue),
                static_cast<std::int32_t>(all < kMaxValue ? all : kMaxValue));
    g_dropped_told.store(all);
    g_drop_told_us = now;
    g_drop_told_once = true;
}

UartWaitResult UartDriver_wait(int iTimeoutMs, int iWakeFd) {
    std::array<pollfd, 2> pf{{{-1, POLLIN, 0}, {iWakeFd, POLLIN, 0}}};
    {
        std::shared_lock<std::shared_mutex> hold(g_port_lock);
        pf[0].fd = fd;
    }
    if (pf[0].fd < 0 && iWakeFd < 0)
        return UART_WAIT_HANGUP;
    const int n = ::poll(pf.data(), pf.size(), iTimeoutMs < 0 ? 0 : iTimeoutMs);
    if (n <= 0)
        return UART_WAIT_TIMEOUT; // EINTR counts as a time-out: the caller loops
    if ((pf[1].revents & POLLIN) != 0)
        return UART_WAIT_WOKEN;
    // A slave whose master is gone reads as hung up (and also as readable,
    // with nothing to read): that is no byte.
    if ((pf[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0)
        return UART_WAIT_HANGUP;
    return (pf[0].revents & POLLIN) != 0 ? UART_WAIT_READABLE : UART_WAIT_TIMEOUT;
}

int UartDriver_read(void* pBuf, std::size_t iMax) {
    if (pBuf == nullptr || iMax == 0)
        return 0;
    std::shared_lock<std::shared_mutex> hold(g_port_lock);
    if (fd < 0)
        return -1;
    for (int tries = 0; tries < 4; ++tries) {
        const ssize_t n = ::read(fd, pBuf, iMax);
        if (n >= 0)
            return static_cast<int>(n);
        if (errno != EINTR)
            return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    }
    return 0;
}

void UartDriver_close() {
    std::unique_lock<std::shared_mutex> hold(g_port_lock);
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}
