#pragma once
// Event journal: what the unit went through, kept in a fixed ring in memory
// (no heap), each event with a sequence number, monotonic and wall time, a
// severity, a code and up to three values and a short text. Any thread may add
// an event; adding never blocks on anything slower than the ring's own lock.
//
// Alarms are conditions that stay true until they clear (peer lost, module
// down, no input, settings on defaults, save failing): an event code may raise
// or clear one, and the journal knows which alarms are active now.
#include <cstddef>
#include <cstdint>

enum class JournalSeverity : std::uint8_t { Info = 0, Warning = 1, Alarm = 2 };

// Event codes. The numbers are stored in the journal tail kept across an
// ordered reboot: never renumber, only add at the end.
enum class JournalCode : std::uint16_t {
    None = 0,
    UnitStarted = 1,         // v0: reset cause (JournalResetCause)
    PeerConnected = 2,       // v0: peer address (host order)
    PeerLost = 3,            // text: "close", "timeout", "replaced", "error"
    HeartbeatLost = 4,       // v0: missed answers
    HeartbeatBack = 5,       //
    ModuleLinkUp = 6,        // v0: module address (host order)
    ModuleLinkDown = 7,      // text: why
    ModuleRestart = 8,       // v0: seconds away, v1: failed connection attempts
    ChannelChange = 9,       // v0: old channel, v1: new channel
    DfsOrder = 10,           // v0: channel left, v1: channel ordered
    BarsCrossing = 11,       // v0: old bars, v1: new bars, v2: SNR dB
    BitRateChange = 12,      // v0: old code, v1: new code; text: "auto", "menu", "peer"
    InputFormat = 13,        // v0: old format code, v1: new format code
    NoInput = 14,            // v0: last format code
    EncoderStarted = 15,     // v0: format code, v1: bit-rate code
    EncoderRestarted = 16,   // v0: format code, v1: bit-rate code
    EncoderRefused = 17,     // v0: format code; text: why
    SettingsFromBackup = 18, //
    SettingsDefaults = 19,   // text: why
    SettingsBadKept = 20,    //
    SettingsSaveFailed = 21, // v0: errno
    SettingsSaved = 22,      // clears the save-failing alarm
    UpdateAccepted = 23,     // text: what ("kernel", "archive")
    UpdateRefused = 24,      // text: why
    RebootRequested = 25,    // text: by whom ("menu", "peer", "update", "default set", "watchdog")
    CodecQueueReattached = 26,
    CodecAnswersDropped = 27, // v0: answers dropped
    SerialBytesDropped = 28,  // v0: bytes dropped now, v1: since start
    WatchdogStarted = 29,     // v0: timeout (s)
    WatchdogThreadStuck = 30, // text: thread name; v0: ms since its last sign of life
    WatchdogReset = 31,       // the unit came back from a watchdog reset
    WatchdogUnavailable = 32, // v0: errno
    SettingsConfigured = 33,  // the first change saved after the defaults: clears that alarm
    WebLoginFailed = 34,      // text: the web client's address
    WebCodeFailed = 35,       // a wrong one-time code; text: the web client's address
    WebPasswordSet = 36,      // text: the web client's address
    WebLogin = 37,            // text: the web client's address
    Count
};

// Why the unit (re)started, given to vJournalInit.
enum class JournalResetCause : std::uint8_t { PowerOn = 0, Ordered = 1, Watchdog = 2, Unknown = 3 };

// Alarms: one bit each in the active set.
enum class JournalAlarm : std::uint8_t {
    None = 0,
    PeerLost = 1,
    ModuleDown = 2,
    NoInput = 3,
    SettingsDefaults = 4,
    SaveFailing = 5,
    Count
};

constexpr std::size_t kJournalTextLen = 28; // with its terminating zero

// One event as kept in the ring and in the tail file (fixed layout).
struct JournalEvent {
    std::uint32_t seq;     // 1, 2, ... (0: none)
    std::uint16_t code;    // JournalCode
    std::uint8_t severity; // JournalSeverity
    std::uint8_t boot;     // 0: this run, 1: the run before, ... (saturates)
    std::uint64_t mono_ms; // monotonic ms of that run
    std::int64_t wall_ms;  // wall clock, ms since the epoch
    std::int32_t value[3];
    char text[kJournalTextLen];
};
static_assert(sizeof(JournalEvent) == 64, "journal event layout");

constexpr std::size_t kJournalCapacity = 512;

// Static description of a code: its name on the wire ("peer_lost"), severity,
// and the alarm it raises or clears (None for neither).
struct JournalCodeInfo {
    const char* name;
    JournalSeverity severity;
    JournalAlarm raises;
    JournalAlarm clears;
};
const JournalCodeInfo& rJournalCodeInfo(JournalCode code);
const char* pcJournalAlarmName(JournalAlarm alarm);
const char* pcJournalSeverityName(JournalSeverity severity);

// Empties the ring and the alarms and records why this run started (event
// UnitStarted). Called once at start-up before any thread adds events; the
// tail of the run before, when kept, is loaded first (see journal persistence).
void vJournalInit(JournalResetCause cause);

// Adds one event; text may be null. Safe from any thread. The event also goes
// to the system log (base/syslog_out.h), which never makes it wait.
void vJournalAdd(JournalCode code, std::int32_t v0 = 0, std::int32_t v1 = 0, std::int32_t v2 = 0,
                 const char* text = nullptr);

// Events of this run handed to the system log, and those it did not take (no
// log, full or slow: they stay in the journal only). Since vJournalInit.
std::uint32_t uiJournalForwarded();
std::uint32_t uiJournalNotForwarded();

// Sequence number of the newest event (0: none yet).
std::uint32_t uiJournalLastSeq();

// Copies up to max events with a sequence number above since, oldest first.
// *lost is set to the number of events after since that the ring no longer
// holds (a reader that fell behind). Returns the number copied.
std::size_t uJournalRead(std::uint32_t since, JournalEvent* out, std::size_t max,
                         std::uint32_t* lost);

// Active alarms, one bit per JournalAlarm (bit 1 << alarm).
std::uint32_t uiJournalActiveAlarms();
// When the alarm became active (its raising event's seq), 0 when not active.
std::uint32_t uiJournalAlarmSince(JournalAlarm alarm);

// One event as a JSON object on one line, without newline: {"seq":N,"boot":B,
// "mono_ms":T,"wall_ms":T,"severity":"...","code":"...","values":[a,b,c],
// "text":"..."} (the text JSON-escaped). Returns its length; when it does not
// fit in size bytes nothing is written (an empty string) and 0 returned.
std::size_t uJournalFormatJson(const JournalEvent& event, char* buf, std::size_t size);

// Longest event object uJournalFormatJson writes (every field at its widest).
constexpr std::size_t kJournalEventJsonMax = 400;
// Events in one page of uJournalFormatEvents at most.
constexpr std::size_t kJournalPageMax = 8;

// One page of the events after since, as one JSON line for a control socket:
// {"ok":true,"last":L,"lost":N,"events":[...],"next":S,"more":B}. last: the
// newest seq now; lost: events after since the ring no longer holds; next:
// the since for the following page (the seq of the last event given); more:
// whether newer events than next exist. At most max (and kJournalPageMax)
// events, fewer when size runs short; a since beyond last (numbers of a run
// whose journal was not kept) starts again from the oldest held. Returns the
// length (0 when size is below 128 bytes).
std::size_t uJournalFormatEvents(std::uint32_t since, std::size_t max, char* buf, std::size_t size);

// The active alarms as one JSON line: {"ok":true,"last":L,"alarms":[{"name":
// "peer_lost","since":S},...]} (since: seq of the raising event). Returns its
// length (0, an empty string, when size is too small).
std::size_t uJournalFormatAlarms(char* buf, std::size_t size);

// "power_on", "ordered", "watchdog", "unknown".
const char* pcJournalResetCauseName(JournalResetCause cause);

// Why this run started, as its UnitStarted event tells it (PowerOn before
// vJournalInit).
JournalResetCause eJournalStartCause();

// Events of each code added since vJournalInit (this run's only, not those of
// a kept tail), indexed by JournalCode, into out[0 .. n); codes beyond n are
// left out, slots beyond Count set to 0.
void vJournalCounts(std::uint32_t* out, std::size_t n);

// ---- kept across an ordered reboot ------------------------------------------
// The tail: the newest events, written to kJournalTailFile in the working
// directory, beside the settings files, with the settings' care (temporary
// file, fsync, rename, through the settings store's file seam
// platform/param_io), so that after a reboot the unit ordered itself (a menu,
// the peer, a firmware update, "Default set", a stuck thread the watchdog will
// act on) the journal tells why. vJournalInit loads it (events marked boot 1,
// numbers going on after them), takes its reset cause when the platform knows
// none, and removes it, so that a later power cut is not replayed as an
// ordered reboot. A file that is cut short, garbled or fails its CRC is
// ignored (and removed): the old tail or none, never garbage.
constexpr std::size_t kJournalTailMax = 64;
constexpr const char* kJournalTailFile = "journal.tail";
constexpr const char* kJournalTailTemp = "journal.tail.tmp";

// Writes the tail, for a next start to report as Ordered. Called once per
// ordered reboot, never per event: a second call with no event added since
// writes nothing. Returns 0, or -1 when it could not be written.
int iJournalSaveTail();
// The same, with the cause the next start is to report (Watchdog: the watchdog
// is about to reset the unit).
int iJournalSaveTailAs(JournalResetCause next);

// At an ordered reboot, right before it: the event RebootRequested with who
// asked ("menu", "peer", "update", "default set") and the tail written.
void vJournalRebootRequested(const char* who);
// The reboot did not happen after all: the tail written for it is removed, so
// that the next start (a power cut, say) is not taken for an ordered reboot.
void vJournalRebootFailed();
