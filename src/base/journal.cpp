/*
 * Keeps the unit's event journal: a fixed ring of numbered events, each stored in slot seq %
 * kJournalCapacity under one lock, with per-code counts and a table of alarms that events raise
 * and clear. Every added event is also forwarded to the system log. Before an ordered reboot the
 * newest events are written to a tail file with a CRC; the next vJournalInit reads it back,
 * removes it, continues the numbering from it and derives the start cause and reason it reports in
 * the first event. Readers page through the ring by sequence number, and the format functions turn
 * events and active alarms into JSON answers that are either whole or empty.
 */
#include "base/journal.h"

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "base/syslog_out.h"
#include "platform/clock.h"
#include "platform/param_io.h"

namespace {

using S = JournalSeverity;
using A = JournalAlarm;

// One row per JournalCode value, in enum order: name, severity, the alarm the event raises and the
// one it clears. The static_assert checks only the row count, so a row inserted out of order
// shifts every later code. Example: peer_lost raises PeerLost and peer_connected clears it.
constexpr JournalCodeInfo kCodeInfo[] = {
    {"none", S::Info, A::None, A::None},
    {"unit_started", S::Info, A::None, A::None},
    {"peer_connected", S::Info, A::None, A::PeerLost},
    {"peer_lost", S::Alarm, A::PeerLost, A::None},
    {"heartbeat_lost", S::Warning, A::None, A::None},
    {"heartbeat_back", S::Info, A::None, A::None},
    {"module_link_up", S::Info, A::None, A::ModuleDown},
    {"module_link_down", S::Alarm, A::ModuleDown, A::None},
    {"module_restart", S::Warning, A::None, A::None},
    {"channel_change", S::Info, A::None, A::None},
    {"dfs_order", S::Warning, A::None, A::None},
    {"bars_crossing", S::Info, A::None, A::None},
    {"bit_rate_change", S::Info, A::None, A::None},
    {"input_format", S::Info, A::None, A::NoInput},
    {"no_input", S::Alarm, A::NoInput, A::None},
    {"encoder_started", S::Info, A::None, A::None},
    {"encoder_restarted", S::Warning, A::None, A::None},
    {"encoder_refused", S::Warning, A::None, A::None},
    {"settings_from_backup", S::Warning, A::None, A::None},
    {"settings_defaults", S::Alarm, A::SettingsDefaults, A::None},
    {"settings_bad_kept", S::Warning, A::None, A::None},
    {"settings_save_failed", S::Alarm, A::SaveFailing, A::None},
    {"settings_saved", S::Info, A::None, A::SaveFailing},
    {"update_accepted", S::Info, A::None, A::None},
    {"update_refused", S::Warning, A::None, A::None},
    {"reboot_requested", S::Info, A::None, A::None},
    {"codec_queue_reattached", S::Warning, A::None, A::None},
    {"codec_answers_dropped", S::Warning, A::None, A::None},
    {"serial_bytes_dropped", S::Warning, A::None, A::None},
    {"watchdog_started", S::Info, A::None, A::None},
    {"watchdog_thread_stuck", S::Alarm, A::None, A::None},
    {"watchdog_reset", S::Alarm, A::None, A::None},
    {"watchdog_unavailable", S::Warning, A::None, A::None},
    {"settings_configured", S::Info, A::None, A::SettingsDefaults},
    {"web_login_failed", S::Warning, A::None, A::None},
    {"web_code_failed", S::Warning, A::None, A::None},
    {"web_password_set", S::Info, A::None, A::None},
    {"web_login", S::Info, A::None, A::None},
};
static_assert(sizeof(kCodeInfo) / sizeof(kCodeInfo[0]) ==
                  static_cast<std::size_t>(JournalCode::Count),
              "one row per journal code");

// Indexed by JournalAlarm; index 0 is never active, so the bitmask and the alarm listing start at
// 1.
constexpr const char* kAlarmNames[] = {"none",     "peer_lost",         "module_down",
                                       "no_input", "settings_defaults", "save_failing"};
static_assert(sizeof(kAlarmNames) / sizeof(kAlarmNames[0]) ==
                  static_cast<std::size_t>(JournalAlarm::Count),
              "one name per alarm");

// g_lock guards the ring, the sequence numbers, the alarm table, the counts and the start cause;
// the forwarding counters below are atomics read without it.
std::mutex g_lock;
JournalEvent g_ring[kJournalCapacity];
std::uint32_t g_lastSeq = 0;
std::uint32_t g_firstSeq = 1; // the oldest number this ring ever held (a kept tail's first)
// Per alarm, the sequence number of the event that raised it, or 0 while it is not active.
std::uint32_t g_alarmSince[static_cast<std::size_t>(JournalAlarm::Count)] = {};
std::uint32_t g_counts[static_cast<std::size_t>(JournalCode::Count)] = {};
JournalResetCause g_startCause = JournalResetCause::PowerOn;
std::atomic<std::uint32_t> g_forwarded{0};
std::atomic<std::uint32_t> g_notForwarded{0};

// Every event of this run also goes to the system log, in the ring's order
// (called under the ring's lock; the send never waits).
void forward_locked(const JournalEvent& ev, const JournalCodeInfo& info) {
    // Journal Info, Warning and Alarm map to syslog Info, Warning and Alert.
    SyslogSeverity sev = SyslogSeverity::Info;
    if (ev.severity == static_cast<std::uint8_t>(JournalSeverity::Warning))
        sev = SyslogSeverity::Warning;
    else if (ev.severity == static_cast<std::uint8_t>(JournalSeverity::Alarm))
        sev = SyslogSeverity::Alert;
    char msg[96];
    // A long event text is cut to fit the 96-byte message; snprintf keeps it terminated.
    std::snprintf(msg, sizeof msg, "seq=%u values=%d,%d,%d%s%s", ev.seq, ev.value[0], ev.value[1],
                  ev.value[2], ev.text[0] != '\0' ? " " : "", ev.text);
    if (bSyslogSend(sev, ev.wall_ms, info.name, msg))
        g_forwarded.fetch_add(1, std::memory_order_relaxed);
    else
        g_notForwarded.fetch_add(1, std::memory_order_relaxed);
}

// Bit i is set when alarm i is active.
std::uint32_t alarm_bits_locked() {
    std::uint32_t bits = 0;
    for (std::size_t i = 1; i < static_cast<std::size_t>(JournalAlarm::Count); ++i)
        if (g_alarmSince[i] != 0)
            bits |= 1u << i;
    return bits;
}

// A text of the event as the inside of a JSON string: quote, backslash and
// control characters escaped, bytes outside ASCII as \u00XX (so the answer
// stays valid UTF-8 whatever the text held). out holds at least
// kJournalTextEscaped bytes for a text of up to len - 1 characters.
constexpr std::size_t kJournalTextEscaped = (kJournalTextLen - 1) * 6 + 1;

void json_escape(const char* text, std::size_t len, char* out, std::size_t size) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::size_t o = 0;
    for (std::size_t i = 0; i < len && text[i] != '\0'; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        char esc[7] = {};
        if (c == '"' || c == '\\') {
            esc[0] = '\\';
            esc[1] = static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7f) {
            esc[0] = static_cast<char>(c);
        } else {
            esc[0] = '\\';
            esc[1] = 'u';
            esc[2] = '0';
            esc[3] = '0';
            esc[4] = kHex[c >> 4];
            esc[5] = kHex[c & 0xf];
        }
        const std::size_t n = std::strlen(esc);
        // An escape that would leave no room for the terminator is dropped whole rather than
        // split, so the output never ends in half an escape.
        if (o + n >= size)
            break;
        std::memcpy(out + o, esc, n);
        o += n;
    }
    out[o] = '\0';
}

// ---- the tail kept across an ordered reboot ----
// File: a header, then count events as the ring holds them (the board and the
// virtual unit are both little-endian). The CRC-32 covers the header (its crc
// field zero) and the events.
constexpr std::uint32_t kTailMagic = 0x4c544a54; // "TJTL"
constexpr std::uint16_t kTailVersion = 1;

// Sixteen bytes with fixed offsets, so the file reads the same on both CPUs; count is the number
// of events after it.
struct TailHeader {
    std::uint32_t magic;
    std::uint16_t version;
    std::uint16_t count;
    std::uint8_t cause; // JournalResetCause the next start is to report
    std::uint8_t reserved[3];
    std::uint32_t crc;
};
static_assert(sizeof(TailHeader) == 16 && offsetof(TailHeader, count) == 6 &&
                  offsetof(TailHeader, cause) == 8 && offsetof(TailHeader, crc) == 12,
              "journal tail header layout");
// The events as the tail file keeps them: the same offsets on the board's CPU
// and the PC's.
static_assert(offsetof(JournalEvent, code) == 4 && offsetof(JournalEvent, boot) == 7 &&
                  offsetof(JournalEvent, mono_ms) == 8 && offsetof(JournalEvent, wall_ms) == 16 &&
                  offsetof(JournalEvent, value) == 24 && offsetof(JournalEvent, text) == 36,
              "journal event layout in the tail file");

struct TailFile {
    TailHeader head;
    JournalEvent events[kJournalTailMax];
};
// Each event takes 64 bytes, so a file of count events is 16 + 64 * count bytes.
static_assert(sizeof(TailFile) == 16 + 64 * kJournalTailMax, "journal tail file layout");

// g_saveLock keeps two saves from writing the temporary file at the same time; g_lock is taken
// inside it only briefly, never the other way round.
std::mutex g_saveLock;
std::uint32_t g_tailSavedSeq = 0; // newest event the last save kept (0: none this run)

// Bitwise reflected CRC-32: each byte is folded in low bit first, and (0u - (crc & 1u)) is all
// ones exactly when the low bit is set, so the polynomial is xored in without a branch.
std::uint32_t crc32_update(std::uint32_t crc, const void* data, std::size_t len) {
    const auto* p = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < len; ++i) {
        crc ^= p[i];
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return crc;
}

// The crc field is zeroed on a copy so the stored value is not part of its own sum; only the count
// events present are covered.
std::uint32_t tail_crc(const TailFile& f, std::size_t count) {
    TailHeader h = f.head;
    h.crc = 0;
    std::uint32_t crc = crc32_update(0xFFFFFFFFu, &h, sizeof h);
    crc = crc32_update(crc, f.events, count * sizeof(JournalEvent));
    return crc ^ 0xFFFFFFFFu;
}

// Reads and checks the kept tail into out (kJournalTailMax events); returns
// how many it holds, 0 when there is none or it is not whole and sound. Either
// way the file and a temporary one a power cut left are removed.
std::size_t tail_load(JournalEvent* out, JournalResetCause* cause) {
    // Static so the whole file buffer is not on the stack; its content is reset before each read.
    static TailFile f;
    const params::ParamIo& io = params::param_io();
    std::size_t count = 0;
    bool found = false;
    {
        params::ParamFile in(io, io.open(kJournalTailFile, params::ParamOpenMode::Read));
        params::ParamStat st{};
        if (in.valid()) {
            found = true;
            // A file larger than TailFile, or not a regular file, is not read and counts as no
            // tail.
            if (io.stat(in.get(), &st) == 0 && st.regular && st.size >= 0 &&
                static_cast<std::size_t>(st.size) <= sizeof f) {
                std::memset(&f, 0, sizeof f);
                const long n = params::param_read_full(io, in.get(), &f, sizeof f);
                const std::size_t c = f.head.count;
                // The file must be read whole and be exactly a header plus count events, with a
                // known magic and version, a count from 1 to kJournalTailMax, a known cause and a
                // matching CRC.
                bool ok =
                    n == st.size && n >= static_cast<long>(sizeof(TailHeader)) &&
                    f.head.magic == kTailMagic && f.head.version == kTailVersion && c >= 1 &&
                    c <= kJournalTailMax &&
                    static_cast<std::size_t>(n) == sizeof(TailHeader) + c * sizeof(JournalEvent) &&
                    f.head.cause <= static_cast<std::uint8_t>(JournalResetCause::Unknown) &&
                    tail_crc(f, c) == f.head.crc;
                // Numbers must be non-zero, strictly rising and span less than kJournalCapacity,
                // so every event lands in its own ring slot (seq % kJournalCapacity) when
                // reloaded.
                for (std::size_t i = 0; ok && i < c; ++i) {
                    const JournalEvent& ev = f.events[i];
                    ok = ev.seq != 0 && (i == 0 || ev.seq > f.events[i - 1].seq) &&
                         ev.severity <= static_cast<std::uint8_t>(JournalSeverity::Alarm) &&
                         (i == 0 || ev.seq - f.events[0].seq < kJournalCapacity);
                }
                if (ok) {
                    count = c;
                    for (std::size_t i = 0; i < c; ++i) {
                        out[i] = f.events[i];
                        // The stored text is forced to end in a zero whatever the file held.
                        out[i].text[kJournalTextLen - 1] = '\0';
                    }
                    *cause = static_cast<JournalResetCause>(f.head.cause);
                }
            }
        }
    }
    // Removed whether the tail was sound or not, and the directory synced so the removal survives
    // a power cut; the temp file is always tried, the tail only when it was found.
    const bool temp_gone = io.unlink(kJournalTailTemp) == 0;
    const bool file_gone = found && io.unlink(kJournalTailFile) == 0;
    if (temp_gone || file_gone)
        (void)io.fsync_dir(".");
    return count;
}

} // namespace

// A code outside the table maps to row 0, "none".
const JournalCodeInfo& rJournalCodeInfo(JournalCode code) {
    auto i = static_cast<std::size_t>(code);
    if (i >= static_cast<std::size_t>(JournalCode::Count))
        i = 0;
    return kCodeInfo[i];
}

const char* pcJournalAlarmName(JournalAlarm alarm) {
    auto i = static_cast<std::size_t>(alarm);
    return i < static_cast<std::size_t>(JournalAlarm::Count) ? kAlarmNames[i] : "none";
}

const char* pcJournalSeverityName(JournalSeverity severity) {
    switch (severity) {
    case JournalSeverity::Info:
        return "info";
    case JournalSeverity::Warning:
        return "warning";
    case JournalSeverity::Alarm:
        return "alarm";
    }
    return "info";
}

const char* pcJournalResetCauseName(JournalResetCause cause) {
    switch (cause) {
    case JournalResetCause::PowerOn:
        return "power_on";
    case JournalResetCause::Ordered:
        return "ordered";
    case JournalResetCause::Watchdog:
        return "watchdog";
    case JournalResetCause::Unknown:
        break;
    }
    return "unknown";
}

void vJournalInit(JournalResetCause cause) {
    // The tail the run before kept, if any, is read and then removed, so that
    // a later power cut is not taken for an ordered reboot.
    static JournalEvent tail[kJournalTailMax];
    JournalResetCause tail_cause = JournalResetCause::PowerOn;
    const std::size_t kept = tail_load(tail, &tail_cause);
    char why[kJournalTextLen] = "";
    {
        std::lock_guard<std::mutex> lock(g_lock);
        // Everything is cleared before the tail is reloaded, so nothing from an earlier init in
        // this process remains.
        std::memset(g_ring, 0, sizeof(g_ring));
        g_lastSeq = 0;
        g_firstSeq = 1;
        g_tailSavedSeq = 0;
        std::memset(g_alarmSince, 0, sizeof(g_alarmSince));
        std::memset(g_counts, 0, sizeof(g_counts));
        for (std::size_t i = 0; i < kept; ++i) {
            JournalEvent ev = tail[i];
            // boot counts runs since the event: 0 for this run, 1 for the run just ended; it
            // saturates at 255.
            ev.boot = ev.boot < 255 ? static_cast<std::uint8_t>(ev.boot + 1) : ev.boot;
            g_ring[ev.seq % kJournalCapacity] = ev;
            // Who asked for the reboot, or which thread the watchdog found
            // stuck: the newest such event of the run just ended.
            const bool asked =
                ev.code == static_cast<std::uint16_t>(JournalCode::RebootRequested) &&
                tail_cause == JournalResetCause::Ordered;
            const bool stuck =
                ev.code == static_cast<std::uint16_t>(JournalCode::WatchdogThreadStuck) &&
                tail_cause == JournalResetCause::Watchdog;
            // tail[i].boot is the value before the increment, so 0 means the event happened in the
            // run just ended; later matches overwrite earlier ones, so the newest wins.
            if (tail[i].boot == 0 && (asked || stuck))
                std::snprintf(why, sizeof why, "%s", ev.text);
        }
        // g_firstSeq keeps reads from returning the empty slots below the tail, and g_lastSeq lets
        // the next event take the number after the tail's newest.
        if (kept > 0) {
            g_firstSeq = tail[0].seq;
            g_lastSeq = tail[kept - 1].seq;
        }
        vSyslogReset();
        g_forwarded.store(0);
        g_notForwarded.store(0);
    }
    // What the platform knows (the watchdog) comes first; then the tail.
    if (kept > 0 && (cause == JournalResetCause::PowerOn || cause == JournalResetCause::Unknown))
        cause = tail_cause;
    char text[2 * kJournalTextLen + 16]; // cut to the event's text room by vJournalAdd
    // Gives e.g. "ordered by <who>" or "watchdog on <thread>" when a reason was found and the
    // final cause is the tail's; otherwise just the cause name.
    if (cause == tail_cause && cause != JournalResetCause::PowerOn && why[0] != '\0')
        std::snprintf(text, sizeof text, "%s %s %s", pcJournalResetCauseName(cause),
                      cause == JournalResetCause::Ordered ? "by" : "on", why);
    else
        std::snprintf(text, sizeof text, "%s", pcJournalResetCauseName(cause));
    {
        std::lock_guard<std::mutex> lock(g_lock);
        g_startCause = cause;
    }
    // Added last, so it follows the reloaded tail in numbering; value 0 carries the cause's
    // number.
    vJournalAdd(JournalCode::UnitStarted, static_cast<std::int32_t>(cause), 0, 0, text);
}

void vJournalAdd(JournalCode code, std::int32_t v0, std::int32_t v1, std::int32_t v2,
                 const char* text) {
    const JournalCodeInfo& info = rJournalCodeInfo(code);
    JournalEvent ev{};
    ev.code = static_cast<std::uint16_t>(code);
    ev.severity = static_cast<std::uint8_t>(info.severity);
    ev.value[0] = v0;
    ev.value[1] = v1;
    ev.value[2] = v2;
    // Text longer than the event's room is cut; a null text leaves it empty.
    if (text != nullptr)
        std::snprintf(ev.text, sizeof(ev.text), "%s", text);
    std::lock_guard<std::mutex> lock(g_lock);
    // Taken under the lock, so that the numbers and the monotonic times of
    // events from different threads go up together.
    ev.mono_ms = platform::clock_us() / 1000u;
    timeval tv{};
    platform::clock_wall(&tv);
    ev.wall_ms = static_cast<std::int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
    // After 0xFFFFFFFF the increment gives 0, which is skipped, so the next number is 1.
    ev.seq = ++g_lastSeq;
    if (ev.seq == 0) // after 2^32 events: skip the "none" number
        ev.seq = ++g_lastSeq;
    // Overwrites the event exactly kJournalCapacity numbers older in the same slot.
    g_ring[ev.seq % kJournalCapacity] = ev;
    // A code cast from outside the enum still gets an event (with row 0's data) but no count.
    if (ev.code < static_cast<std::uint16_t>(JournalCode::Count))
        ++g_counts[ev.code];
    // A repeated raise keeps the first event's number, so since tells when the alarm began; a
    // clear resets it whatever raised it.
    if (info.raises != JournalAlarm::None &&
        g_alarmSince[static_cast<std::size_t>(info.raises)] == 0)
        g_alarmSince[static_cast<std::size_t>(info.raises)] = ev.seq;
    if (info.clears != JournalAlarm::None)
        g_alarmSince[static_cast<std::size_t>(info.clears)] = 0;
    // Forwarded under the lock so the system log receives events in sequence order.
    forward_locked(ev, info);
}

JournalResetCause eJournalStartCause() {
    std::lock_guard<std::mutex> lock(g_lock);
    return g_startCause;
}

void vJournalCounts(std::uint32_t* out, std::size_t n) {
    std::lock_guard<std::mutex> lock(g_lock);
    for (std::size_t i = 0; i < n; ++i)
        out[i] = i < static_cast<std::size_t>(JournalCode::Count) ? g_counts[i] : 0;
}

std::uint32_t uiJournalForwarded() {
    return g_forwarded.load(std::memory_order_relaxed);
}

std::uint32_t uiJournalNotForwarded() {
    return g_notForwarded.load(std::memory_order_relaxed);
}

std::uint32_t uiJournalLastSeq() {
    std::lock_guard<std::mutex> lock(g_lock);
    return g_lastSeq;
}

std::size_t uJournalRead(std::uint32_t since, JournalEvent* out, std::size_t max,
                         std::uint32_t* lost) {
    std::lock_guard<std::mutex> lock(g_lock);
    // The oldest number still held: the ring's lower bound, but never below the first number this
    // ring held (a reloaded tail's first).
    std::uint32_t oldest = g_lastSeq >= kJournalCapacity ? g_lastSeq - kJournalCapacity + 1 : 1;
    if (oldest < g_firstSeq)
        oldest = g_firstSeq;
    std::uint32_t first = since + 1;
    std::uint32_t missed = 0;
    if (since > g_lastSeq) {
        // Numbers from a run whose journal is gone (a power cut): this run's
        // numbers started again, so the reader gets all that is held.
        first = oldest;
    } else if (first < oldest) {
        missed = oldest - first;
        first = oldest;
    }
    if (lost != nullptr)
        *lost = missed;
    std::size_t n = 0;
    // seq != 0 stops the walk if it wraps past 0xFFFFFFFF; with nothing logged, first is 1 and
    // g_lastSeq 0, so nothing is copied.
    for (std::uint32_t seq = first; seq <= g_lastSeq && seq != 0 && n < max; ++seq)
        out[n++] = g_ring[seq % kJournalCapacity];
    return n;
}

std::uint32_t uiJournalActiveAlarms() {
    std::lock_guard<std::mutex> lock(g_lock);
    return alarm_bits_locked();
}

std::uint32_t uiJournalAlarmSince(JournalAlarm alarm) {
    auto i = static_cast<std::size_t>(alarm);
    // None and out-of-range alarms report 0.
    if (i == 0 || i >= static_cast<std::size_t>(JournalAlarm::Count))
        return 0;
    std::lock_guard<std::mutex> lock(g_lock);
    return g_alarmSince[i];
}

std::size_t uJournalFormatJson(const JournalEvent& ev, char* buf, std::size_t size) {
    if (size == 0)
        return 0;
    const JournalCodeInfo& info = rJournalCodeInfo(static_cast<JournalCode>(ev.code));
    char text[kJournalTextEscaped];
    // The escape buffer fits the worst case of every text character taking 6 bytes.
    json_escape(ev.text, kJournalTextLen, text, sizeof text);
    const int len = std::snprintf(
        buf, size,
        "{\"seq\":%u,\"boot\":%u,\"mono_ms\":%llu,\"wall_ms\":%lld,\"severity\":\"%s\","
        "\"code\":\"%s\",\"values\":[%d,%d,%d],\"text\":\"%s\"}",
        ev.seq, ev.boot, static_cast<unsigned long long>(ev.mono_ms),
        static_cast<long long>(ev.wall_ms),
        pcJournalSeverityName(static_cast<JournalSeverity>(ev.severity)), info.name, ev.value[0],
        ev.value[1], ev.value[2], text);
    // On truncation the buffer is emptied and 0 returned, so callers can treat 0 as "did not fit".
    if (len < 0 || static_cast<std::size_t>(len) >= size) {
        buf[0] = '\0'; // half an object is worse than none
        return 0;
    }
    return static_cast<std::size_t>(len);
}

std::size_t uJournalFormatEvents(std::uint32_t since, std::size_t max, char* buf,
                                 std::size_t size) {
    if (size == 0)
        return 0;
    buf[0] = '\0';
    if (max > kJournalPageMax)
        max = kJournalPageMax;
    JournalEvent events[kJournalPageMax];
    std::uint32_t lost = 0;
    const std::size_t n = uJournalRead(since, events, max, &lost);
    // Read under a separate lock, so last may be newer than the events taken; more then reports
    // them.
    const std::uint32_t last = uiJournalLastSeq();
    // The closing part is written last; keep room for it.
    constexpr std::size_t kTailRoom = 48;
    // Below 128 bytes nothing is written and the buffer stays empty.
    if (size < 128)
        return 0;
    std::size_t used = 0;
    int len =
        std::snprintf(buf, size, "{\"ok\":true,\"last\":%u,\"lost\":%u,\"events\":[", last, lost);
    if (len < 0)
        return 0;
    used = static_cast<std::size_t>(len);
    std::size_t given = 0;
    // Where the reader goes on: after the last event given (a reader from a
    // run whose numbers are gone starts again from 0).
    std::uint32_t next = since > last ? 0 : since;
    for (; given < n; ++given) {
        if (used + kTailRoom >= size)
            break;
        char* at = buf + used;
        std::size_t room = size - used - kTailRoom;
        if (given > 0) {
            *at++ = ',';
            --room;
        }
        // An event that does not fit ends the page; used is not advanced past the comma, which the
        // terminator below then overwrites, and next stays on the last event given.
        const std::size_t w = uJournalFormatJson(events[given], at, room);
        if (w == 0)
            break;
        used = static_cast<std::size_t>(at - buf) + w;
        next = events[given].seq;
    }
    buf[used] = '\0';
    // Example: since 10, last 20 and five events given leave next 15 and more true; the reader
    // asks again with since 15.
    const bool more = next < last;
    len = std::snprintf(buf + used, size - used, "],\"next\":%u,\"more\":%s}", next,
                        more ? "true" : "false");
    if (len < 0)
        return 0;
    return used + static_cast<std::size_t>(len);
}

std::size_t uJournalFormatAlarms(char* buf, std::size_t size) {
    if (size == 0)
        return 0;
    std::uint32_t since[static_cast<std::size_t>(JournalAlarm::Count)];
    std::uint32_t last = 0;
    {
        std::lock_guard<std::mutex> lock(g_lock);
        std::memcpy(since, g_alarmSince, sizeof since);
        last = g_lastSeq;
    }
    // Each alarm takes at most 60 bytes; the board's answer room holds them all.
    int len = std::snprintf(buf, size, "{\"ok\":true,\"last\":%u,\"alarms\":[", last);
    // An encoding error pushes used to size, which the check below turns into an empty answer.
    std::size_t used = len > 0 ? static_cast<std::size_t>(len) : size;
    bool first = true;
    for (std::size_t i = 1; i < static_cast<std::size_t>(JournalAlarm::Count) && used < size; ++i) {
        if (since[i] == 0)
            continue;
        len = std::snprintf(buf + used, size - used, "%s{\"name\":\"%s\",\"since\":%u}",
                            first ? "" : ",", pcJournalAlarmName(static_cast<JournalAlarm>(i)),
                            since[i]);
        // A truncated entry makes len exceed the room left, so used reaches size and the loop
        // stops.
        used += len > 0 ? static_cast<std::size_t>(len) : size;
        first = false;
    }
    if (used < size) {
        len = std::snprintf(buf + used, size - used, "]}");
        used += len > 0 ? static_cast<std::size_t>(len) : size;
    }
    if (used >= size) { // never half an object
        buf[0] = '\0';
        return 0;
    }
    return used;
}

int iJournalSaveTailAs(JournalResetCause next) {
    std::lock_guard<std::mutex> saving(g_saveLock);
    TailFile file{};
    std::uint32_t last = 0;
    {
        std::lock_guard<std::mutex> lock(g_lock);
        last = g_lastSeq;
        // Unchanged since the last save: the file already holds these events, so no second write;
        // with nothing logged the read below gives 0 and -1 is returned.
        if (last != 0 && last == g_tailSavedSeq)
            return 0; // kept already, nothing new since: no second write
    }
    std::uint32_t lost = 0;
    // Starting after last - kJournalTailMax asks for the newest kJournalTailMax events; fewer come
    // back when the ring holds fewer.
    const std::uint32_t since = last > kJournalTailMax ? last - kJournalTailMax : 0;
    const std::size_t n = uJournalRead(since, file.events, kJournalTailMax, &lost);
    if (n == 0)
        return -1;
    file.head.magic = kTailMagic;
    file.head.version = kTailVersion;
    file.head.count = static_cast<std::uint16_t>(n);
    file.head.cause = static_cast<std::uint8_t>(next);
    // Computed after the header is filled; tail_crc zeroes the crc field itself.
    file.head.crc = tail_crc(file, n);
    const std::size_t bytes = sizeof(TailHeader) + n * sizeof(JournalEvent);
    const params::ParamIo& io = params::param_io();
    {
        // Written to a temporary file, synced, then renamed over the tail, so a power cut leaves
        // either the old tail or a temp file that tail_load removes.
        params::ParamFile out(io, io.open(kJournalTailTemp, params::ParamOpenMode::WriteTruncate));
        if (!out.valid())
            return -1;
        bool ok = params::param_write_full(io, out.get(), &file, bytes) == static_cast<long>(bytes);
        ok = ok && io.fsync(out.get()) == 0;
        // close runs even after a failed write or sync, and its failure also fails the save.
        ok = out.close() == 0 && ok;
        ok = ok && io.rename(kJournalTailTemp, kJournalTailFile) == 0;
        if (!ok) {
            (void)io.unlink(kJournalTailTemp);
            return -1;
        }
    }
    // Syncing the directory makes the rename durable; on failure the save is not marked done, so
    // the next call writes again.
    if (io.fsync_dir(".") != 0)
        return -1;
    std::lock_guard<std::mutex> lock(g_lock);
    // The newest event actually written, which may be newer than last if events were added before
    // the read.
    g_tailSavedSeq = file.events[n - 1].seq;
    return 0;
}

int iJournalSaveTail() {
    return iJournalSaveTailAs(JournalResetCause::Ordered);
}

// The event naming who asked goes in first so the saved tail holds it and the next start can
// report it; a failed save is ignored.
void vJournalRebootRequested(const char* who) {
    vJournalAdd(JournalCode::RebootRequested, 0, 0, 0, who);
    (void)iJournalSaveTail();
}

// Removes the tail so the next start is not taken as an ordered reboot, and clears the saved mark
// so a later save writes the file again.
void vJournalRebootFailed() {
    const params::ParamIo& io = params::param_io();
    if (io.unlink(kJournalTailFile) == 0)
        (void)io.fsync_dir(".");
    std::lock_guard<std::mutex> lock(g_lock);
    g_tailSavedSeq = 0;
}
