/*
 * Exercises a ring-buffered event journal and its board socket commands. Each added event gets the
 * next sequence number; a reader passes the last number it saw and gets the newer events plus a
 * count of those already overwritten. Certain codes raise or clear alarms, which stay active until
 * cleared or until the journal is initialised again. Formatting to JSON either writes a whole
 * object or nothing. The fixture starts every test with a fresh PowerOn run, so the start event is
 * always number 1.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/journal.h"
#include "platform/sim/devices/board_sock.h"

namespace {

using nlohmann::json;

std::vector<JournalEvent> read_all(std::uint32_t since, std::uint32_t* lost) {
    std::vector<JournalEvent> out(kJournalCapacity);
    // The vector is first sized to the whole ring so any read fits, then shrunk to the count
    // uJournalRead returns, leaving exactly the events read.
    out.resize(uJournalRead(since, out.data(), out.size(), lost));
    return out;
}

json parse(const char* text, std::size_t n) {
    // With exceptions off, bad JSON yields a discarded value rather than throwing, so tests check
    // is_discarded() instead of crashing.
    return json::parse(std::string(text, n), nullptr, false);
}

json ask_board(const std::string& line) {
    // One byte more than the answer limit, so an answer that overruns the limit is caught by the
    // EXPECT_LE below rather than by the buffer's end.
    char out[sim::kBoardAnswerMax + 1];
    const std::size_t n = sim::board_handle_line(line.c_str(), out, sizeof out);
    EXPECT_LE(n, sim::kBoardAnswerMax);
    return parse(out, n);
}

class Journal : public ::testing::Test {
protected:
    // Each test starts a fresh run, so numbering and alarms begin again; a test wanting another
    // cause calls vJournalInit itself.
    void SetUp() override { vJournalInit(JournalResetCause::PowerOn); }
};

TEST_F(Journal, StartsWithTheResetCauseAndNumbersEveryEventInOrder) {
    vJournalInit(JournalResetCause::Watchdog);
    // Init records the start event itself, so the newest number is 1 before any add.
    EXPECT_EQ(uiJournalLastSeq(), 1u);
    vJournalAdd(JournalCode::PeerConnected, 7);
    vJournalAdd(JournalCode::HeartbeatLost, 3);
    std::uint32_t lost = 99;
    const auto ev = read_all(0, &lost);
    ASSERT_EQ(ev.size(), 3u);
    EXPECT_EQ(lost, 0u);
    EXPECT_EQ(ev[0].code, static_cast<std::uint16_t>(JournalCode::UnitStarted));
    EXPECT_EQ(ev[0].value[0], static_cast<std::int32_t>(JournalResetCause::Watchdog));
    EXPECT_STREQ(ev[0].text, "watchdog");
    for (std::size_t i = 0; i < ev.size(); ++i)
        EXPECT_EQ(ev[i].seq, i + 1);
    EXPECT_EQ(ev[2].severity, static_cast<std::uint8_t>(JournalSeverity::Warning));
    EXPECT_LE(ev[1].mono_ms, ev[2].mono_ms);
}

// A ring of 512: after 600 more events the oldest held is 600 + 1 - 511.
TEST_F(Journal, WrapsKeepingTheNewestAndTellsAReaderWhatItLost) {
    for (int i = 0; i < 600; ++i)
        vJournalAdd(JournalCode::BarsCrossing, i);
    const std::uint32_t last = uiJournalLastSeq();
    ASSERT_EQ(last, 601u);
    // Worked numbers: last is 601 and capacity 512, so oldest is 90, and a reader from 0 has lost
    // 89 (1 to 89).
    const std::uint32_t oldest = last - kJournalCapacity + 1;
    struct Case {
        std::uint32_t since;
        std::uint32_t lost;
        std::size_t count;
    } cases[] = {
        {0, oldest - 1, kJournalCapacity},         // from the start: fell behind by 89
        {10, oldest - 11, kJournalCapacity},       // behind, mid-way
        {oldest - 1, 0, kJournalCapacity},         // just in time
        {oldest + 100, 0, kJournalCapacity - 101}, // inside the ring
        {last - 1, 0, 1},                          // the newest only
        {last, 0, 0},                              // up to date
        {last + 1000, 0, kJournalCapacity},        // numbers of a run that is gone
    };
    // A `since` beyond the newest number is taken as coming from another run: the whole ring is
    // returned with nothing counted lost.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.since);
        std::uint32_t lost = 12345;
        const auto ev = read_all(c.since, &lost);
        EXPECT_EQ(lost, c.lost);
        ASSERT_EQ(ev.size(), c.count);
        for (std::size_t i = 1; i < ev.size(); ++i)
            ASSERT_EQ(ev[i].seq, ev[i - 1].seq + 1);
        if (!ev.empty()) {
            EXPECT_EQ(ev.back().seq, last);
            // The newest event was added on the final pass, with value 599.
            EXPECT_EQ(ev.back().value[0], 599);
            EXPECT_GE(ev.front().seq, oldest);
        }
    }
    // A short buffer takes the oldest first.
    JournalEvent two[2];
    std::uint32_t lost = 0;
    // From 596 the next events are 597 and 598; two slots get those, not the newest.
    ASSERT_EQ(uJournalRead(last - 5, two, 2, &lost), 2u);
    EXPECT_EQ(two[0].seq, last - 4);
    EXPECT_EQ(two[1].seq, last - 3);
}

TEST_F(Journal, AlarmsStayActiveFromTheirFirstRaiseUntilCleared) {
    EXPECT_EQ(uiJournalActiveAlarms(), 0u);
    vJournalAdd(JournalCode::PeerLost, 0, 0, 0, "timeout");
    const std::uint32_t raised = uiJournalLastSeq();
    vJournalAdd(JournalCode::ModuleLinkDown, 0, 0, 0, "refused");
    vJournalAdd(JournalCode::PeerLost, 0, 0, 0, "close"); // again: still the first
    // Turns an alarm into its bit in the uiJournalActiveAlarms mask.
    const auto bit = [](JournalAlarm a) { return 1u << static_cast<unsigned>(a); };
    EXPECT_EQ(uiJournalActiveAlarms(), bit(JournalAlarm::PeerLost) | bit(JournalAlarm::ModuleDown));
    // `since` keeps the number of the first raise; the repeated PeerLost does not move it.
    EXPECT_EQ(uiJournalAlarmSince(JournalAlarm::PeerLost), raised);
    EXPECT_EQ(uiJournalAlarmSince(JournalAlarm::ModuleDown), raised + 1);
    EXPECT_EQ(uiJournalAlarmSince(JournalAlarm::NoInput), 0u);
    // Count lies past the last alarm; it reads as 0, like an inactive one.
    EXPECT_EQ(uiJournalAlarmSince(JournalAlarm::Count), 0u);

    auto alarms = ask_board("alarms");
    ASSERT_FALSE(alarms.is_discarded());
    ASSERT_EQ(alarms["alarms"].size(), 2u);
    EXPECT_EQ(alarms["alarms"][0]["name"], "peer_lost");
    EXPECT_EQ(alarms["alarms"][0]["since"], raised);
    EXPECT_EQ(alarms["alarms"][1]["name"], "module_down");

    // Too little room: nothing rather than half an object.
    char small[40];
    std::memset(small, 'x', sizeof small);
    // 40 bytes cannot hold the object, so the call returns 0 and leaves an empty string; the 'x'
    // fill shows the terminator was written.
    EXPECT_EQ(uJournalFormatAlarms(small, sizeof small), 0u);
    EXPECT_EQ(small[0], '\0');

    // PeerConnected clears PeerLost only; ModuleLinkUp then clears ModuleDown.
    vJournalAdd(JournalCode::PeerConnected, 1);
    EXPECT_EQ(uiJournalActiveAlarms(), bit(JournalAlarm::ModuleDown));
    vJournalAdd(JournalCode::ModuleLinkUp, 1);
    EXPECT_EQ(uiJournalActiveAlarms(), 0u);
    alarms = ask_board("alarms");
    EXPECT_EQ(alarms["alarms"].size(), 0u);
    // `last` is the journal's newest number, so a reader knows where the alarm answer stands.
    EXPECT_EQ(alarms["last"], uiJournalLastSeq());

    // A new run starts with none.
    vJournalAdd(JournalCode::SettingsSaveFailed, 5);
    vJournalInit(JournalResetCause::PowerOn);
    EXPECT_EQ(uiJournalActiveAlarms(), 0u);
}

// Texts come from many places (a thread name, a reason, one day an SSID): the
// JSON stays valid and says what the text held.
TEST_F(Journal, EscapesTheTextIntoValidJson) {
    const struct {
        const char* text;
        const char* expect;
    } cases[] = {
        {"plain words", "plain words"},
        {"a \"quoted\" \\ word", "a \"quoted\" \\ word"},
        {"line\nbreak\ttab\x01", "line\nbreak\ttab\x01"},
        {"caf\xc3\xa9", "caf\xc3\x83\xc2\xa9"}, // each byte kept as its own code point
        {"\xff\xfe", "\xc3\xbf\xc3\xbe"},
        {"0123456789012345678901234567890123", "012345678901234567890123456"}, // cut to 27
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        vJournalAdd(JournalCode::ModuleLinkDown, 0, 0, 0, c.text);
        JournalEvent ev{};
        std::uint32_t lost = 0;
        // Reading from one before the newest returns only the event just added.
        ASSERT_EQ(uJournalRead(uiJournalLastSeq() - 1, &ev, 1, &lost), 1u);
        char buf[kJournalEventJsonMax];
        const std::size_t n = uJournalFormatJson(ev, buf, sizeof buf);
        ASSERT_GT(n, 0u);
        const json j = parse(buf, n);
        ASSERT_FALSE(j.is_discarded()) << buf;
        EXPECT_EQ(j["text"], c.expect);
        EXPECT_EQ(j["code"], "module_link_down");
        // ModuleLinkDown is formatted with severity "alarm".
        EXPECT_EQ(j["severity"], "alarm");
        EXPECT_EQ(j["seq"], ev.seq);
    }
}

// Every field is set to its widest printed form, and the text to control bytes that each escape to
// six characters, so the result bounds any event; it must come in under kJournalEventJsonMax.
TEST_F(Journal, FormatsTheWidestEventWholeOrNotAtAll) {
    JournalEvent ev{};
    ev.seq = 0xffffffffu;
    ev.boot = 255;
    ev.code = static_cast<std::uint16_t>(JournalCode::CodecQueueReattached);
    ev.severity = static_cast<std::uint8_t>(JournalSeverity::Warning);
    ev.mono_ms = ~0ull;
    ev.wall_ms = INT64_MIN;
    ev.value[0] = ev.value[1] = ev.value[2] = INT32_MIN;
    std::memset(ev.text, 0x01, kJournalTextLen - 1); // each byte escaped to six
    char buf[kJournalEventJsonMax + 1];
    const std::size_t n = uJournalFormatJson(ev, buf, sizeof buf);
    ASSERT_GT(n, 0u);
    EXPECT_LT(n, kJournalEventJsonMax);
    EXPECT_FALSE(parse(buf, n).is_discarded());
    // One byte short: nothing rather than half an object.
    char small[512];
    std::memset(small, 'x', sizeof small);
    // A size of n leaves no room for the terminator; n + 1 is exactly enough.
    EXPECT_EQ(uJournalFormatJson(ev, small, n), 0u);
    EXPECT_EQ(small[0], '\0');
    EXPECT_EQ(uJournalFormatJson(ev, small, n + 1), n);
    // An unknown code (a newer tail file) is named "none".
    ev.code = 999;
    EXPECT_EQ(parse(buf, uJournalFormatJson(ev, buf, sizeof buf))["code"], "none");
}

// Paging through the board socket: every event exactly once and in order,
// every answer whole JSON within the socket's answer room, even with the
// widest texts.
TEST_F(Journal, BoardEventsPagesThroughEverythingOnceWithinTheAnswerRoom) {
    // A short text, then 27 control bytes, the longest text kept and the widest once escaped, so
    // the pages stay within the answer room at both sizes.
    for (const char* text : {"short", "\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01"
                                      "\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01"}) {
        SCOPED_TRACE(std::strlen(text));
        vJournalInit(JournalResetCause::PowerOn);
        // With the start event, 40 adds make 41 the newest number.
        for (int i = 0; i < 40; ++i)
            vJournalAdd(JournalCode::EncoderRefused, i, 0, 0, text);
        std::uint32_t since = 0;
        std::uint32_t expect = 1;
        bool more = true;
        // The page cap ends the loop even if `more` never turns false.
        for (int page = 0; page < 100 && more; ++page) {
            const json a = ask_board("events " + std::to_string(since));
            ASSERT_FALSE(a.is_discarded());
            ASSERT_EQ(a["ok"], true);
            EXPECT_EQ(a["last"], 41);
            EXPECT_EQ(a["lost"], 0);
            ASSERT_GE(a["events"].size(), 1u);
            EXPECT_LE(a["events"].size(), kJournalPageMax);
            for (const auto& e : a["events"])
                EXPECT_EQ(e["seq"], expect++);
            // Each answer's `next` is the `since` of the following request; reaching 42 means
            // numbers 1 to 41 were each seen once.
            since = a["next"];
            more = a["more"];
        }
        EXPECT_EQ(expect, 42u);
        EXPECT_FALSE(more);
        // Asking from the newest number gives no events, and `next` stays at 41.
        const json none = ask_board("events 41");
        EXPECT_EQ(none["events"].size(), 0u);
        EXPECT_EQ(none["next"], 41);
        EXPECT_EQ(none["more"], false);
    }
}

TEST_F(Journal, BoardEventsTellsAReaderThatFellBehindOrCameFromAnotherRun) {
    for (int i = 0; i < 700; ++i)
        vJournalAdd(JournalCode::BarsCrossing, i);
    json a = ask_board("events");
    // 701 events in a ring of 512: oldest held is 190, so a reader from 0 has lost 189.
    EXPECT_EQ(a["lost"], 701 - 512);
    EXPECT_EQ(a["events"][0]["seq"], 701 - 511);
    // A number beyond the newest is read as another run: from the oldest, nothing lost, and more
    // pages follow since the ring exceeds one page.
    a = ask_board("events 4000000000");
    EXPECT_EQ(a["lost"], 0);
    EXPECT_EQ(a["events"][0]["seq"], 701 - 511);
    EXPECT_EQ(a["more"], true);

    // A negative number, a word, a value past 32 bits, an extra argument, trailing characters and
    // an argument to "alarms" each give ok false.
    for (const char* bad :
         {"events -1", "events x", "events 4294967296", "events 1 2", "events 12x", "alarms now"}) {
        SCOPED_TRACE(bad);
        a = ask_board(bad);
        ASSERT_FALSE(a.is_discarded());
        EXPECT_EQ(a["ok"], false);
    }
    // The largest 32-bit value is still a valid number.
    EXPECT_EQ(ask_board("events 4294967295")["ok"], true);
}

// Adders on several threads and a reader beside them: every number given
// once, each thread's events in its own order (run under ThreadSanitizer too).
TEST_F(Journal, ConcurrentAddersGetDistinctNumbersInOrder) {
    constexpr int kThreads = 4;
    constexpr int kEach = 2000;
    std::atomic<bool> done{false};
    std::atomic<int> bad_reads{0};
    // The reader pages alongside the adders, counting any event whose number is not past the last
    // one seen, and formats events and alarms so those paths also run concurrently.
    std::thread reader([&] {
        std::uint32_t since = 0;
        JournalEvent ev[kJournalPageMax];
        char buf[sim::kBoardAnswerMax + 1];
        for (int i = 0; i < 100000 && !done.load(); ++i) {
            std::uint32_t lost = 0;
            const std::size_t n = uJournalRead(since, ev, kJournalPageMax, &lost);
            for (std::size_t k = 0; k < n; ++k) {
                if (ev[k].seq <= since)
                    bad_reads.fetch_add(1);
                since = ev[k].seq;
            }
            (void)uJournalFormatEvents(since > 20 ? since - 20 : 0, kJournalPageMax, buf,
                                       sizeof buf);
            (void)uJournalFormatAlarms(buf, sizeof buf);
        }
    });
    std::vector<std::thread> adders;
    for (int t = 0; t < kThreads; ++t)
        adders.emplace_back([t] {
            for (int i = 0; i < kEach; ++i)
                vJournalAdd(t % 2 == 0 ? JournalCode::PeerLost : JournalCode::PeerConnected, t, i);
        });
    for (auto& a : adders)
        a.join();
    done.store(true);
    reader.join();
    EXPECT_EQ(bad_reads.load(), 0);
    // One start event plus 4 × 2000 adds gives 8001.
    EXPECT_EQ(uiJournalLastSeq(), 1u + kThreads * kEach);
    std::uint32_t lost = 0;
    const auto ev = read_all(0, &lost);
    // 8001 events overflow the 512-slot ring, so a full ring remains.
    ASSERT_EQ(ev.size(), kJournalCapacity);
    int last_i[kThreads];
    std::fill(std::begin(last_i), std::end(last_i), -1);
    for (std::size_t k = 0; k < ev.size(); ++k) {
        if (k > 0) {
            ASSERT_EQ(ev[k].seq, ev[k - 1].seq + 1);
            ASSERT_GE(ev[k].mono_ms, ev[k - 1].mono_ms);
        }
        // value[0] is the adding thread and value[1] its loop count; within one thread the count
        // must rise with the sequence number.
        const int t = ev[k].value[0];
        ASSERT_GE(t, 0);
        ASSERT_LT(t, kThreads);
        EXPECT_GT(ev[k].value[1], last_i[t]);
        last_i[t] = ev[k].value[1];
    }
}

TEST_F(Journal, CountsEachCodeOfThisRunAndKnowsWhyItStarted) {
    constexpr std::size_t kCodes = static_cast<std::size_t>(JournalCode::Count);
    // Two slots past the codes, filled with 0xff, show that vJournalCounts zeroes what lies beyond
    // the table.
    std::uint32_t counts[kCodes + 2];
    vJournalInit(JournalResetCause::Watchdog);
    EXPECT_EQ(eJournalStartCause(), JournalResetCause::Watchdog);
    for (int i = 0; i < 3; ++i)
        vJournalAdd(JournalCode::WebLoginFailed, 0, 0, 0, "192.0.2.7");
    vJournalAdd(JournalCode::UpdateAccepted, 0, 0, 0, "kernel");
    std::memset(counts, 0xff, sizeof counts);
    vJournalCounts(counts, kCodes + 2);
    EXPECT_EQ(counts[static_cast<std::size_t>(JournalCode::UnitStarted)], 1u);
    EXPECT_EQ(counts[static_cast<std::size_t>(JournalCode::WebLoginFailed)], 3u);
    EXPECT_EQ(counts[static_cast<std::size_t>(JournalCode::UpdateAccepted)], 1u);
    EXPECT_EQ(counts[static_cast<std::size_t>(JournalCode::WebLogin)], 0u);
    EXPECT_EQ(counts[kCodes], 0u); // beyond the codes: nothing
    EXPECT_EQ(counts[kCodes + 1], 0u);
    // A code beyond the table is kept in the ring but counted nowhere.
    vJournalAdd(static_cast<JournalCode>(kCodes + 5));
    std::uint32_t again[kCodes] = {};
    vJournalCounts(again, kCodes);
    // The out-of-table event leaves every count as it was.
    EXPECT_EQ(std::memcmp(again, counts, sizeof again), 0);
    // A new run starts from nothing but its own start.
    vJournalInit(JournalResetCause::PowerOn);
    EXPECT_EQ(eJournalStartCause(), JournalResetCause::PowerOn);
    vJournalCounts(counts, kCodes);
    for (std::size_t i = 0; i < kCodes; ++i)
        EXPECT_EQ(counts[i], i == static_cast<std::size_t>(JournalCode::UnitStarted) ? 1u : 0u)
            << rJournalCodeInfo(static_cast<JournalCode>(i)).name;
}

// Failed logins and codes are warnings, a login or new password is information, and none of the
// four raises or clears an alarm.
TEST_F(Journal, TheWebConsolesEventsHaveTheirNamesAndWeights) {
    struct Row {
        JournalCode code;
        const char* name;
        JournalSeverity severity;
    };
    const Row rows[] = {
        {JournalCode::WebLoginFailed, "web_login_failed", JournalSeverity::Warning},
        {JournalCode::WebCodeFailed, "web_code_failed", JournalSeverity::Warning},
        {JournalCode::WebPasswordSet, "web_password_set", JournalSeverity::Info},
        {JournalCode::WebLogin, "web_login", JournalSeverity::Info},
    };
    for (const Row& r : rows) {
        const JournalCodeInfo& info = rJournalCodeInfo(r.code);
        EXPECT_STREQ(info.name, r.name);
        EXPECT_EQ(info.severity, r.severity) << r.name;
        EXPECT_EQ(info.raises, JournalAlarm::None) << r.name;
        EXPECT_EQ(info.clears, JournalAlarm::None) << r.name;
    }
}

} // namespace
