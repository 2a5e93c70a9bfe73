// The metrics text: what each answer of the daemon turns into, what a missing
// or malformed one leaves out, and the whole text through promtool.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "base/journal.h"
#include "metrics.h"

namespace {

using txweb::metrics_render;
using txweb::MetricsSources;

// As the daemon answers them (module up, AUTO chose 10, one alarm).
const std::string kStatus =
    R"({"v":1,"ok":true,"input":{"code":21,"name":"1080i 59.94"},)"
    R"("encoder":{"bitrate":"auto","bitrate_now":"10","profile":"high","audio":"on","format":21},)"
    R"("peer":{"link":"up","address":"192.168.98.112"},)"
    R"("module":{"link":"up","bars":3,"snr":27,"link_speed":130,"channel":38,"frequency_mhz":5190,)"
    R"("ssid":"tx1","wds":"on","address":"192.168.98.33"},"tally":{"mode":"remote","lamp":false},)"
    R"("leds":{"link":true},"fan":true,"intercom":{"state":"off","mic":5,"phone":5},)"
    R"("unit":{"model":"TX-100","version":"V1.2 \"beta\"\\x"},"menu_open":false,)"
    R"("alarms":["settings_defaults"],"uptime_s":1234})";
// There is one active alarm, the same one kStatus lists.
const std::string kAlarms =
    R"({"v":1,"ok":true,"last":9,"alarms":[{"name":"settings_defaults","since":2}]})";
// uptime_s is 1240 here and 1234 in kStatus. The tests can therefore tell which answer supplied
// txctrl_uptime_seconds: with all three answers it is 1240, and with the status alone it is 1234.
const std::string kCounters =
    R"({"v":1,"ok":true,"start_cause":"watchdog","events":{"unit_started":1,"peer_lost":0,)"
    R"("bars_crossing":17},"settings_saves":4,"settings_save_failures":1,"firmware_updates":0,)"
    R"("watchdog_resets":1,"uptime_s":1240})";

// Sample lines only (no comments), as a set.
std::set<std::string> samples(const std::string& text) {
    // A set merges identical lines, so count(...) == 1 means a line is present, not that it
    // appears once.
    std::set<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line[0] != '#')
            out.insert(line);
    return out;
}

bool has_family(const std::string& text, const std::string& name) {
    // The trailing space stops a name from matching a longer family that starts with it.
    return text.find("# TYPE " + name + " ") != std::string::npos;
}

// promtool's verdict on the text: its exit status and what it said; -2 when
// promtool is not installed.
int promtool_check(const std::string& text, std::string* said) {
    const char* const tool = "/usr/bin/promtool";
    // -2 means the format check is skipped, and it is the only value the callers treat that way.
    if (::access(tool, X_OK) != 0)
        return -2;
    // mkstemp fills in the X's in place, so in_path then names the created file that is fed to
    // promtool's standard input.
    char in_path[] = "/tmp/txweb-metrics-XXXXXX";
    const int fd = ::mkstemp(in_path);
    if (fd < 0)
        return -1;
    // A short write counts as failure. The descriptor is closed either way.
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    if (!written)
        return -1;
    // timeout bounds the run, and 2>&1 puts promtool's complaints into said along with its output.
    const std::string cmd =
        std::string("timeout 60 ") + tool + " check metrics < " + in_path + " 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    char buf[512];
    // If popen failed, nothing is read and the status below becomes -1.
    while (p != nullptr && std::fgets(buf, sizeof buf, p) != nullptr)
        *said += buf;
    const int st = p != nullptr ? ::pclose(p) : -1;
    ::unlink(in_path);
    // pclose gives a wait status. Anything other than a normal exit becomes -1.
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST(TxwebMetrics, EveryAnswerGivesItsFigures) {
    // The fourth field, 0.25, is the status age. It reappears as txctrl_status_age_seconds 0.25.
    const std::string text = metrics_render({kStatus, kAlarms, kCounters, 0.25});
    const auto s = samples(text);
    // With bitrate "auto", the megabit figure comes from bitrate_now (10) and bitrate_auto is 1.
    // Every alarm name known to this build gets a series, with 0 when it is not active. The unit
    // version's quotes and backslash come out escaped in the label.
    for (const char* want : {
             "txctrl_link_bars 3",
             "txctrl_link_snr_db 27",
             "txctrl_link_speed_mbps 130",
             "txctrl_encoder_bitrate_mbps 10",
             "txctrl_encoder_bitrate_auto 1",
             "txctrl_input_info{format=\"1080i 59.94\"} 1",
             "txctrl_input_present 1",
             "txctrl_peer_connected 1",
             "txctrl_module_connected 1",
             "txctrl_wifi_channel 38",
             "txctrl_alarm_active{alarm=\"settings_defaults\"} 1",
             "txctrl_alarm_active{alarm=\"peer_lost\"} 0",
             "txctrl_alarm_active{alarm=\"save_failing\"} 0",
             "txctrl_uptime_seconds 1240",
             "txctrl_start_info{cause=\"watchdog\"} 1",
             "txctrl_unit_info{model=\"TX-100\",version=\"V1.2 \\\"beta\\\"\\\\x\"} 1",
             "txctrl_settings_factory 1",
             "txctrl_status_age_seconds 0.25",
             "txctrl_events_total{code=\"unit_started\"} 1",
             "txctrl_events_total{code=\"peer_lost\"} 0",
             "txctrl_events_total{code=\"bars_crossing\"} 17",
             "txctrl_watchdog_resets_total 1",
             "txctrl_settings_saves_total 4",
             "txctrl_settings_save_failures_total 1",
             "txctrl_firmware_updates_total 0",
         })
        EXPECT_EQ(s.count(want), 1u) << want << "\n" << text;
    // Every family of the table is there, each with one HELP and one TYPE.
    for (const auto& m : txweb::kMetrics) {
        EXPECT_TRUE(has_family(text, m.name)) << m.name;
        // find equal to rfind means at most one HELP line per family. has_family has already
        // proved there is a TYPE line.
        EXPECT_EQ(text.find("# HELP " + std::string(m.name) + " "),
                  text.rfind("# HELP " + std::string(m.name) + " "))
            << m.name;
    }
    std::string said;
    const int rc = promtool_check(text, &said);
    // The skip comes after every other check, so a missing promtool drops only the format check.
    if (rc == -2)
        GTEST_SKIP() << "promtool not installed (Debian package prometheus)";
    EXPECT_EQ(rc, 0) << said << text;
}

// A source that is missing, not an answer or null gives no sample for what it
// feeds, never a 0 in its place; the others still give theirs.
TEST(TxwebMetrics, MissingSourcesGiveNoSamples) {
    // An absent entry must not occur anywhere in the text. A present entry must be a whole sample
    // line.
    struct Case {
        const char* what;
        MetricsSources in;
        std::vector<std::string> absent;
        std::vector<std::string> present;
    };
    const std::string module_down =
        R"({"v":1,"ok":true,"module":{"link":"down","bars":0,"snr":0,"link_speed":0,"channel":0},)"
        R"("encoder":{"bitrate":"10","bitrate_now":"auto"},"input":{"code":255,"name":"none"}})";
    const std::string nulls =
        R"({"v":1,"ok":true,"module":{"link":null,"bars":null},"encoder":{"bitrate":null,)"
        R"("bitrate_now":"unknown"},"unit":{"model":"x","version":null},"peer":{}})";
    // The age sample needs a status answer. In "counters only", 2.0 gives none, and -1.0 gives
    // none even with a status. With a status, 0 is still written.
    const Case cases[] = {
        {"nothing known", {"", "", "", 3.0}, {"txctrl_"}, {}},
        {"daemon error answers",
         {R"({"v":1,"ok":false,"error":"x","code":"bad_json"})",
          R"({"v":1,"ok":false,"error":"x","code":"x"})", "[1,2]", 1.0},
         {"txctrl_"},
         {}},
        {"malformed text", {"{\"v\":1,", "nul\x01l", "{}}", 1.0}, {"txctrl_"}, {}},
        {"status only",
         {kStatus, "", "", -1.0},
         {"txctrl_events_total", "txctrl_start_info", "txctrl_status_age_seconds",
          "txctrl_watchdog_resets_total"},
         {"txctrl_uptime_seconds 1234", "txctrl_alarm_active{alarm=\"settings_defaults\"} 1",
          "txctrl_link_bars 3"}},
        {"counters only",
         {"", "", kCounters, 2.0},
         {"txctrl_link_", "txctrl_alarm_active", "txctrl_status_age_seconds",
          "txctrl_settings_factory", "txctrl_unit_info"},
         {"txctrl_uptime_seconds 1240", "txctrl_settings_saves_total 4"}},
        {"module down, no input, AUTO not chosen",
         {module_down, "", "", 0.0},
         {"txctrl_link_snr_db", "txctrl_link_speed_mbps", "txctrl_wifi_channel",
          "txctrl_encoder_bitrate_mbps"},
         {"txctrl_link_bars 0", "txctrl_module_connected 0", "txctrl_input_present 0",
          "txctrl_encoder_bitrate_auto 0", "txctrl_input_info{format=\"none\"} 1"}},
        {"nulls and unknowns",
         {nulls, "", "", 0.0},
         {"txctrl_link_bars", "txctrl_module_connected", "txctrl_encoder_bitrate",
          "txctrl_unit_info", "txctrl_peer_connected", "txctrl_alarm_active"},
         {"txctrl_status_age_seconds 0"}},
        {"counts of the wrong kind",
         {"", "",
          R"({"ok":true,"events":{"a":-1,"b":"3","c":1.5,"d":2},"settings_saves":-4,)"
          R"("firmware_updates":null,"watchdog_resets":true,"start_cause":7})",
          -1.0},
         {"code=\"a\"", "code=\"b\"", "code=\"c\"", "txctrl_settings_saves_total",
          "txctrl_firmware_updates_total", "txctrl_watchdog_resets_total", "txctrl_start_info"},
         {"txctrl_events_total{code=\"d\"} 2"}},
    };
    for (const Case& c : cases) {
        const std::string text = metrics_render(c.in);
        for (const std::string& a : c.absent)
            EXPECT_EQ(text.find(a), std::string::npos) << c.what << ": " << a << "\n" << text;
        const auto s = samples(text);
        for (const std::string& p : c.present)
            EXPECT_EQ(s.count(p), 1u) << c.what << ": " << p << "\n" << text;
        std::string said;
        const int rc = promtool_check(text, &said);
        // promtool is not asked about empty output, and a missing promtool skips only this check,
        // not the test case.
        if (rc != -2 && !text.empty()) {
            EXPECT_EQ(rc, 0) << c.what << ": " << said << text;
        }
    }
}

// Texts from the unit end up as label values: quotes, backslashes, newlines and
// names the daemon may add later stay one well-formed series each.
TEST(TxwebMetrics, HostileLabelValuesStayWellFormed) {
    // These event names carry a quote, a backslash, a newline, the characters "}{=", an empty
    // name, non-ASCII and a tab. The start cause tries to close its label and begin a new line.
    // Each must come out as one escaped label value.
    const std::string counters =
        R"({"ok":true,"events":{"a\"b":1,"back\\slash":2,"new\nline":3,"}{=":4,"":5,)"
        R"("\u00e9t\u00e9":6,"tab\there":7},"start_cause":"x\"} 1\nevil 2"})";
    // Among the alarms are a name repeated twice, a non-string name, an entry with no name and a
    // bare string. The unknown "future_alarm" still gets a series, and module_down, which is not
    // named, gets 0.
    const std::string alarms =
        R"({"ok":true,"alarms":[{"name":"future_alarm"},{"name":"future_alarm"},)"
        R"({"name":"peer_lost"},{"name":5},{"since":3},"bare"]})";
    const std::string text = metrics_render({"", alarms, counters, -1.0});
    const auto s = samples(text);
    for (const char* want : {
             "txctrl_events_total{code=\"a\\\"b\"} 1",
             "txctrl_events_total{code=\"back\\\\slash\"} 2",
             "txctrl_events_total{code=\"new\\nline\"} 3",
             "txctrl_events_total{code=\"}{=\"} 4",
             "txctrl_events_total{code=\"\"} 5",
             "txctrl_start_info{cause=\"x\\\"} 1\\nevil 2\"} 1",
             "txctrl_alarm_active{alarm=\"future_alarm\"} 1",
             "txctrl_alarm_active{alarm=\"peer_lost\"} 1",
             "txctrl_alarm_active{alarm=\"module_down\"} 0",
         })
        EXPECT_EQ(s.count(want), 1u) << want << "\n" << text;
    // One series per alarm name, however often the daemon names it.
    std::size_t future = 0;
    // The set already merged identical lines, so this count catches two differently written series
    // for the same name.
    for (const auto& line : s)
        future += line.find("future_alarm") != std::string::npos ? 1 : 0;
    EXPECT_EQ(future, 1u);
    // No line starts with anything but a family of the table or a comment.
    std::istringstream in(text);
    // Because every line starts with txctrl_ or "# ", no escaped newline has split a sample over
    // two lines.
    for (std::string line; std::getline(in, line);)
        EXPECT_TRUE(line.rfind("txctrl_", 0) == 0 || line.rfind("# ", 0) == 0) << line;
    std::string said;
    const int rc = promtool_check(text, &said);
    if (rc == -2)
        GTEST_SKIP() << "promtool not installed";
    EXPECT_EQ(rc, 0) << said << text;
}

// The alarm names this build knows are the journal's own, all of them.
TEST(TxwebMetrics, AlarmNamesAreTheJournals) {
    // txweb's list has one name fewer than the journal's alarm enum. Name i matches journal alarm
    // i + 1, so journal value 0 has no entry here.
    ASSERT_EQ(txweb::kAlarmCount, static_cast<std::size_t>(JournalAlarm::Count) - 1);
    for (std::size_t i = 0; i < txweb::kAlarmCount; ++i)
        EXPECT_STREQ(txweb::kAlarmNames[i], pcJournalAlarmName(static_cast<JournalAlarm>(i + 1)));
}

// The table is what the page of the console's documentation lists: each name
// with its type, and no name there that the table does not have.
TEST(TxwebMetrics, DocsListEveryMetric) {
    // TX_GOLDEN_DIR must be defined at build time. The document is found relative to it.
    std::ifstream f(std::string(TX_GOLDEN_DIR) + "/../../docs/web-console.md");
    ASSERT_TRUE(f.good());
    std::stringstream ss;
    ss << f.rdbuf();
    const std::string doc = ss.str();
    std::set<std::string> table;
    const std::regex name_re("^txctrl_[a-z_]+$");
    for (const auto& m : txweb::kMetrics) {
        EXPECT_TRUE(std::regex_match(m.name, name_re)) << m.name;
        EXPECT_TRUE(table.insert(m.name).second) << "twice: " << m.name;
        const char* type = m.type == txweb::MetricType::Counter ? "counter" : "gauge";
        // The row must match exactly, spaces and backticks included, for example "|
        // `txctrl_link_bars` | gauge |".
        const std::string row = "| `" + std::string(m.name) + "` | " + type + " |";
        EXPECT_NE(doc.find(row), std::string::npos) << "no row " << row;
        // Counters end in _total and only counters do.
        const bool total =
            std::string(m.name).size() > 6 &&
            std::string(m.name).compare(std::string(m.name).size() - 6, 6, "_total") == 0;
        EXPECT_EQ(total, m.type == txweb::MetricType::Counter) << m.name;
    }
    // Every backticked txctrl_ name in the document must be in the table, which covers the other
    // direction of the check.
    const std::regex doc_re("`(txctrl_[a-z_]+)");
    for (auto it = std::sregex_iterator(doc.begin(), doc.end(), doc_re);
         it != std::sregex_iterator(); ++it)
        EXPECT_EQ(table.count((*it)[1].str()), 1u) << "the doc names " << (*it)[1].str();
}

} // namespace
