/*
 * Keeps one non-blocking datagram connection to the system log in file-level state and formats
 * each message before sending it. bSyslogSend connects only when needed, and after a failed or
 * dropped connection it tries at most once per kSyslogRetryMs. The host name and process id are
 * cached at each connect. A send error other than a full or interrupted socket closes the
 * descriptor, so a later call connects again. vSyslogReset clears the retry timer as well.
 */
#include "base/syslog_out.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/clock.h"
#include "platform/fd.h"
#include "platform/paths.h"

namespace {

constexpr char kLogPath[] = "/dev/log";
constexpr std::size_t kDatagramMax = 480;
constexpr std::size_t kHostMax = 64;

platform::Fd g_fd;
bool g_tried = false;            // a connection attempt was made since the reset
std::uint64_t g_last_try_ms = 0; // when
char g_host[kHostMax] = "-";
long g_pid = 0;

std::uint64_t now_ms() {
    return platform::clock_us() / 1000u;
}

// Printable ASCII without blanks (host, message id); "-" when nothing is left.
void copy_token(const char* in, char* out, std::size_t size, std::size_t max_len) {
    std::size_t o = 0;
    // Stops at size-1 output bytes or at max_len, whichever comes first. Skipped characters
    // (blanks, controls, non-ASCII) count toward neither limit, so "a b" gives "ab".
    for (std::size_t i = 0; in != nullptr && in[i] != '\0' && o + 1 < size && o < max_len; ++i) {
        const auto c = static_cast<unsigned char>(in[i]);
        if (c > 0x20 && c < 0x7f)
            out[o++] = static_cast<char>(c);
    }
    if (o == 0 && size > 1)
        out[o++] = '-';
    out[o] = '\0';
}

bool connect_log() {
    // These are set before any step can fail, so every failed attempt counts toward the retry
    // interval.
    g_tried = true;
    g_last_try_ms = now_ms();
    char path[platform::kPathMax];
    sockaddr_un addr{};
    // A resolved path that does not fit sun_path with its terminator is refused rather than cut.
    if (platform::path_resolve(kLogPath, path, sizeof path) == nullptr ||
        std::strlen(path) >= sizeof addr.sun_path)
        return false;
    platform::Fd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid())
        return false;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path, std::strlen(path) + 1);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
        return false;
    char host[kHostMax] = "";
    // Passing sizeof host - 1 leaves the last byte zero, since gethostname may not terminate a
    // truncated name.
    if (::gethostname(host, sizeof host - 1) != 0)
        host[0] = '\0';
    copy_token(host, g_host, sizeof g_host, 63);
    g_pid = static_cast<long>(::getpid());
    g_fd = std::move(fd);
    return true;
}

} // namespace

std::size_t uSyslogFormat(char* buf, std::size_t size, SyslogSeverity severity,
                          std::int64_t wall_ms, const char* host, long pid, const char* msgid,
                          const char* text) {
    if (size == 0)
        return 0;
    char stamp[80] = "-";
    if (wall_ms >= 0) {
        const std::time_t secs = static_cast<std::time_t>(wall_ms / 1000);
        std::tm tm{};
        // Years past 9999 would not fit the four-digit field, so the stamp stays "-".
        if (::gmtime_r(&secs, &tm) != nullptr && tm.tm_year + 1900 <= 9999)
            std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ",
                          tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                          tm.tm_sec, static_cast<int>(wall_ms % 1000));
    }
    char id[33];
    copy_token(msgid, id, sizeof id, 32);
    char h[kHostMax];
    copy_token(host, h, sizeof h, 63);
    // For example, facility daemon with Info gives 3 * 8 + 6 = 30.
    const unsigned pri = kSyslogFacilityDaemon * 8 + static_cast<unsigned>(severity);
    int len = std::snprintf(buf, size, "<%u>1 %s %s txctrl %ld %s - ", pri, stamp, h, pid, id);
    // If the header alone fills the buffer, nothing is sent rather than a cut header.
    if (len < 0 || static_cast<std::size_t>(len) >= size) {
        buf[0] = '\0';
        return 0;
    }
    std::size_t o = static_cast<std::size_t>(len);
    for (std::size_t i = 0; text != nullptr && text[i] != '\0' && o + 1 < size; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        buf[o++] = c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?';
    }
    buf[o] = '\0';
    return o;
}

bool bSyslogSend(SyslogSeverity severity, std::int64_t wall_ms, const char* msgid,
                 const char* text) {
    if (!g_fd.valid()) {
        // Within kSyslogRetryMs of the last attempt, the message is dropped without trying to
        // connect.
        if (g_tried && now_ms() - g_last_try_ms < kSyslogRetryMs)
            return false;
        if (!connect_log())
            return false;
    }
    char buf[kDatagramMax];
    const std::size_t len =
        uSyslogFormat(buf, sizeof buf, severity, wall_ms, g_host, g_pid, msgid, text);
    if (len == 0)
        return false;
    if (::send(g_fd.get(), buf, len, MSG_DONTWAIT | MSG_NOSIGNAL) == static_cast<ssize_t>(len))
        return true;
    // Full or slow (EAGAIN, ENOBUFS): the message is lost, the log stays. Gone
    // (its reader ended, a new one made the socket anew): connect again later.
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOBUFS && errno != EINTR) {
        g_fd.reset();
        // Restarts the retry clock, and g_tried stays set, so the next connect waits
        // kSyslogRetryMs after the loss.
        g_last_try_ms = now_ms();
    }
    return false;
}

void vSyslogReset() {
    g_fd.reset();
    g_tried = false;
    g_last_try_ms = 0;
}
