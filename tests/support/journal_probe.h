#pragma once
// In-process tests read the journal the way its readers do (uJournalRead),
// after a point they noted before the cause.
#include <cstdint>
#include <string>
#include <vector>

#include "base/journal.h"

namespace txtest {

struct JournalSeen {
    JournalCode code;
    std::int32_t v0, v1, v2;
    std::string text;
};

// Every event the ring still holds after since, oldest first.
inline std::vector<JournalSeen> journal_after(std::uint32_t since) {
    std::vector<JournalSeen> out;
    JournalEvent page[32];
    for (std::size_t pages = 0; pages < kJournalCapacity; ++pages) {
        std::uint32_t lost = 0;
        const std::size_t n = uJournalRead(since, page, 32, &lost);
        if (n == 0)
            break;
        for (std::size_t i = 0; i < n; ++i) {
            const JournalEvent& e = page[i];
            out.push_back({static_cast<JournalCode>(e.code), e.value[0], e.value[1], e.value[2],
                           std::string(e.text)});
            since = e.seq;
        }
    }
    return out;
}

// Only the events of one code.
inline std::vector<JournalSeen> journal_of(std::uint32_t since, JournalCode code) {
    std::vector<JournalSeen> out;
    for (const JournalSeen& e : journal_after(since))
        if (e.code == code)
            out.push_back(e);
    return out;
}

// The events after since as text, for failure messages.
inline std::string journal_dump(std::uint32_t since) {
    std::string s;
    for (const JournalSeen& e : journal_after(since))
        s += std::string(rJournalCodeInfo(e.code).name) + " [" + std::to_string(e.v0) + "," +
             std::to_string(e.v1) + "," + std::to_string(e.v2) + "] " + e.text + "\n";
    return s;
}

inline bool alarm_on(JournalAlarm a) {
    return (uiJournalActiveAlarms() & (1u << static_cast<unsigned>(a))) != 0;
}

} // namespace txtest
