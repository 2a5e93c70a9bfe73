// txpanel DIR: the virtual unit's front panel on a terminal. It attaches to a
// running unit through its sandbox's sockets and files only (board.sock,
// the emulators' sockets, txsim.sock, console.log), so it works for a unit
// started by `make run`, by a script or by a test:
//   - the LCD as the glass shows it (user characters drawn from CGRAM, the
//     cursor and its blinking), the LEDs, tally lamp and fan as lamps;
//   - the six buttons on the keyboard and the mouse, a hold key;
//   - the lab bench: SDI input, peer unit, Wi-Fi module, camera, power;
//   - a strip chart of signal bars, SNR and encoder bit rate;
//   - the tail of console.log, scrollable;
//   - the journal: the active alarms and the last events (board.sock
//     `alarms` and `events`).
// Polls the sockets ten times a second; ncurses sends only what changed.
#include <array>
#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <curses.h>
#include <deque>
#include <fcntl.h>
#include <langinfo.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <string>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "glyphs.h"
#include "sock_client.h"

using nlohmann::json;

namespace txpanel {
namespace {

// Every 100 ms the board is polled and the screen redrawn.
constexpr int kTickMs = 100;      // socket polls and redraws
// poll_lab runs on ticks 0, 5, 10 and so on, which is every 500 ms at kTickMs 100.
constexpr int kLabEveryTicks = 5; // lab states twice a second
// A key press holds its button down for this long unless a repeat extends it.
constexpr int kPressMs = 120;     // a key press holds its button this long
constexpr int kSampleMs = 1000;   // one chart sample a second
// With one sample a second, a chart column shows one sample out of every six.
constexpr int kBucketSeconds = 6; // one chart column
// 900 one-second samples keep 15 minutes; the drawn chart uses only its newest part.
constexpr std::size_t kChartSamples = 900;
constexpr std::size_t kConsoleLines = 2000;
// The pane is trimmed to this many lines after each page of events.
constexpr std::size_t kJournalLines = 40; // the last events kept for the journal pane
// This is the most `events` requests made per poll, so a long backlog is caught up over several
// polls.
constexpr int kJournalPagesPerPoll = 8;
constexpr int kMinCols = 80;
constexpr int kMinLines = 24;
// Column 40 is the boundary between the left block and the lab bench, which starts at column 41.
constexpr int kLeftWidth = 40; // LCD, lamps, buttons, chart; the lab bench beside it

// The bottom line, on the overview and in a lab menu.
constexpr char kHelpTop[] =
    "arrows Enter Esc/Bksp: buttons  Space: hold  s p w c o: lab  : request  q: quit";
constexpr char kHelpMenu[] =
    "arrows Enter Esc: buttons  Space: hold  keys at right: lab  Tab: back  q: quit";
// sizeof counts the terminating NUL, hence the minus one.
static_assert(sizeof kHelpTop - 1 <= kMinCols && sizeof kHelpMenu - 1 <= kMinCols,
              "the help line fits the smallest terminal");

// ---- what the panel knows of the unit ----------------------------------------------

struct Lcd {
    // valid becomes false only when the lcd request fails; a malformed answer keeps the last
    // state.
    bool valid = false;
    // These are display memory codes, two rows of 16, drawn through cell_text.
    std::array<std::array<std::uint8_t, 16>, 2> codes{};
    int cursor_row = 0;
    int cursor_col = 0;
    // cursor_on draws the cursor cell underlined, and blink reverses it in alternate 400 ms
    // phases.
    bool cursor_on = false;
    bool blink = false;
};

struct Lamps {
    bool valid = false;
    // The lamps are drawn lit only while valid is true.
    bool led0 = false, led1 = false, tally = false, fan = false;
};

struct Power {
    bool valid = false;
    bool on = false;
    // pid, starts and reboots are the launcher's numbers, shown in the title and on the bench.
    long pid = 0;
    long starts = 0;
    long reboots = 0;
};

struct Wifi {
    bool valid = false;
    int signal = 0, snr = 0, channel = 0;
    // signal, snr and channel are the module's raw numbers, and silent is its silent mode.
    bool connected = false, silent = false;
};

struct Peer {
    bool valid = false;
    bool heartbeat = false, tcp = false;
    // decode_format stays -1 when the peer reports no decode format, and then it is not shown.
    int decode_format = -1;
};

struct Codec {
    bool valid = false;
    bool encoding = false;
    // format and bitrate are -1 when the codec omits them; bitrate is a code, turned into Mbit/s
    // by bitrate_mbps.
    int format = -1;
    int bitrate = -1;
};

struct Sample {
    // A sample is valid when the Wi-Fi module or the codec answered. Invalid samples leave their
    // chart column blank.
    bool valid = false;
    int bars = 0, snr = 0, mbps = 0;
};

struct Button {
    const char* name;  // on board.sock
    const char* label; // on the screen
};

// The order fixes the button indexes used everywhere: handle_key maps arrows to 0 to 3, Enter to 4
// and Esc or Backspace to 5, and g_held, g_release_at and g_button_rects share these indexes.
constexpr std::array<Button, 6> kButtons = {{{"up", "UP"},
                                             {"down", "DOWN"},
                                             {"left", "LEFT"},
                                             {"right", "RIGHT"},
                                             {"select", "SEL"},
                                             {"exit", "EXIT"}}};

// Menu::none shows the bench overview; the others show that device's menu and route letter keys to
// its action.
enum class Menu { none, sdi, peer, wifi, camera, power };

// Prompt::quit waits for y or n; the other prompts collect text for the status line until Enter or
// Esc.
enum class Prompt { none, camera_bytes, command, quit };

std::string g_dir;
bool g_utf8 = false;

// The socket paths are set in main from the sandbox directory.
SockClient g_board, g_txsim, g_wifi, g_peer, g_codec, g_camera;

Lcd g_lcd;
// The CGRAM is not cleared when its request fails, so the last patterns stay in use.
std::array<Pattern, 8> g_cgram{};
Lamps g_lamps;
Power g_power;
Wifi g_wifi_st;
Peer g_peer_st;
Codec g_codec_st;
bool g_sdi_known = false;     // the board answered `sdi`
// g_sdi keeps its last value while g_sdi_known is false, and sdi_action sets it at once after a
// successful change.
int g_sdi = 255;              // the lab's SDI input as the board reports it; -1: raw registers
// Tally and return video are what this panel last sent; the peer's state is not read back for
// them.
bool g_tally_lit = false;     // the peer's last tally sent from here lights the lamp
int g_return_video = 0;       // the peer's last return video sent from here
bool g_from_launcher = false; // started by txsim, which stops the unit when the panel ends

// This is a ring buffer: g_chart_next counts every sample ever taken, and the slot is g_chart_next
// modulo kChartSamples.
std::array<Sample, kChartSamples> g_chart{};
std::size_t g_chart_next = 0;

// The journal pane: the last events (text lines, oldest first), where the
// next `events` request goes on, and the active alarms.
std::deque<std::string> g_journal;
// g_journal_next is the sequence number the next `events` request asks for; 0 means the panel has
// just attached.
std::uint32_t g_journal_next = 0;
bool g_journal_valid = false;
std::string g_alarms;
// g_alarms_any chooses between the highlighted alarm line and "no alarm active".
bool g_alarms_any = false;

// console.log
platform::Fd g_log;
// g_log_offset is the file offset of the next pread on console.log.
off_t g_log_offset = 0;
// g_log_partial holds bytes read after the last line end, which wait for the rest of their line.
std::string g_log_partial;
std::deque<std::string> g_console;
// g_scroll is 0 when following the newest lines, and can be at most the number of lines held.
std::size_t g_scroll = 0; // lines up from the newest

Menu g_menu = Menu::none;
Prompt g_prompt = Prompt::none;
std::string g_prompt_text;
std::string g_status;
bool g_hold_armed = false;                   // the next button key holds its button
// A value other than 0 is the now_ms time at which a short key press lets its button go.
std::array<std::uint64_t, 6> g_release_at{}; // a key press's release, 0: none
std::array<bool, 6> g_held{};                // held down by the hold key or the mouse
// g_mouse_button is the button that mouse button 1 went down on, so the release frees it even if
// the pointer has moved off it.
int g_mouse_button = -1;
bool g_quit = false;

struct Rect {
    int y = -1, x = 0, w = 0;
};
// y stays -1 until the first draw, so a mouse event can hit no button before the buttons are on
// the screen.
std::array<Rect, 6> g_button_rects{};

// ---- JSON helpers --------------------------------------------------------------------

std::string fmt(const char* f, long a = 0, long b = 0, long c = 0, long d = 0) {
    // Every argument is passed as long, so each conversion in f must be %ld. Output longer than
    // the 160-byte buffer is cut.
    char buf[160];
    std::snprintf(buf, sizeof buf, f, a, b, c, d);
    return buf;
}

json parse(const std::string& text) {
    // Parsing without exceptions returns a discarded value on bad text, so the is_object checks
    // below fail instead of throwing.
    return json::parse(text, nullptr, false);
}

// A missing key, a non-number or a non-object gives def. A floating value is converted to long.
long num(const json& j, const char* key, long def) {
    if (!j.is_object())
        return def;
    auto it = j.find(key);
    return it != j.end() && it->is_number() ? it->get<long>() : def;
}

// Numbers count as flags, with any nonzero value true, since an answer may give either form.
bool flag(const json& j, const char* key, bool def) {
    if (!j.is_object())
        return def;
    auto it = j.find(key);
    if (it == j.end())
        return def;
    if (it->is_boolean())
        return it->get<bool>();
    if (it->is_number())
        return it->get<long>() != 0;
    return def;
}

// A missing key returns a reference to one static null, so chained sub, num and flag calls on an
// absent object all fall back to their defaults.
const json& sub(const json& j, const char* key) {
    static const json kNull;
    if (!j.is_object())
        return kNull;
    auto it = j.find(key);
    return it != j.end() ? *it : kNull;
}

// One request on a socket; the answer's "error" or "ok" for the status line.
// true when the request was done.
bool act(SockClient& sock, const std::string& line) {
    // Only the socket file's base name goes on the status line, for example "peer.sock".
    const char* name = std::strrchr(sock.path().c_str(), '/');
    name = name != nullptr ? name + 1 : sock.path().c_str();
    std::string answer;
    // Actions get 2000 ms, much longer than the 300 ms default used by polling.
    if (!sock.request(line, answer, 2000)) {
        g_status = std::string(name) + ": " + line + ": no answer";
        return false;
    }
    json j = parse(answer);
    std::string result = "ok";
    // The checks run in order: an "error" string is shown as it is, an "ok" flag that is false
    // gives "failed", and an answer that is not an object or has no "ok" key is shown raw, cut to
    // 200 characters. So {"ok":true} yields "ok" and returns true.
    if (j.is_object() && j.contains("error") && j["error"].is_string())
        result = j["error"].get<std::string>();
    else if (j.is_object() && !flag(j, "ok", true))
        result = "failed";
    else if (!j.is_object() || !j.contains("ok"))
        result = answer.substr(0, 200);
    g_status = std::string(name) + ": " + line + ": " + result;
    return result == "ok";
}

// ---- polling -------------------------------------------------------------------------

void poll_board() {
    std::string a;
    // The answer must carry exactly two rows of codes. Columns past 16 are ignored, and a
    // non-number cell becomes 0x20, the code for a space.
    if (g_board.request("lcd", a)) {
        json j = parse(a);
        const json& codes = sub(j, "codes");
        if (codes.is_array() && codes.size() == 2) {
            for (std::size_t r = 0; r < 2; ++r) {
                for (std::size_t c = 0; c < 16 && c < codes[r].size(); ++c)
                    g_lcd.codes[r][c] = static_cast<std::uint8_t>(
                        codes[r][c].is_number() ? codes[r][c].get<int>() : 0x20);
            }
            const json& cur = sub(j, "cursor");
            g_lcd.cursor_row = static_cast<int>(num(cur, "row", 0));
            g_lcd.cursor_col = static_cast<int>(num(cur, "col", 0));
            g_lcd.cursor_on = flag(cur, "on", false);
            g_lcd.blink = flag(cur, "blink", false);
            g_lcd.valid = true;
        }
    } else {
        // Only a failed request hides the display; an answer of the wrong shape leaves the
        // previous contents and validity.
        g_lcd.valid = false;
    }
    if (g_board.request("cgram", a)) {
        json j = parse(a);
        const json& rows = sub(j, "cgram");
        // All eight characters must be present. A row's value is masked to its five pixel bits
        // later, in glyph_text.
        if (rows.is_array() && rows.size() == 8) {
            for (std::size_t i = 0; i < 8; ++i) {
                for (std::size_t r = 0; r < 8 && r < rows[i].size(); ++r)
                    g_cgram[i][r] = static_cast<std::uint8_t>(
                        rows[i][r].is_number() ? rows[i][r].get<int>() : 0);
            }
        }
    }
    if (g_board.request("leds", a)) {
        json j = parse(a);
        // Any object answer makes the lamps valid, with missing fields shown dark.
        g_lamps.valid = j.is_object();
        g_lamps.led0 = flag(j, "led0", false);
        g_lamps.led1 = flag(j, "led1", false);
        g_lamps.tally = flag(j, "tally", false);
        g_lamps.fan = flag(j, "fan", false);
    } else {
        g_lamps.valid = false;
    }
}

// The SDI input is the lab's: it stays across the unit's power cycles and
// any client may change it, so the board is asked.
void poll_sdi() {
    std::string a;
    // The flag is cleared first so that every early return leaves the SDI input unknown, while
    // g_sdi keeps its last value.
    g_sdi_known = false;
    if (!g_board.request("sdi", a))
        return;
    const json j = parse(a);
    if (!flag(j, "ok", false))
        return;
    const json& code = sub(j, "code");
    // A code that is not a number, such as null, becomes -1, which the bench shows as raw
    // registers.
    g_sdi = code.is_number() ? code.get<int>() : -1;
    g_sdi_known = true;
}

void poll_journal();

void poll_lab() {
    std::string a;
    // The request's success alone sets validity. A malformed answer still counts as valid, with
    // default fields.
    g_power.valid = g_txsim.request("state", a);
    if (g_power.valid) {
        json j = parse(a);
        // Power counts as on only for the exact string "on"; any other value or a missing field
        // shows as off.
        g_power.on = j.is_object() && j.value("power", std::string()) == "on";
        g_power.pid = num(j, "pid", 0);
        g_power.starts = num(j, "starts", 0);
        g_power.reboots = num(j, "reboots", 0);
    }
    g_wifi_st.valid = g_wifi.request("state", a);
    if (g_wifi_st.valid) {
        json j = parse(a);
        g_wifi_st.signal = static_cast<int>(num(j, "signal", 0));
        g_wifi_st.snr = static_cast<int>(num(j, "snr", 0));
        g_wifi_st.channel = static_cast<int>(num(j, "channel", 0));
        g_wifi_st.connected = flag(j, "connected", false);
        g_wifi_st.silent = flag(j, "silent", false);
    }
    g_peer_st.valid = g_peer.request("state", a);
    if (g_peer_st.valid) {
        json j = parse(a);
        // The peer's state is nested, with heartbeat, tcp and decode each as an object, and sub
        // gives defaults when one is missing.
        g_peer_st.heartbeat = flag(sub(j, "heartbeat"), "on", false);
        g_peer_st.tcp = flag(sub(j, "tcp"), "connected", false);
        g_peer_st.decode_format = static_cast<int>(num(sub(j, "decode"), "format", -1));
    }
    g_codec_st.valid = g_codec.request("state", a);
    if (g_codec_st.valid) {
        json j = parse(a);
        const json& enc = sub(j, "encoding");
        g_codec_st.encoding = flag(enc, "running", false);
        g_codec_st.format = static_cast<int>(num(enc, "format", -1));
        g_codec_st.bitrate = static_cast<int>(num(j, "bitrate", -1));
    }
    // The camera is asked only while its socket file exists. The answer is ignored because only
    // answering() is shown.
    if (g_camera.present())
        (void)g_camera.request("state", a);
    // The SDI input and the journal are polled at the lab rate, not on every tick.
    poll_sdi();
    poll_journal();
}

// One event as a line of the journal pane: "#12 14:02:03 ALARM peer_lost
// timeout [1 0 0]" (events of an earlier run marked "-1", "-2", ...).
std::string journal_line(const json& e) {
    // The placeholder stays when wall_ms is missing or negative or the local time cannot be worked
    // out.
    char when[16] = "--:--:--";
    const long long wall_ms = e.is_object() && e.contains("wall_ms") && e["wall_ms"].is_number()
                                  ? e["wall_ms"].get<long long>()
                                  : -1;
    if (wall_ms >= 0) {
        const std::time_t t = static_cast<std::time_t>(wall_ms / 1000);
        std::tm tm{};
        if (::localtime_r(&t, &tm) != nullptr)
            std::strftime(when, sizeof when, "%H:%M:%S", &tm);
    }
    const std::string sev = e.value("severity", std::string("?"));
    // The tags are padded to five characters so that the codes after them line up.
    const char* tag = sev == "alarm" ? "ALARM" : sev == "warning" ? "warn " : "     ";
    std::string line = fmt("#%ld ", num(e, "seq", 0));
    const long boot = num(e, "boot", 0);
    // A boot count above 0 marks an event of an earlier run, for example "(-1)".
    if (boot > 0)
        line += fmt("(-%ld) ", boot);
    line += std::string(when) + " " + tag + " " + e.value("code", std::string("?"));
    const std::string text = e.value("text", std::string());
    if (!text.empty())
        line += " " + text;
    const json& v = sub(e, "values");
    // The values are shown only when there are three of them and not all are zero.
    if (v.is_array() && v.size() == 3 && (v[0] != 0 || v[1] != 0 || v[2] != 0))
        line += " [" + v[0].dump() + " " + v[1].dump() + " " + v[2].dump() + "]";
    // Every byte outside printable ASCII becomes '?', including each byte of a UTF-8 sequence, so
    // put can count one cell per byte.
    for (char& c : line) {
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e)
            c = '?';
    }
    return line;
}

// Alarms, then the events since the last poll (a few pages at most). A unit
// that restarted without keeping its journal numbers anew: the pane starts
// again with what it holds.
void poll_journal() {
    std::string a;
    // A failed alarms request keeps the previous list. A successful one rebuilds it, for example
    // "peer_lost (#12)".
    if (g_board.request("alarms", a)) {
        const json j = parse(a);
        const json& list = sub(j, "alarms");
        g_alarms.clear();
        g_alarms_any = list.is_array() && !list.empty();
        if (list.is_array()) {
            for (const auto& al : list) {
                if (!g_alarms.empty())
                    g_alarms += ", ";
                g_alarms +=
                    al.value("name", std::string("?")) + fmt(" (#%ld)", num(al, "since", 0));
            }
        }
    }
    for (int page = 0; page < kJournalPagesPerPoll; ++page) {
        // A failed page hides the pane's events but keeps the lines already held.
        if (!g_board.request("events " + std::to_string(g_journal_next), a)) {
            g_journal_valid = false;
            return;
        }
        const json j = parse(a);
        if (!j.is_object() || !j.contains("events")) {
            g_journal_valid = false;
            return;
        }
        g_journal_valid = true;
        const long last = num(j, "last", 0);
        // A last number below the one asked for means the board's numbering restarted. The pane is
        // cleared and filled from this page, and next is then taken from the answer.
        if (last < static_cast<long>(g_journal_next)) {
            // Numbers of a run that is gone: start again from the oldest held.
            g_journal.clear();
        } else if (g_journal_next == 0 && last > static_cast<long>(kJournalLines)) {
            // Just attached: only the last events are of interest.
            g_journal_next = static_cast<std::uint32_t>(last - static_cast<long>(kJournalLines));
            continue;
        }
        const long lost = num(j, "lost", 0);
        // Lost events are reported only once the panel is attached, not on the first page.
        if (lost > 0 && g_journal_next != 0)
            g_journal.push_back(fmt("... %ld events not seen", lost));
        const json& events = sub(j, "events");
        if (events.is_array()) {
            for (const auto& e : events)
                g_journal.push_back(journal_line(e));
        }
        while (g_journal.size() > kJournalLines)
            g_journal.pop_front();
        // A missing "next" gives 0, which the following poll treats as a fresh attach.
        g_journal_next = static_cast<std::uint32_t>(num(j, "next", 0));
        // Without "more" the backlog is read through, and the next poll resumes from
        // g_journal_next.
        if (!flag(j, "more", false))
            return;
    }
}

void sample_chart() {
    Sample s;
    // A disconnected module charts 0 bars and 0 dB; the bit rate counts only while the codec is
    // encoding.
    s.valid = g_wifi_st.valid || g_codec_st.valid;
    if (g_wifi_st.valid) {
        s.bars = signal_bars(g_wifi_st.signal, g_wifi_st.connected);
        s.snr = g_wifi_st.connected ? g_wifi_st.snr : 0;
    }
    if (g_codec_st.valid && g_codec_st.encoding)
        s.mbps = bitrate_mbps(g_codec_st.bitrate);
    g_chart[g_chart_next % kChartSamples] = s;
    ++g_chart_next;
}

// ---- console.log ---------------------------------------------------------------------

void console_add(std::string line) {
    // Tabs become four spaces, other control characters and DEL are dropped, and bytes from 0x80
    // up pass through.
    std::string clean;
    for (char ch : line) {
        if (ch == '\t')
            clean += "    ";
        else if (static_cast<unsigned char>(ch) >= 0x20 && ch != 0x7F)
            clean += ch;
    }
    if (clean.find_first_not_of(' ') == std::string::npos)
        return; // the console's lines begin with a line end: no blank lines here
    g_console.push_back(std::move(clean));
    // When the buffer is full the oldest line goes. Otherwise a scrolled view is moved up one line
    // to keep showing the same lines.
    if (g_console.size() > kConsoleLines)
        g_console.pop_front();
    else if (g_scroll > 0)
        ++g_scroll; // a scrolled view stays where it is
}

void console_read() {
    // The log is opened lazily, and the attempt is repeated on each tick until the file exists.
    if (!g_log.valid()) {
        const std::string path = g_dir + "/console.log";
        g_log.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!g_log.valid())
            return;
        // Reading starts 64 KiB before the end of a long log, so the first line shown can be the
        // tail of a line.
        struct stat st {};
        // Only the recent part of a long log.
        if (::fstat(g_log.get(), &st) == 0 && st.st_size > 65536)
            g_log_offset = st.st_size - 65536;
    }
    struct stat st {};
    // A file shorter than the offset has been truncated or replaced, so it is read again from the
    // start.
    if (::fstat(g_log.get(), &st) == 0 && st.st_size < g_log_offset)
        g_log_offset = 0; // the log was cut: read it again
    char buf[16384];
    // Up to 16 reads of 16 KiB, 256 KiB per tick, so a large backlog is caught up without stalling
    // the panel.
    for (int rounds = 0; rounds < 16; ++rounds) {
        ssize_t n = ::pread(g_log.get(), buf, sizeof buf, g_log_offset);
        if (n <= 0)
            break;
        g_log_offset += n;
        g_log_partial.append(buf, static_cast<std::size_t>(n));
        std::size_t start = 0;
        // Every complete line goes to the console, and the unfinished remainder stays in
        // g_log_partial for the next read.
        for (std::size_t nl; (nl = g_log_partial.find('\n', start)) != std::string::npos;
             start = nl + 1)
            console_add(g_log_partial.substr(start, nl - start));
        g_log_partial.erase(0, start);
        if (g_log_partial.size() > 4096) { // a line without end: show what there is
            console_add(g_log_partial);
            g_log_partial.clear();
        }
    }
}

// ---- buttons -------------------------------------------------------------------------

void button_down(int b) {
    // Each button is held and released on board.sock through act, so the status line shows the
    // board's answer.
    act(g_board, std::string("hold ") + kButtons[b].name);
}

void button_up(int b) {
    act(g_board, std::string("release ") + kButtons[b].name);
}

// A key for a button: a short press (a key repeated by the terminal keeps it
// down), or with the hold key armed, down until the hold key again.
void button_key(int b) {
    if (g_hold_armed) {
        g_hold_armed = false;
        // A button already down from a short press gets no second hold. Its pending release is
        // cancelled so that it stays down.
        if (!g_held[b]) {
            if (g_release_at[b] == 0)
                button_down(b);
            g_release_at[b] = 0;
            g_held[b] = true;
            g_status = std::string("holding ") + kButtons[b].label + " (Space releases)";
        }
        return;
    }
    // Pressing the key of a held button lets it go.
    if (g_held[b]) {
        g_held[b] = false;
        button_up(b);
        return;
    }
    // A key repeated within kPressMs only pushes the release time out. For example, autorepeat
    // every 30 ms keeps the button down without new hold requests.
    if (g_release_at[b] == 0)
        button_down(b);
    g_release_at[b] = now_ms() + kPressMs;
}

// Releases every short press whose time has passed. The main loop calls it after handling the
// keys, so a repeat can still extend a press first.
void release_due() {
    const std::uint64_t now = now_ms();
    for (std::size_t b = 0; b < kButtons.size(); ++b) {
        if (g_release_at[b] != 0 && now >= g_release_at[b]) {
            g_release_at[b] = 0;
            button_up(static_cast<int>(b));
        }
    }
}

void hold_key() {
    // A held button is released here, one per press of the hold key, before arming is toggled.
    for (std::size_t b = 0; b < kButtons.size(); ++b) {
        if (g_held[b]) {
            g_held[b] = false;
            button_up(static_cast<int>(b));
            g_hold_armed = false;
            return;
        }
    }
    g_hold_armed = !g_hold_armed;
    g_status = g_hold_armed ? "hold: press a button key to hold it down" : "";
}

void mouse_event() {
    MEVENT ev{};
    if (getmouse(&ev) != OK)
        return;
    int hit = -1;
    // The button rectangles come from the last draw_buttons call.
    for (std::size_t b = 0; b < kButtons.size(); ++b) {
        const Rect& r = g_button_rects[b];
        if (ev.y == r.y && ev.x >= r.x && ev.x < r.x + r.w)
            hit = static_cast<int>(b);
    }
    // Pressing the mouse button holds the button under the pointer until release. A click, when
    // one is reported instead, acts like a short key press.
    if (ev.bstate & BUTTON1_PRESSED) {
        if (hit >= 0 && !g_held[hit]) {
            button_down(hit);
            g_held[hit] = true;
            g_mouse_button = hit;
        }
    } else if (ev.bstate & BUTTON1_RELEASED) {
        // The button held by the press is released wherever the pointer is now.
        if (g_mouse_button >= 0 && g_held[g_mouse_button]) {
            g_held[g_mouse_button] = false;
            button_up(g_mouse_button);
        }
        g_mouse_button = -1;
    } else if (ev.bstate & (BUTTON1_CLICKED | BUTTON1_DOUBLE_CLICKED)) {
        if (hit >= 0)
            button_key(hit);
    }
}

// ---- lab bench -----------------------------------------------------------------------

constexpr int kChannels[] = {36,  40,  44,  48,  52,  56,  60,  64,  100, 104, 108, 112,
                             116, 120, 124, 128, 132, 136, 140, 149, 153, 157, 161, 165};

// Used to keep stepped values in range, for example a signal of 98 plus 5 becomes 100.
int clamp(int v, int lo, int hi) {
    return v < lo ? lo : v > hi ? hi : v;
}

void sdi_action(int ch) {
    for (std::size_t i = 0; i < kSdiMenuCodes.size(); ++i) {
        // The key is matched against the same key function that labels the menu, so the letters
        // and digits stay in step with the drawn entries.
        if (ch != sdi_menu_key(i))
            continue;
        const int code = kSdiMenuCodes[i];
        // Code 255 is sent as "sdi none". g_sdi is updated only when the board accepts the change,
        // ahead of the next poll.
        if (act(g_board, code == 255 ? "sdi none" : "sdi " + std::to_string(code)))
            g_sdi = code;
        return;
    }
}

void peer_action(int ch) {
    switch (ch) {
    case 'b':
        // The toggle is based on the last polled heartbeat state, so it inverts what the peer
        // reported.
        act(g_peer, g_peer_st.heartbeat ? "heartbeat off" : "heartbeat on");
        break;
    case 'd':
        act(g_peer, "tcp drop");
        break;
    case 'n':
        act(g_peer, "tcp connect");
        break;
    case 't':
        // The peer's tally value 1 clears the lamp, any other lights it.
        if (act(g_peer, g_tally_lit ? "tally 1" : "tally 0"))
            g_tally_lit = !g_tally_lit;
        break;
    case 'v':
        // The flag flips before sending, whether or not the request succeeds.
        g_return_video = g_return_video != 0 ? 0 : 1;
        act(g_peer, "return-video " + std::to_string(g_return_video));
        break;
    case 'r':
        act(g_peer, "reconnect");
        break;
    default:
        break;
    }
}

void wifi_action(int ch) {
    const Wifi& w = g_wifi_st;
    switch (ch) {
    case '+':
    case '=':
        // The signal moves in steps of 5 within 0..100, and the SNR below within -100..100,
        // starting from the last polled value.
        act(g_wifi, "signal " + std::to_string(clamp(w.signal + 5, 0, 100)));
        break;
    case '-':
        act(g_wifi, "signal " + std::to_string(clamp(w.signal - 5, 0, 100)));
        break;
    case ']':
        act(g_wifi, "snr " + std::to_string(clamp(w.snr + 5, -100, 100)));
        break;
    case '[':
        act(g_wifi, "snr " + std::to_string(clamp(w.snr - 5, -100, 100)));
        break;
    case 'k':
        act(g_wifi, w.connected ? "connected 0" : "connected 1");
        break;
    case 'n': {
        // The next channel is the first in the list above the current one. Past 165, or from a
        // channel below 36, it wraps to 36.
        int next = kChannels[0];
        for (int c : kChannels) {
            if (c > w.channel) {
                next = c;
                break;
            }
        }
        act(g_wifi, "channel " + std::to_string(next));
        break;
    }
    case 'l':
        act(g_wifi, w.silent ? "silent off" : "silent on");
        break;
    case 'r':
        act(g_wifi, "restart 10");
        break;
    case 'f':
        // Sends the current signal with the two further numbers the bench labels as the target and
        // the duration: a fade to 5 over 60 s here, and to 60 over 60 s for g.
        act(g_wifi, "fade " + std::to_string(w.signal) + " 5 60");
        break;
    case 'g':
        act(g_wifi, "fade " + std::to_string(w.signal) + " 60 60");
        break;
    default:
        break;
    }
}

void power_action(int ch) {
    switch (ch) {
    case 'y':
        g_status = "power cycle...";
        act(g_txsim, "power cycle");
        break;
    case 'f':
        act(g_txsim, "power off");
        break;
    case 'n':
        act(g_txsim, "power on");
        break;
    default:
        break;
    }
}

void camera_action(int ch) {
    if (ch == 'b') {
        // The camera's bytes are typed at the prompt and sent as "send HEX" when Enter is pressed.
        g_prompt = Prompt::camera_bytes;
        g_prompt_text.clear();
    }
}

// ":SOCKET REQUEST": any request on one of the unit's sockets.
void command(const std::string& text) {
    // The first word names the socket and the rest goes out as is, for example "wifi signal 40"
    // sends "signal 40" on wifi.sock. The ':' typed to open the prompt is not part of text.
    const std::size_t sp = text.find(' ');
    const std::string name = text.substr(0, sp);
    const std::string rest = sp == std::string::npos ? "" : text.substr(sp + 1);
    SockClient* s = name == "board"    ? &g_board
                    : name == "txsim"  ? &g_txsim
                    : name == "wifi"   ? &g_wifi
                    : name == "peer"   ? &g_peer
                    : name == "codec"  ? &g_codec
                    : name == "camera" ? &g_camera
                                       : nullptr;
    if (s == nullptr || rest.empty()) {
        g_status = "usage: :SOCKET REQUEST (board, txsim, wifi, peer, codec, camera)";
        return;
    }
    act(*s, rest);
}

void prompt_key(int ch) {
    // At the quit question only y or Y quits. Any other key cancels and clears the question.
    if (g_prompt == Prompt::quit) {
        g_prompt = Prompt::none;
        if (ch == 'y' || ch == 'Y')
            g_quit = true;
        else
            g_status.clear();
        return;
    }
    if (ch == 27) {
        g_prompt = Prompt::none;
        return;
    }
    if (ch == '\n' || ch == '\r' || ch == KEY_ENTER) {
        // The prompt is closed before acting, so the status line shows the answer in place of the
        // prompt text.
        const Prompt p = g_prompt;
        g_prompt = Prompt::none;
        if (p == Prompt::camera_bytes)
            act(g_camera, "send " + g_prompt_text);
        else if (p == Prompt::command)
            command(g_prompt_text);
        return;
    }
    if (ch == KEY_BACKSPACE || ch == 127 || ch == 8) {
        if (!g_prompt_text.empty())
            g_prompt_text.pop_back();
        return;
    }
    // Input is limited to printable ASCII and 200 characters; other keys are ignored while a
    // prompt is open.
    if (ch >= 0x20 && ch < 0x7F && g_prompt_text.size() < 200)
        g_prompt_text += static_cast<char>(ch);
}

constexpr struct {
    int key;
    Menu menu;
} kMenuKeys[] = {{'s', Menu::sdi},
                 {'p', Menu::peer},
                 {'w', Menu::wifi},
                 {'c', Menu::camera},
                 {'o', Menu::power}};

// Returns 0 for Menu::none, which no key produces as a menu toggle.
int menu_key(Menu m) {
    for (const auto& k : kMenuKeys) {
        if (k.menu == m)
            return k.key;
    }
    return 0;
}

void handle_key(int ch) {
    // An open prompt takes every key, buttons included.
    if (g_prompt != Prompt::none) {
        prompt_key(ch);
        return;
    }
    // The button, scroll and global keys are handled before any menu, so no menu can use them. Esc
    // presses EXIT rather than closing a menu; Tab closes it.
    switch (ch) {
    case KEY_UP:
        return button_key(0);
    case KEY_DOWN:
        return button_key(1);
    case KEY_LEFT:
        return button_key(2);
    case KEY_RIGHT:
        return button_key(3);
    case '\n':
    case '\r':
    case KEY_ENTER:
        return button_key(4);
    case 27:
    case KEY_BACKSPACE:
    case 127:
    case 8:
        return button_key(5);
    case ' ':
        return hold_key();
    case KEY_MOUSE:
        return mouse_event();
    case KEY_PPAGE:
        // Page Up moves by a third of the screen height, capped at the number of lines held.
        g_scroll = std::min(g_console.size(), g_scroll + static_cast<std::size_t>(LINES / 3));
        return;
    case KEY_NPAGE:
        // Page Down moves by the same step, and the subtraction cannot go below 0.
        g_scroll -= std::min(g_scroll, static_cast<std::size_t>(LINES / 3));
        return;
    case KEY_HOME:
        g_scroll = g_console.size();
        return;
    case KEY_END:
        g_scroll = 0;
        return;
    // In raw mode Ctrl-C arrives as a key rather than as SIGINT.
    case 3: // Ctrl-C: as on the launcher's console
        g_quit = true;
        return;
    case 12: // Ctrl-L
        // The whole screen is repainted on the next refresh.
        clearok(curscr, TRUE);
        return;
    case '\t':
        g_menu = Menu::none;
        return;
    case 'q':
    case 'Q':
        g_prompt = Prompt::quit;
        g_status = g_from_launcher ? "quit: txsim then stops the unit. Quit? (y/n)"
                                   : "quit: the panel closes, the unit runs on. Quit? (y/n)";
        return;
    default:
        break;
    }
    // Pressing an open menu's own key closes it.
    if (g_menu != Menu::none && ch == menu_key(g_menu)) {
        g_menu = Menu::none;
        return;
    }
    switch (g_menu) {
    case Menu::none:
        // The request prompt opens only from the overview; inside a menu ':' goes to that menu's
        // action.
        if (ch == ':') {
            g_prompt = Prompt::command;
            g_prompt_text.clear();
            return;
        }
        for (const auto& k : kMenuKeys) {
            if (ch == k.key)
                g_menu = k.menu;
        }
        return;
    case Menu::sdi:
        return sdi_action(ch);
    case Menu::peer:
        return peer_action(ch);
    case Menu::wifi:
        return wifi_action(ch);
    case Menu::camera:
        return camera_action(ch);
    case Menu::power:
        return power_action(ch);
    }
}

// ---- drawing -------------------------------------------------------------------------

void put(int y, int x, const std::string& text, int width) {
    // Text is cut by display cells, counting one cell for each byte that is not a UTF-8
    // continuation byte. For example, "abcdef" at width 3 gives "abc".
    if (y < 0 || y >= LINES || x >= COLS || width <= 0)
        return;
    // Truncate by display cells (every character the panel writes is one cell).
    std::string out;
    int cells = 0;
    for (std::size_t i = 0; i < text.size() && cells < width; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if ((c & 0xC0) != 0x80)
            ++cells;
        if (cells > width)
            break;
        out += text[i];
    }
    mvaddstr(y, x, out.c_str());
}

void draw_title() {
    // The title shows the launcher's view of power: no answer, off, or on with its numbers.
    std::string t = "txpanel " + g_dir + "  ";
    if (!g_power.valid)
        t += "launcher: no answer";
    else if (!g_power.on)
        t += "POWER OFF";
    else
        t += fmt("power on  pid %ld  starts %ld  reboots %ld", g_power.pid, g_power.starts,
                 g_power.reboots);
    attron(A_BOLD);
    put(0, 0, t, COLS);
    attroff(A_BOLD);
}

// Lines drawn with Unicode box characters on a UTF-8 terminal (the line-drawing
// character set is not switched in reliably there), else with ncurses' own.
enum Box { kHline, kVline, kUl, kUr, kLl, kLr };

// The Box values index both tables, so their orders must match.
void box_char(int y, int x, Box b) {
    static constexpr const char* kUtf8[] = {"\u2500", "\u2502", "\u250c",
                                            "\u2510", "\u2514", "\u2518"};
    if (g_utf8) {
        mvaddstr(y, x, kUtf8[b]);
        return;
    }
    const chtype acs[] = {ACS_HLINE,    ACS_VLINE,    ACS_ULCORNER,
                          ACS_URCORNER, ACS_LLCORNER, ACS_LRCORNER};
    mvaddch(y, x, acs[b]);
}

void hline_at(int y, int x, int n) {
    for (int i = 0; i < n && x + i < COLS; ++i)
        box_char(y, x + i, kHline);
}

// Draws an 18 by 4 frame with the 16 cells of each row at columns x+1 to x+16.
void draw_lcd(int y, int x) {
    box_char(y, x, kUl);
    hline_at(y, x + 1, 16);
    box_char(y, x + 17, kUr);
    box_char(y + 3, x, kLl);
    hline_at(y + 3, x + 1, 16);
    box_char(y + 3, x + 17, kLr);
    // The controller blinks the cursor's cell about every 0.4 s.
    const bool blink_phase = (now_ms() / 400) % 2 == 0;
    for (int r = 0; r < 2; ++r) {
        box_char(y + 1 + r, x, kVline);
        box_char(y + 1 + r, x + 17, kVline);
        for (int c = 0; c < 16; ++c) {
            std::string cell = " ";
            int attr = A_NORMAL;
            if (g_lcd.valid) {
                // Codes below 16 are drawn from the CGRAM patterns, and the others from the
                // character ROM.
                cell = cell_text(g_lcd.codes[r][c], g_cgram, g_utf8);
                const bool at_cursor = g_lcd.cursor_row == r && g_lcd.cursor_col == c;
                if (at_cursor && g_lcd.cursor_on)
                    attr |= A_UNDERLINE;
                if (at_cursor && g_lcd.blink && blink_phase)
                    attr |= A_REVERSE;
            }
            attron(attr);
            mvaddstr(y + 1 + r, x + 1 + c, cell.c_str());
            attroff(attr);
        }
    }
    if (!g_lcd.valid)
        put(y + 1, x + 1, g_power.valid && !g_power.on ? "   (power off)" : "  (no answer)", 16);
}

void draw_lamps(int y, int x) {
    struct Lamp {
        const char* name;
        bool lit;
    };
    const Lamp lamps[] = {{"LED0 ", g_lamps.led0},
                          {"LED1 ", g_lamps.led1},
                          {"TALLY", g_lamps.tally},
                          {"FAN  ", g_lamps.fan}};
    for (int i = 0; i < 4; ++i) {
        put(y + i, x, lamps[i].name, 6);
        // A lamp stays dark when the leds request failed, whatever its last state was.
        const bool lit = g_lamps.valid && lamps[i].lit;
        if (lit)
            attron(A_REVERSE | A_BOLD);
        put(y + i, x + 6, lit ? "[*]" : "[ ]", 3);
        if (lit)
            attroff(A_REVERSE | A_BOLD);
    }
}

void draw_buttons(int y, int x) {
    int col = x;
    for (std::size_t b = 0; b < kButtons.size(); ++b) {
        const std::string text = std::string("[") + kButtons[b].label + "]";
        // A button shows as pressed while held or while a short press waits for its release.
        const bool down = g_held[b] || g_release_at[b] != 0;
        if (down)
            attron(A_REVERSE);
        put(y, col, text, static_cast<int>(text.size()));
        if (down)
            attroff(A_REVERSE);
        // Each button's screen position is kept for mouse_event, with one blank column between
        // buttons.
        g_button_rects[b] = {y, col, static_cast<int>(text.size())};
        col += static_cast<int>(text.size()) + 1;
    }
    std::string hint = "Space holds a button down";
    for (std::size_t b = 0; b < kButtons.size(); ++b) {
        // If several buttons are held, the last one in order is named. An armed hold key overrides
        // that hint.
        if (g_held[b])
            hint = std::string("holding ") + kButtons[b].label + "; Space releases";
    }
    if (g_hold_armed)
        hint = "HOLD: press a button key";
    put(y + 1, x, hint, kLeftWidth - x);
}

// One row of the chart: a bar of eighths per column, newest on the right.
void draw_series(int y, int x, int width, const char* label, int (*value)(const Sample&), int full,
                 const std::string& now_text) {
    // Each row has a 7-cell label, width chart columns from x+7, then a blank and the current
    // value in up to 6 cells.
    put(y, x, label, 7);
    static constexpr const char* kEighths[] = {" ",      "\u2581", "\u2582", "\u2583", "\u2584",
                                               "\u2585", "\u2586", "\u2587", "\u2588"};
    static constexpr char kAscii[] = " .,:;=+*#";
    const std::size_t have = std::min<std::size_t>(g_chart_next, kChartSamples);
    for (int col = 0; col < width; ++col) {
        // Column col covers kBucketSeconds samples; the last one taken shows.
        const std::size_t back = static_cast<std::size_t>(width - 1 - col) * kBucketSeconds;
        // Columns older than the history held stay blank.
        if (back >= have)
            continue;
        const Sample& s = g_chart[(g_chart_next - 1 - back) % kChartSamples];
        if (!s.valid)
            continue;
        // The value is scaled to eighths of full with rounding, for example an SNR of 30 with a
        // full scale of 50 gives (240 + 25) / 50 = 5. A negative value clamps to 0.
        const int level = clamp(full > 0 ? (value(s) * 8 + full / 2) / full : 0, 0, 8);
        if (g_utf8)
            mvaddstr(y, x + 7 + col, kEighths[level]);
        else
            mvaddch(y, x + 7 + col, static_cast<chtype>(kAscii[level]));
    }
    put(y, x + 7 + width + 1, now_text, 6);
}

void draw_chart(int y, int x) {
    // The label and value cells are taken from the left block. At x 1 this leaves 26 columns, and
    // the title reads 26 * 6 / 60 = 2 min after integer division.
    const int width = kLeftWidth - x - 7 - 6;
    put(y, x,
        fmt("chart, last %ld min (a column %ld s)", width * kBucketSeconds / 60, kBucketSeconds),
        kLeftWidth - x);
    // The value printed at the right of each row comes from the newest sample, or "-" when there
    // is none or it is invalid.
    const Sample last = g_chart_next > 0 ? g_chart[(g_chart_next - 1) % kChartSamples] : Sample{};
    draw_series(
        y + 1, x, width, "bars", [](const Sample& s) { return s.bars; }, 5,
        last.valid ? fmt("%ld", last.bars) : "-");
    draw_series(
        y + 2, x, width, "SNR dB", [](const Sample& s) { return s.snr; }, 50,
        last.valid ? fmt("%ld", last.snr) : "-");
    draw_series(
        y + 3, x, width, "Mbit/s", [](const Sample& s) { return s.mbps; }, 25,
        last.valid ? fmt("%ld", last.mbps) : "-");
}

// A missing socket file reads "absent", and a present file whose last poll failed reads "not
// answering".
std::string absent_or(const SockClient& s, bool valid, const std::string& text) {
    if (!s.present())
        return "absent";
    return valid ? text : "not answering";
}

void draw_bench_top(int y, int x, int w) {
    attron(A_BOLD);
    put(y, x, "LAB BENCH (its key opens each)", w);
    attroff(A_BOLD);
    // "-" means the board has not answered `sdi`, and a negative code means raw registers.
    const std::string sdi = !g_sdi_known ? "-" : g_sdi < 0 ? "raw registers" : format_name(g_sdi);
    const std::string peer = absent_or(
        g_peer, g_peer_st.valid,
        std::string("hb ") + (g_peer_st.heartbeat ? "on" : "off") +
            (g_peer_st.tcp ? "  tcp up" : "  tcp down") +
            (g_peer_st.decode_format >= 0 ? "  dec " + format_name(g_peer_st.decode_format) : ""));
    const std::string wifi = absent_or(
        g_wifi, g_wifi_st.valid,
        fmt("sig %ld snr %ld ch %ld ", g_wifi_st.signal, g_wifi_st.snr, g_wifi_st.channel) +
            (g_wifi_st.connected ? "conn" : "disc") + (g_wifi_st.silent ? " silent" : ""));
    // The camera's state fields are not read, so only its presence and whether it answers are
    // shown.
    const std::string camera =
        g_camera.present() ? (g_camera.answering() ? "running" : "not answering") : "absent";
    std::string power = "launcher not answering";
    if (g_power.valid)
        power = g_power.on ? fmt("on  pid %ld", g_power.pid) : "OFF";
    const std::string codec =
        absent_or(g_codec, g_codec_st.valid,
                  g_codec_st.encoding ? "enc " + format_name(g_codec_st.format) +
                                            fmt("  rate %ld", g_codec_st.bitrate)
                                      : "idle");
    // Each row starts with the key that opens that menu. The codec has no menu and so no key.
    const std::string rows[][2] = {{"s SDI in ", sdi},           {"p peer   ", peer},
                                   {"w Wi-Fi  ", wifi},          {"c camera ", camera},
                                   {"o power  ", power},         {"  codec  ", codec},
                                   {": request on a socket", ""}};
    int r = y + 1;
    for (const auto& row : rows)
        put(r++, x, row[0] + row[1], w);
}

void draw_bench_sdi(int y, int x, int w) {
    attron(A_BOLD);
    put(y, x, "SDI INPUT  (s or Tab: back)", w);
    attroff(A_BOLD);
    // The entry of the current input is drawn reversed. At 80 columns the pane is 39 wide, enough
    // for every entry.
    for (std::size_t i = 0; i < kSdiMenuCodes.size(); ++i) {
        const int code = kSdiMenuCodes[i];
        const MenuCell cell = sdi_menu_cell(i, w);
        const std::string text = std::string(1, sdi_menu_key(i)) + " " + format_name(code);
        if (code == g_sdi)
            attron(A_REVERSE);
        put(y + 1 + cell.row, x + cell.x, text, cell.width);
        if (code == g_sdi)
            attroff(A_REVERSE);
    }
}

void draw_bench_list(int y, int x, int w, const std::string& title,
                     const std::vector<std::string>& lines) {
    attron(A_BOLD);
    put(y, x, title, w);
    attroff(A_BOLD);
    int r = y + 1;
    for (const std::string& l : lines)
        put(r++, x, l, w);
}

// The right-hand pane follows g_menu: the overview, or the open device's keys and current state.
void draw_bench(int y, int x, int w) {
    switch (g_menu) {
    case Menu::none:
        return draw_bench_top(y, x, w);
    case Menu::sdi:
        return draw_bench_sdi(y, x, w);
    case Menu::peer:
        return draw_bench_list(
            y, x, w, "PEER UNIT  (p or Tab: back)",
            {absent_or(g_peer, g_peer_st.valid, "present"),
             std::string("b heartbeat ") + (g_peer_st.heartbeat ? "off (now on)" : "on (now off)"),
             std::string("d TCP drop      n TCP connect") + (g_peer_st.tcp ? "  (up)" : "  (down)"),
             std::string("t tally ") + (g_tally_lit ? "clear (sends 1)" : "lit (sends 0)"),
             "v return video " + std::string(g_return_video != 0 ? "on" : "off"),
             "r reconnect (the unit drops the link)"});
    case Menu::wifi:
        return draw_bench_list(
            y, x, w, "WI-FI MODULE  (w or Tab: back)",
            {absent_or(g_wifi, g_wifi_st.valid, "present"),
             fmt("+ - signal %ld (bars %ld)", g_wifi_st.signal,
                 signal_bars(g_wifi_st.signal, g_wifi_st.connected)),
             fmt("] [ SNR %ld", g_wifi_st.snr),
             std::string("k connected ") + (g_wifi_st.connected ? "(yes)" : "(no)"),
             fmt("n next channel (%ld)", g_wifi_st.channel),
             std::string("l silent ") + (g_wifi_st.silent ? "(on)" : "(off)"),
             "r restart (away 10 s)", "f fade to 5 / g fade to 60, 60 s"});
    case Menu::camera:
        return draw_bench_list(
            y, x, w, "CAMERA  (c or Tab: back)",
            {g_camera.present() ? "present" : "absent", "b send bytes (hex) on the serial line"});
    case Menu::power:
        return draw_bench_list(y, x, w, "POWER  (o or Tab: back)",
                               {g_power.valid
                                    ? (g_power.on ? fmt("on, pid %ld", g_power.pid) : "off")
                                    : "launcher not answering",
                                "y cycle (cut at once, then on)", "f off", "n on"});
    }
}

void draw_console(int y, int height) {
    hline_at(y, 0, COLS);
    put(y, 2,
        g_scroll > 0 ? fmt(" console.log, %ld lines up (End: follow) ", static_cast<long>(g_scroll))
                     : " console.log (PgUp/PgDn scroll) ",
        COLS - 4);
    const std::size_t rows = static_cast<std::size_t>(height - 1);
    const std::size_t total = g_console.size();
    // min keeps a scroll past the top, such as Home on a growing buffer, from underflowing.
    const std::size_t end = total - std::min(g_scroll, total);
    const std::size_t begin = end > rows ? end - rows : 0;
    int r = y + 1;
    for (std::size_t i = begin; i < end; ++i)
        put(r++, 0, g_console[i], COLS);
}

// The journal pane: a title line, the active alarms, the newest events.
void draw_journal(int y, int height) {
    hline_at(y, 0, COLS);
    put(y, 2, g_journal_valid ? " journal: alarms and last events " : " journal (no answer) ",
        COLS - 4);
    if (height < 2)
        return;
    if (g_alarms_any) {
        attron(A_BOLD | A_REVERSE);
        put(y + 1, 0, " ALARMS: " + g_alarms + " ", COLS);
        attroff(A_BOLD | A_REVERSE);
    } else {
        put(y + 1, 0, " no alarm active", COLS);
    }
    // Two rows go to the title and the alarm line; the rest show the newest events, oldest at the
    // top.
    const std::size_t rows = static_cast<std::size_t>(height - 2);
    const std::size_t begin = g_journal.size() > rows ? g_journal.size() - rows : 0;
    int r = y + 2;
    for (std::size_t i = begin; i < g_journal.size(); ++i)
        put(r++, 0, g_journal[i], COLS);
}

void draw_help(int y) {
    std::string status;
    // While a prompt is open its text replaces the status line.
    if (g_prompt == Prompt::camera_bytes)
        status = "camera bytes (hex), Enter sends, Esc cancels: " + g_prompt_text;
    else if (g_prompt == Prompt::command)
        status = "request (SOCKET REQUEST), Enter sends, Esc cancels: :" + g_prompt_text;
    else
        status = g_status;
    put(y, 0, status, COLS);
    const char* help = g_menu == Menu::none ? kHelpTop : kHelpMenu;
    attron(A_REVERSE);
    // The whole help row is filled with reversed blanks first so the bar spans the terminal.
    mvhline(y + 1, 0, ' ', COLS);
    put(y + 1, 0, help, COLS);
    attroff(A_REVERSE);
}

void draw() {
    erase();
    // A terminal below 80 by 24 gets only this message, but keys still work, so the quit question
    // can be answered.
    if (COLS < kMinCols || LINES < kMinLines) {
        put(0, 0,
            fmt("txpanel needs a terminal of at least %ld x %ld (now %ld x %ld)", kMinCols,
                kMinLines, COLS, LINES),
            COLS);
        put(1, 0, "q quits", COLS);
        // The quit question and the last answer stay in sight.
        put(2, 0, g_status, COLS);
        refresh();
        return;
    }
    draw_title();
    draw_lcd(1, 1);
    draw_lamps(1, 21);
    draw_buttons(5, 1);
    draw_chart(7, 1);
    // The bench starts at column 41 and takes the remaining width, 39 cells at 80 columns.
    draw_bench(1, kLeftWidth + 1, COLS - kLeftWidth - 1);
    // The console from row 12; the journal pane below it (more room on a
    // taller terminal).
    const int journal = LINES >= 34 ? 9 : LINES >= 28 ? 6 : 4;
    draw_console(12, LINES - 2 - 12 - journal);
    draw_journal(LINES - 2 - journal, journal);
    draw_help(LINES - 2);
    refresh();
}

} // namespace
} // namespace txpanel

int main(int argc, char** argv) {
    using namespace txpanel;
    bool ascii = false;
    const char* dir = nullptr;
    // The options are --ascii and --from-launcher, plus the first word without a dash as DIR.
    // Anything else stops parsing and drops DIR, which falls back to TXSIM_DIR.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--ascii") == 0)
            ascii = true;
        else if (std::strcmp(argv[i], "--from-launcher") == 0)
            g_from_launcher = true;
        else if (dir == nullptr && argv[i][0] != '-')
            dir = argv[i];
        else
            dir = nullptr, i = argc;
    }
    if (dir == nullptr)
        dir = std::getenv("TXSIM_DIR");
    // Both input and output must be terminals. Otherwise the usage text is printed and the exit
    // status is 2.
    if (dir == nullptr || *dir == '\0' || !::isatty(STDIN_FILENO) || !::isatty(STDOUT_FILENO)) {
        std::fprintf(stderr, "usage: txpanel [--ascii] DIR   (on a terminal; DIR the sandbox of a "
                             "running unit)\n");
        return 2;
    }
    g_dir = dir;
    g_board = SockClient(g_dir + "/board.sock");
    g_txsim = SockClient(g_dir + "/txsim.sock");
    g_wifi = SockClient(g_dir + "/wifi.sock");
    g_peer = SockClient(g_dir + "/peer.sock");
    g_codec = SockClient(g_dir + "/codec.sock");
    g_camera = SockClient(g_dir + "/camera.sock");

    std::setlocale(LC_ALL, "");
    // UTF-8 glyphs are used only when the locale's codeset is UTF-8 and --ascii was not given.
    g_utf8 = !ascii && std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;

    // SIGTERM, SIGINT and SIGHUP end the panel through the poll, the terminal restored.
    sigset_t stop;
    // These signals are blocked so they queue on the signalfd. The main loop then ends normally,
    // releases the buttons and restores the terminal with endwin.
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGHUP);
    ::sigprocmask(SIG_BLOCK, &stop, nullptr);
    // Writing to a closed pipe then returns an error instead of ending the panel.
    std::signal(SIGPIPE, SIG_IGN);
    platform::Fd sigfd(::signalfd(-1, &stop, SFD_CLOEXEC | SFD_NONBLOCK));

    // A short escape delay makes a lone Esc reach handle_key quickly as the EXIT button.
    set_escdelay(25);
    if (initscr() == nullptr)
        return 1;
    // raw delivers Ctrl-C as key 3, and nonl makes Enter arrive as '\r'; handle_key accepts both
    // line ends.
    raw();
    noecho();
    nonl();
    keypad(stdscr, TRUE);
    // getch returns ERR when no key is waiting, which ends the drain loop below.
    nodelay(stdscr, TRUE);
    curs_set(0);
    // With no click interval, presses and releases are reported as they happen, so the mouse can
    // hold a button down.
    mouseinterval(0);
    mousemask(BUTTON1_PRESSED | BUTTON1_RELEASED | BUTTON1_CLICKED, nullptr);

    std::uint64_t next_tick = now_ms();
    std::uint64_t next_sample = now_ms() + kSampleMs;
    unsigned long ticks = 0;
    while (!g_quit) {
        const std::uint64_t now = now_ms();
        // On each tick the board is polled, the lab every fifth tick, the console log is read, one
        // chart sample is taken per second and the screen is redrawn.
        if (now >= next_tick) {
            poll_board();
            if (ticks++ % kLabEveryTicks == 0)
                poll_lab();
            console_read();
            if (now >= next_sample) {
                sample_chart();
                // After a stall the schedule restarts from now instead of catching up with a burst
                // of samples; the tick schedule below does the same.
                next_sample += kSampleMs;
                if (next_sample <= now)
                    next_sample = now + kSampleMs;
            }
            next_tick += kTickMs;
            if (next_tick <= now)
                next_tick = now + kTickMs;
            draw();
        }
        // The loop wakes for the next tick or the earliest pending release, so a 120 ms press ends
        // on time.
        std::uint64_t wake = next_tick;
        for (std::uint64_t r : g_release_at) {
            if (r != 0 && r < wake)
                wake = r;
        }
        const std::uint64_t t = now_ms();
        pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {sigfd.get(), POLLIN, 0}};
        // An overdue wake polls with timeout 0, returning at once.
        const int n = ::poll(fds, 2, wake > t ? static_cast<int>(wake - t) : 0);
        if (n > 0 && (fds[1].revents & POLLIN))
            break;
        if (n > 0 && (fds[0].revents & (POLLHUP | POLLERR)))
            break; // the terminal is gone
        bool input = false;
        // Up to 256 queued keys are drained per pass, stopping early once quit is chosen.
        for (int keys = 0; keys < 256; ++keys) {
            const int ch = getch();
            if (ch == ERR)
                break;
            input = true;
            handle_key(ch);
            if (g_quit)
                break;
        }
        release_due();
        // Input redraws at once rather than waiting for the next tick.
        if (input)
            draw();
    }
    // Nothing stays pressed when the panel goes.
    for (std::size_t b = 0; b < kButtons.size(); ++b) {
        // Every button held or waiting for its release is let go on the board before exiting.
        if (g_held[b] || g_release_at[b] != 0)
            button_up(static_cast<int>(b));
    }
    endwin();
    return 0;
}
