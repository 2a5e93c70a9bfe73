#include "base/journal.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/clock.h"

namespace {

using S = JournalSeverity;
using A = JournalAlarm;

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
};
static_assert(sizeof(kCodeInfo) / sizeof(kCodeInfo[0]) ==
                  static_cast<std::size_t>(JournalCode::Count),
              "one row per journal code");

constexpr const char* kAlarmNames[] = {"none",     "peer_lost",         "module_down",
                                       "no_input", "settings_defaults", "save_failing"};
static_assert(sizeof(kAlarmNames) / sizeof(kAlarmNames[0]) ==
                  static_cast<std::size_t>(JournalAlarm::Count),
              "one name per alarm");

std::mutex g_lock;
JournalEvent g_ring[kJournalCapacity];
std::uint32_t g_lastSeq = 0;
std::uint32_t g_alarmSince[static_cast<std::size_t>(JournalAlarm::Count)] = {};

std::uint32_t alarm_bits_locked() {
    std::uint32_t bits = 0;
    for (std::size_t i = 1; i < static_cast<std::size_t>(JournalAlarm::Count); ++i)
        if (g_alarmSince[i] != 0)
            bits |= 1u << i;
    return bits;
}

} // namespace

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

void vJournalInit(JournalResetCause cause) {
    {
        std::lock_guard<std::mutex> lock(g_lock);
        std::memset(g_ring, 0, sizeof(g_ring));
        g_lastSeq = 0;
        std::memset(g_alarmSince, 0, sizeof(g_alarmSince));
    }
    vJournalAdd(JournalCode::UnitStarted, static_cast<std::int32_t>(cause));
}

void vJournalAdd(JournalCode code, std::int32_t v0, std::int32_t v1, std::int32_t v2,
                 const char* text) {
    const JournalCodeInfo& info = rJournalCodeInfo(code);
    JournalEvent ev{};
    ev.code = static_cast<std::uint16_t>(code);
    ev.severity = static_cast<std::uint8_t>(info.severity);
    ev.mono_ms = platform::clock_us() / 1000u;
    timeval tv{};
    platform::clock_wall(&tv);
    ev.wall_ms = static_cast<std::int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
    ev.value[0] = v0;
    ev.value[1] = v1;
    ev.value[2] = v2;
    if (text != nullptr)
        std::snprintf(ev.text, sizeof(ev.text), "%s", text);
    std::lock_guard<std::mutex> lock(g_lock);
    ev.seq = ++g_lastSeq;
    if (ev.seq == 0) // after 2^32 events: skip the "none" number
        ev.seq = ++g_lastSeq;
    g_ring[ev.seq % kJournalCapacity] = ev;
    if (info.raises != JournalAlarm::None &&
        g_alarmSince[static_cast<std::size_t>(info.raises)] == 0)
        g_alarmSince[static_cast<std::size_t>(info.raises)] = ev.seq;
    if (info.clears != JournalAlarm::None)
        g_alarmSince[static_cast<std::size_t>(info.clears)] = 0;
}

std::uint32_t uiJournalLastSeq() {
    std::lock_guard<std::mutex> lock(g_lock);
    return g_lastSeq;
}

std::size_t uJournalRead(std::uint32_t since, JournalEvent* out, std::size_t max,
                         std::uint32_t* lost) {
    std::lock_guard<std::mutex> lock(g_lock);
    std::uint32_t oldest = g_lastSeq >= kJournalCapacity ? g_lastSeq - kJournalCapacity + 1 : 1;
    std::uint32_t first = since + 1;
    std::uint32_t missed = 0;
    if (since > g_lastSeq)
        first = g_lastSeq + 1; // a reader from another run: nothing it can know
    else if (first < oldest) {
        missed = oldest - first;
        first = oldest;
    }
    if (lost != nullptr)
        *lost = missed;
    std::size_t n = 0;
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
    if (i == 0 || i >= static_cast<std::size_t>(JournalAlarm::Count))
        return 0;
    std::lock_guard<std::mutex> lock(g_lock);
    return g_alarmSince[i];
}

std::size_t uJournalFormatJson(const JournalEvent& ev, char* buf, std::size_t size) {
    if (size == 0)
        return 0;
    const JournalCodeInfo& info = rJournalCodeInfo(static_cast<JournalCode>(ev.code));
    // The text is the system's own (a reason word, a thread name): keep only
    // printable characters that need no escaping.
    char text[kJournalTextLen];
    std::size_t t = 0;
    for (std::size_t i = 0; i < kJournalTextLen - 1 && ev.text[i] != '\0'; ++i) {
        char c = ev.text[i];
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\')
            text[t++] = c;
    }
    text[t] = '\0';
    int len = std::snprintf(
        buf, size,
        "{\"seq\":%u,\"boot\":%u,\"mono_ms\":%llu,\"wall_ms\":%lld,\"severity\":\"%s\","
        "\"code\":\"%s\",\"values\":[%d,%d,%d],\"text\":\"%s\"}",
        ev.seq, ev.boot, static_cast<unsigned long long>(ev.mono_ms),
        static_cast<long long>(ev.wall_ms),
        pcJournalSeverityName(static_cast<JournalSeverity>(ev.severity)), info.name, ev.value[0],
        ev.value[1], ev.value[2], text);
    if (len < 0)
        len = 0;
    return static_cast<std::size_t>(len) < size ? static_cast<std::size_t>(len) : size - 1;
}

int iJournalSaveTail() {
    return -1; // kept across reboots: not written yet
}
