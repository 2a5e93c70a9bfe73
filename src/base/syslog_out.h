#pragma once
// Messages to the system log: RFC 5424 datagrams on the board's "/dev/log"
// (a Unix datagram socket; in the virtual unit the launcher's listener under
// the sandbox's root/), never blocking. A log that is not there, full or slow
// loses the message (the caller counts it); the connection is tried again
// now and then, never once per message.
//
// Not thread-safe: one caller at a time (the journal sends under its lock).
#include <cstddef>
#include <cstdint>

// Severities of RFC 5424 used here.
enum class SyslogSeverity : std::uint8_t { Alert = 1, Warning = 4, Info = 6 };

// Facility daemon (3): PRI = 3 * 8 + severity.
constexpr unsigned kSyslogFacilityDaemon = 3;

// Least time between two connection attempts.
constexpr std::uint64_t kSyslogRetryMs = 2000;

// One message: <PRI>1 TIMESTAMP HOST txctrl PID MSGID - TEXT, the time from
// wall_ms (UTC, milliseconds; "-" when before 1970). msgid is printable ASCII
// without blanks (at most 32 characters), text is cut to fit, its characters
// outside printable ASCII shown as '?'. True when the log took it.
bool bSyslogSend(SyslogSeverity severity, std::int64_t wall_ms, const char* msgid,
                 const char* text);

// Drops the connection; the next send connects again at once.
void vSyslogReset();

// Formats the datagram bSyslogSend sends (tests). Returns its length, 0 when
// it does not fit.
std::size_t uSyslogFormat(char* buf, std::size_t size, SyslogSeverity severity,
                          std::int64_t wall_ms, const char* host, long pid, const char* msgid,
                          const char* text);
