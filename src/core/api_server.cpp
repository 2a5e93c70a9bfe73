// The control API's socket, its thread, the request queue the supervision
// loop serves, and the requests themselves.
#include "core/api_server.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/ctl_server.h"
#include "base/journal.h"
#include "base/osa_thr.h"
#include "base/stoppable.h"
#include "base/unit_state.h"
#include "base/web_code.h"
#include "codec/msg_server.h"
#include "codec/usb_update.h"
#include "core/api_request.h"
#include "hw/button_driver.h"
#include "hw/lcd_driver.h"
#include "hw/led_driver.h"
#include "hw/sdi_resolution_detect.h"
#include "link/peer_state.h"
#include "link/wifi_status.h"
#include "menu/display_manager.h"
#include "menu/lcd_menu.h"
#include "menu/lcdmenu_common.h"
#include "menu/lcdmenu_intercom.h"
#include "menu/lcdmenu_network.h"
#include "menu/lcdmenu_status.h"
#include "menu/lcdmenu_system.h"
#include "menu/lcdmenu_tally.h"
#include "menu/lcdmenu_video.h"
#include "menu/lcdmenu_wireless.h"
#include "menu/menu_nav.h"
#include "params/ctrl_sys_param.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/fd.h"
#include "platform/paths.h"
#include "platform/platform.h"

namespace {

// Passed to the control server's storage as its per-client backlog.
constexpr std::size_t kBacklog = 32 * 1024; // unsent answers per client
// Sizes every answer buffer: the queue slots, the API thread's buffer, the main thread's buffer
// and the journal bodies.
constexpr std::size_t kAnswerMax = 4096;    // one answer line at most
// Requests still queued after this many wait for the next pass of the supervision loop.
constexpr std::size_t kServedPerPass = 4;   // queued requests one pass carries out
// The poll timeout while any client is watching, and the least spacing between two tick_watchers
// runs.
constexpr int kWatchTickMs = 250;           // how often watchers are looked at

// Ready-made error lines in the API's error shape. iApiServerStartAt hands them to the control
// server as full_answer and too_long_answer.
constexpr char kFull[] =
    "{\"v\":1,\"ok\":false,\"error\":\"too many clients (8 at most); try again later\","
    "\"code\":\"too_many_clients\"}";
constexpr char kTooLong[] =
    "{\"v\":1,\"ok\":false,\"error\":\"request too long (4096 bytes at most)\","
    "\"code\":\"too_long\"}";

// ---- settings by readable name ------------------------------------------------

using ParamGet = int (*)(unsigned short*);

// A menu page's setting: the page whose own selectCb stores and applies a
// choice, how the stored choice is read, and the readable names of its
// choices, in the page's order.
struct Setting {
    const char* name;
    const LcdChildMenu* page;
    ParamGet get;
    // get writes the stored choice's index, and values[index] is its readable name; count is the
    // number of values.
    const char* const* values;
    std::size_t count;
};

// The index of each entry is the stored bit-rate code. kBitRateAutoCode depends on "auto" staying
// at index 5.
constexpr const char* kBitRates[] = {"3", "5", "10", "20", "25", "auto"};
constexpr const char* kProfiles[] = {"baseline", "main", "high"};
constexpr const char* kOnOff[] = {"on", "off"};
constexpr const char* kTallyModes[] = {"remote", "link-status"};
constexpr const char* kFrequencies[] = {"5190", "5230", "5755", "5795", "dfs"};
// The index is the level itself, so code 7 reads as "7".
constexpr const char* kLevels[] = {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10"};

// Expands to an array followed by its element count, which fills the values and count fields.
#define TX_API_VALUES(a) a, sizeof a / sizeof a[0]
// The order here is the order in which get and help list the choice settings. Names are matched
// with same_word, so a request may write them in any case.
const Setting kSettings[] = {
    {"bitrate", &m_menuVideoBit, iGetVideoBitRate, TX_API_VALUES(kBitRates)},
    {"profile", &m_menuVideoProfile, iGetVideoH264Profile, TX_API_VALUES(kProfiles)},
    {"audio", &m_menuEmbeddedAudio, iGetVideoEmbeddedAudio, TX_API_VALUES(kOnOff)},
    {"tally", &m_menuTallyMode, iGetTallyMode, TX_API_VALUES(kTallyModes)},
    {"intercom", &m_menuIntercomStatus, iGetIntercomEnableFlag, TX_API_VALUES(kOnOff)},
    {"mic-level", &m_menuMicLevel, iGetIntercomMicLevel, TX_API_VALUES(kLevels)},
    {"phone-level", &m_menuPhoneLevel, iGetIntercomPhoneLevel, TX_API_VALUES(kLevels)},
    {"channel-freq", &m_menuFrequency, iGetWirelessChannelFreq, TX_API_VALUES(kFrequencies)},
    {"wds", &m_menuWdsSet, iGetWirelessWdsEnable, TX_API_VALUES(kOnOff)},
};
#undef TX_API_VALUES

// Only a is lowered to small letters, so b must already be lowercase, as every table name and
// value here is. "Bitrate" matches "bitrate", but "bitrate" would not match "BITRATE".
bool same_word(const char* a, const char* b) {
    for (; *a != '\0' && *b != '\0'; ++a, ++b) {
        char x = *a >= 'A' && *a <= 'Z' ? static_cast<char>(*a - 'A' + 'a') : *a;
        if (x != *b)
            return false;
    }
    return *a == '\0' && *b == '\0';
}

const Setting* find_setting(const char* name) {
    for (const Setting& s : kSettings) {
        if (same_word(name, s.name))
            return &s;
    }
    return nullptr;
}

// Null when the getter fails or reports an index past the table, for example code 7 for the six
// bit rates. Callers print that as null or as a failure.
const char* stored_value(const Setting& s) {
    unsigned short v = 0;
    if (s.get(&v) != 0 || v >= s.count)
        return nullptr;
    return s.values[v];
}

// Drops whatever was already written, so a half-built answer never goes out with the error. The
// error is formatted into 512 bytes and then copied in.
void add_error(ApiOut& out, const ApiRequest& req, const char* code, const char* text) {
    out.reset();
    ApiError err{code, text};
    char buf[512];
    uApiFormatError(buf, sizeof buf, err, req.has_id, req.id);
    out.raw(buf);
}

// The start of a setting's answer, {"v":1,"ok":true,...,"name":..,"value":..
// (the caller may add keys, then closes it).
void begin_setting_answer(ApiOut& out, const ApiRequest& req, const char* name, const char* value) {
    vApiBeginOk(out, req);
    out.key("name");
    out.str(name);
    out.key("value");
    out.str(value);
}

// ---- typed-text settings --------------------------------------------------------

// A menu's text-editor page: the value is written into the page's own editor
// buffer in the form the editor keeps it, then the page's own confirmation
// runs (the engine's check, the page's refusal, store, module commands).
enum class TextKind : std::uint8_t {
    Text, // free text: the editor's characters '!' .. '~', NUL-padded
    Mac,  // "00:00:00:00:00:00", hex digits in capitals
    Ip,   // "000.000.000.000"
};

using TextGet = int (*)(unsigned char**, int);

struct TextSetting {
    const char* name;
    const LcdChildMenu* page;
    TextKind kind;
    TextGet get;
    // stored_text terminates the raw bytes at index len, so len must stay below kEditMax. The
    // entries here use 16 or 17.
    int len;         // bytes the getter transfers
    std::size_t min; // characters at least (free text)
    const char* help;
};

const TextSetting kTextSettings[] = {
    {"ssid", &m_menuSsid, TextKind::Text, iGetWirelessSSID, 16, 1,
     "1 to 16 characters from ! to ~, no spaces"},
    {"passphrase", &m_menuPassword, TextKind::Text, iGetWirelessPassWd, 16, 0,
     "8 to 16 characters from ! to ~, no spaces"},
    {"wds-mac1", &m_menuWdsMac1, TextKind::Mac, iGetWirelessWdsMac1, 17, 0, "XX:XX:XX:XX:XX:XX"},
    {"ip", &m_menuEthernetIp, TextKind::Ip, iGetWifiEthernetIpAddress, 16, 0, "A.B.C.D"},
    {"netmask", &m_menuEtherNetmask, TextKind::Ip, iGetEthernetNetmask, 16, 0, "A.B.C.D"},
    {"gateway", &m_menuGateway, TextKind::Ip, iGetEthernetGatewayIp, 16, 0, "A.B.C.D"},
    {"codec-ip", &m_menuLocalIp, TextKind::Ip, iGetCodecLocalIpAddress, 16, 0, "A.B.C.D"},
};

// The static_assert guarantees that any page's editor buffer can be copied into the 18-byte locals
// used below.
constexpr std::size_t kEditMax = 18; // the largest editor buffer, its terminator included
static_assert(sizeof m_ssid <= kEditMax && sizeof m_password <= kEditMax &&
                  sizeof m_wdsMac1 <= kEditMax && sizeof m_ethernetAddr <= kEditMax &&
                  sizeof m_ethernetMask <= kEditMax && sizeof m_gateway <= kEditMax &&
                  sizeof m_localIp <= kEditMax,
              "every editor buffer fits the copy");

const TextSetting* find_text_setting(const char* name) {
    for (const TextSetting& s : kTextSettings) {
        if (same_word(name, s.name))
            return &s;
    }
    return nullptr;
}

// The MAC page uses its own buffer size, and every other kind uses the SSID buffer's size.
std::size_t edit_size(const TextSetting& s) {
    return s.kind == TextKind::Mac ? sizeof m_wdsMac1 : sizeof m_ssid;
}

// The stored text as people write it (an address without leading zeros);
// false when it cannot be read.
bool stored_text(const TextSetting& s, char (&out)[kEditMax]) {
    unsigned char raw[kEditMax] = {};
    unsigned char* p = raw;
    if (s.get(&p, s.len) != 0)
        return false;
    raw[s.len] = '\0';
    if (s.kind == TextKind::Ip) {
        // Stored plain by the module's pages, in the fixed form by the codec's.
        CovertIpDeleteZero(reinterpret_cast<const char*>(raw), out);
        return true;
    }
    std::memcpy(out, raw, sizeof out);
    out[kEditMax - 1] = '\0';
    return true;
}

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// value in the editor's form into buf (edit_size(s) bytes); false when the
// editor could not have made it.
bool to_editor_form(const TextSetting& s, const char* value, char* buf) {
    const std::size_t size = edit_size(s);
    const std::size_t n = std::strlen(value);
    std::memset(buf, 0, size);
    switch (s.kind) {
    case TextKind::Text:
        // The upper bound comes from the page's own character count, not from the table, so it
        // always matches what the panel allows.
        if (n < s.min || n > static_cast<std::size_t>(s.page->count))
            return false;
        for (std::size_t i = 0; i < n; ++i) {
            if (value[i] < '!' || value[i] > '~')
                return false;
        }
        std::memcpy(buf, value, n);
        return true;
    case TextKind::Mac:
        // Exactly 17 characters. Positions 2, 5, 8, 11 and 14 must be ':' and every other position
        // a hex digit. Small letters are raised, so "0a:1b:..." is stored as "0A:1B:...".
        if (n != 17)
            return false;
        for (std::size_t i = 0; i < n; ++i) {
            const bool sep = i % 3 == 2;
            if (sep ? value[i] != ':' : !is_hex(value[i]))
                return false;
            buf[i] = value[i] >= 'a' && value[i] <= 'f' ? static_cast<char>(value[i] - 'a' + 'A')
                                                        : value[i];
        }
        return true;
    case TextKind::Ip: {
        // Four groups of 1 to 3 digits; a group above 255 is left to the
        // editor's own check, as on the panel.
        unsigned groups[4] = {};
        int g = 0;
        int digits = 0;
        for (std::size_t i = 0; i <= n; ++i) {
            const char c = value[i];
            if (c >= '0' && c <= '9' && digits < 3) {
                groups[g] = groups[g] * 10 + static_cast<unsigned>(c - '0');
                ++digits;
            } else if ((c == '.' && g < 3) || (c == '\0' && g == 3)) {
                if (digits == 0)
                    return false;
                ++g;
                digits = 0;
            } else {
                return false;
            }
        }
        std::snprintf(buf, size, "%03u.%03u.%03u.%03u", groups[0], groups[1], groups[2], groups[3]);
        return true;
    }
    }
    return false;
}

void answer_text(ApiOut& out, const ApiRequest& req, const TextSetting& s, const char* value) {
    begin_setting_answer(out, req, s.name, value);
}

void get_text(ApiOut& out, const ApiRequest& req, const TextSetting& s) {
    char v[kEditMax];
    if (!stored_text(s, v)) {
        add_error(out, req, "failed", "the setting cannot be read");
        return;
    }
    answer_text(out, req, s, v);
    out.raw("}");
}

// set NAME TEXT: as if the user had typed TEXT on the page and pressed Enter.
void set_text(ApiOut& out, const ApiRequest& req, const TextSetting& s) {
    // The page's first item is its editor buffer. It is written directly, as typing would write
    // it.
    char* buf = const_cast<char*>(s.page->items[0]);
    char edited[kEditMax];
    if (!to_editor_form(s, req.args[1], edited)) {
        static char text[160];
        // The error names the setting and its form, for example "ip: A.B.C.D".
        std::snprintf(text, sizeof text, "%s: %s", s.name, s.help);
        add_error(out, req, "bad_value", text);
        return;
    }
    // Refused while the panel shows this page, so that text the user is typing is not overwritten.
    if (m_menu_open.load() != 0 && LcdManager_currentChildMenu() == s.page) {
        add_error(out, req, "busy", "that setting's page is open on the panel; try again later");
        return;
    }
    // The page's buffer is put back afterwards, as if the user had not been there.
    char before[kEditMax];
    const std::size_t size = edit_size(s);
    std::memcpy(before, buf, size);
    std::memcpy(buf, edited, size);
    // The general refusal is asked first, and the wireless one only when the general one has
    // nothing to say. The buffer is put back before answering, so a refusal changes nothing.
    const char* why = LcdChildMenu_refusal(s.page);
    if (why == nullptr)
        why = MenuWireless_refusal(s.page);
    if (why != nullptr) {
        std::memcpy(buf, before, size);
        add_error(out, req, "refused", why);
        return;
    }
    // The default Wi-Fi block, read as two 16-byte halves, is taken before and after the
    // confirmation. A change in it is how the code below tells that the value went into that
    // block.
    unsigned char def_before[32] = {};
    unsigned char def_after[32] = {};
    (void)iSysParamGetDefaultWifi(def_before, def_before + 16);
    if (s.page->selectCb != nullptr)
        s.page->selectCb(0);
    (void)iSysParamGetDefaultWifi(def_after, def_after + 16);
    std::memcpy(buf, before, size);
    // An unprovisioned unit takes its first SSID as its default Wi-Fi block
    // instead of its working SSID.
    const bool provisioned = std::memcmp(def_before, def_after, sizeof def_after) != 0;
    char v[kEditMax];
    char want[kEditMax];
    // want is the value in the form stored_text gives back. An address loses its leading zeros so
    // that it compares equal to the stored one.
    std::memcpy(want, edited, size);
    want[kEditMax - 1] = '\0';
    if (s.kind == TextKind::Ip)
        CovertIpDeleteZero(edited, want);
    // When the default block changed, the working setting is not compared, because the value went
    // into the default block instead. The answer then reports it under default_wifi.
    if (!stored_text(s, v) || (!provisioned && std::strcmp(v, want) != 0)) {
        add_error(out, req, "failed", "the setting was not stored");
        return;
    }
    answer_text(out, req, s, v);
    if (provisioned) {
        out.key("default_wifi");
        out.str(want);
    }
    out.raw("}");
}

// With one argument, text settings are searched before choice settings. With none, every setting
// is listed in one "settings" object, with null for any setting that cannot be read.
void do_get(ApiOut& out, const ApiRequest& req) {
    if (req.argc == 1) {
        if (const TextSetting* t = find_text_setting(req.args[0])) {
            get_text(out, req, *t);
            return;
        }
        const Setting* s = find_setting(req.args[0]);
        if (s == nullptr) {
            add_error(out, req, "unknown_setting", "unknown setting; \"get\" lists them");
            return;
        }
        const char* v = stored_value(*s);
        if (v == nullptr) {
            add_error(out, req, "failed", "the setting cannot be read");
            return;
        }
        begin_setting_answer(out, req, s->name, v);
        out.raw("}");
        return;
    }
    vApiBeginOk(out, req);
    out.key("settings");
    bool first = true;
    out.raw("{");
    for (const Setting& s : kSettings) {
        const char* v = stored_value(s);
        out.key(s.name, first);
        first = false;
        if (v != nullptr)
            out.str(v);
        else
            out.raw("null");
    }
    for (const TextSetting& t : kTextSettings) {
        char v[kEditMax];
        out.key(t.name, false);
        if (stored_text(t, v))
            out.str(v);
        else
            out.raw("null");
    }
    out.raw("}}");
}

// set NAME VALUE: the choice goes through the page's own confirmation, as if
// the user had picked it on the panel and pressed Enter (the same checks,
// refusals, settings save and codec or module commands); the panel's screen
// is left as it is. Refused while that page is open on the panel, so that a
// user's choice in progress is never overwritten.
void do_set(ApiOut& out, const ApiRequest& req) {
    if (const TextSetting* t = find_text_setting(req.args[0])) {
        set_text(out, req, *t);
        return;
    }
    const Setting* s = find_setting(req.args[0]);
    if (s == nullptr) {
        add_error(out, req, "unknown_setting", "unknown setting; \"get\" lists them");
        return;
    }
    // sel ends as the last matching index, or as count when nothing matched.
    std::size_t sel = s->count;
    for (std::size_t i = 0; i < s->count; ++i) {
        if (same_word(req.args[1], s->values[i]))
            sel = i;
    }
    if (sel == s->count) {
        // Lists the choices, for example "bitrate: one of 3, 5, 10, 20, 25, auto". A list longer
        // than 256 bytes is cut short by ApiOut.
        static char text[256];
        ApiOut t(text, sizeof text);
        t.raw(s->name);
        t.raw(": one of");
        for (std::size_t i = 0; i < s->count; ++i) {
            t.raw(i == 0 ? " " : ", ");
            t.raw(s->values[i]);
        }
        add_error(out, req, "bad_value", t.text());
        return;
    }
    if (m_menu_open.load() != 0 && LcdManager_currentChildMenu() == s->page) {
        add_error(out, req, "busy", "that setting's page is open on the panel; try again later");
        return;
    }
    const auto choice = static_cast<std::uint8_t>(sel);
    // Asked for every setting's page and choice. Any text it returns refuses the choice before
    // anything changes.
    if (const char* why = MenuVideo_refusal(s->page, choice)) {
        add_error(out, req, "refused", why);
        return;
    }
    // The page's selection is set to the choice, and its change callback and then its confirmation
    // run with it. Afterwards the old selection is put back, so the panel shows what it showed
    // before.
    const std::uint8_t before = s->page->state->sel;
    s->page->state->sel = choice;
    if (s->page->changeCb != nullptr)
        s->page->changeCb(choice);
    if (s->page->selectCb != nullptr)
        s->page->selectCb(0);
    // Where the page was left, as if the user had not been there.
    s->page->state->sel = before;
    // Success means the stored value now reads back as the chosen name. Anything else is reported
    // as not stored.
    const char* v = stored_value(*s);
    if (v == nullptr || std::strcmp(v, s->values[sel]) != 0) {
        add_error(out, req, "failed", "the setting was not stored");
        return;
    }
    begin_setting_answer(out, req, s->name, v);
    out.raw("}");
}

// ---- snapshots ---------------------------------------------------------------

// The process's start, for its uptime.
const std::uint32_t g_start_ms = platform::clock_ms();

// The two error codes get names of their own. Any other code is looked up among the SDI formats,
// and an unknown one reads "none".
const char* format_name(int code) {
    if (code == kVideoFomatSdRateError)
        return "ERROR";
    if (code == kVideoFomatProfileError)
        return "PROFILE_ERR";
    const SdiFormat* f = pSdiFormatFind(code);
    return f != nullptr ? f->name : "none";
}

// Must stay equal to the index of "auto" in kBitRates.
constexpr int kBitRateAutoCode = 5; // "auto" in kBitRates

// A code outside the table, including a negative one, reads "unknown".
const char* bit_rate_name(int code) {
    return code >= 0 && static_cast<std::size_t>(code) < sizeof kBitRates / sizeof kBitRates[0]
               ? kBitRates[code]
               : "unknown";
}

// The key may differ from the setting's name: tally's mode is listed as "mode". An unknown name or
// an unreadable value gives null.
void add_setting(ApiOut& out, const char* key, const char* name, bool first = false) {
    out.key(key, first);
    const Setting* s = find_setting(name);
    const char* v = s != nullptr ? stored_value(*s) : nullptr;
    if (v != nullptr)
        out.str(v);
    else
        out.raw("null");
}

// The unit's state; with_uptime false leaves out what changes by itself.
void add_status(ApiOut& out, bool with_uptime) {
    const int format = m_videoFomat.load();
    out.key("input");
    out.raw("{\"code\":");
    out.num(format);
    out.key("name");
    out.str(format_name(format));
    out.raw("}");

    out.key("encoder");
    out.raw("{");
    add_setting(out, "bitrate", "bitrate", true);
    // The rate the encoder was told; under AUTO the one the AUTO rule chose
    // (AUTO itself until it chose).
    const int told = m_videoBit.load();
    const int chosen = m_videoBitAuto.load();
    out.key("bitrate_now");
    out.str(bit_rate_name(told == kBitRateAutoCode && chosen >= 0 ? chosen : told));
    add_setting(out, "profile", "profile");
    add_setting(out, "audio", "audio");
    out.key("format");
    out.num(gVideoEncResolution.load());
    out.raw("}");

    char peer[REMOTE_IP_TEXT_SIZE] = "";
    vGetRemoteIpaddress(peer);
    out.key("peer");
    out.raw("{\"link\":");
    out.str(ClientSocket_connected.load() == 2 ? "up" : "down");
    out.key("address");
    out.str(peer);
    out.raw("}");

    WifiAllInfo info{};
    // When the current module info cannot be read, the fields below fall back to: link down,
    // channel 0, frequency null, empty SSID and address, and wds "unknown".
    const bool current = iWifiAllInfoGetCurrent(&info) == 0;
    out.key("module");
    out.raw("{\"link\":");
    out.str(current && info.connected == 1 ? "up" : "down");
    out.key("bars");
    out.num(m_sinal.load());
    out.key("snr");
    out.num(static_cast<std::int64_t>(m_snr.load()));
    out.key("link_speed");
    out.num(m_linkSpeed.load());
    out.key("channel");
    out.num(current ? info.channel : 0);
    // As the Status menu's frequency page shows it.
    const int mhz = current ? MenuStatus_channelMhz(info.channel) : -1;
    out.key("frequency_mhz");
    if (mhz >= 0)
        out.num(mhz);
    else
        out.raw("null");
    // Terminated in place, because str measures its text with strlen.
    info.ssid[sizeof info.ssid - 1] = '\0';
    out.key("ssid");
    out.str(current ? info.ssid : "");
    out.key("wds");
    // A stored 0 means WDS is on and 1 means off; any other value reads "unknown".
    out.str(!current              ? "unknown"
            : info.wdsEnable == 0 ? "on"
            : info.wdsEnable == 1 ? "off"
                                  : "unknown");
    info.ipAddr[sizeof info.ipAddr - 1] = '\0';
    out.key("address");
    out.str(current ? info.ipAddr : "");
    out.raw("}");

    out.key("tally");
    out.raw("{");
    add_setting(out, "mode", "tally", true);
    out.key("lamp");
    out.raw(Tally_Read() != 0 ? "true" : "false");
    out.raw("}");
    out.key("leds");
    out.raw("{\"link\":");
    out.raw(Led1_Read() != 0 ? "true" : "false");
    out.raw("}");
    out.key("fan");
    out.raw(Fan_Read() != 0 ? "true" : "false");

    out.key("intercom");
    out.raw("{");
    add_setting(out, "state", "intercom", true);
    out.key("mic");
    out.num(iGetDevMicLevel());
    out.key("phone");
    out.num(iGetDevPhoneLevel());
    out.raw("}");

    out.key("unit");
    out.raw("{\"model\":");
    out.str(MenuStatus_model());
    out.key("version");
    out.str(MenuStatus_version());
    out.raw("}");

    out.key("menu_open");
    out.raw(m_menu_open.load() != 0 ? "true" : "false");

    out.key("alarms");
    out.raw("[");
    // Bit a of the mask is alarm a. Bit 0 is never listed, because the loop starts at 1 and runs
    // below Count.
    const std::uint32_t alarms = uiJournalActiveAlarms();
    bool first = true;
    for (unsigned a = 1; a < static_cast<unsigned>(JournalAlarm::Count); ++a) {
        if ((alarms & (1u << a)) == 0)
            continue;
        if (!first)
            out.raw(",");
        first = false;
        out.str(pcJournalAlarmName(static_cast<JournalAlarm>(a)));
    }
    out.raw("]");
    if (with_uptime) {
        out.key("uptime_s");
        out.num((platform::clock_ms() - g_start_ms) / 1000u);
    }
}

// The glass: rows as text ('.' for a code outside printable ASCII), the codes,
// and the user characters' patterns (null where the driver has not written
// them).
void add_lcd(ApiOut& out) {
    std::uint8_t rows[2][kLcdColumns];
    std::uint8_t cgram[64];
    bool known[64];
    LcdDriver_readScreen(rows, cgram, known);
    out.key("rows");
    out.raw("[");
    for (int r = 0; r < 2; ++r) {
        char text[kLcdColumns + 1];
        for (std::size_t c = 0; c < kLcdColumns; ++c)
            text[c] = rows[r][c] >= 0x20 && rows[r][c] < 0x7F ? static_cast<char>(rows[r][c]) : '.';
        text[kLcdColumns] = '\0';
        if (r > 0)
            out.raw(",");
        out.str(text);
    }
    out.raw("]");
    out.key("codes");
    out.raw("[");
    for (int r = 0; r < 2; ++r) {
        out.raw(r > 0 ? ",[" : "[");
        for (std::size_t c = 0; c < kLcdColumns; ++c) {
            if (c > 0)
                out.raw(",");
            out.num(rows[r][c]);
        }
        out.raw("]");
    }
    out.raw("]");
    out.key("glyphs");
    out.raw("[");
    for (int g = 0; g < 8; ++g) {
        if (g > 0)
            out.raw(",");
        bool all = true;
        for (int b = 0; b < 8; ++b)
            all = all && known[g * 8 + b];
        if (!all) {
            out.raw("null");
            continue;
        }
        out.raw("[");
        for (int b = 0; b < 8; ++b) {
            if (b > 0)
                out.raw(",");
            out.num(cgram[g * 8 + b] & 0x1F);
        }
        out.raw("]");
    }
    out.raw("]");
}

// A journal answer ({"ok":true,...}) with the API's head instead.
void add_journal_answer(ApiOut& out, const ApiRequest& req, const char* body, std::size_t len) {
    constexpr char kHead[] = "{\"ok\":true";
    vApiBeginOk(out, req);
    if (len >= sizeof kHead - 1 && std::memcmp(body, kHead, sizeof kHead - 1) == 0)
        out.raw(body + sizeof kHead - 1, len - (sizeof kHead - 1));
    else
        out.raw("}");
}

// ---- the server ----------------------------------------------------------------

struct Pending {
    // Free becomes Queued in handle on the API thread. Queued becomes Done on the main thread, or
    // Running for a press, which later becomes Done. Done becomes Free once deliver_answers has
    // replied. Every state change is made under Api::lock.
    enum State : std::uint8_t { Free, Queued, Running, Done };
    State state = Free;
    base::CtlClient client;
    ApiRequest req;
    std::array<char, kAnswerMax> answer{};
    std::size_t len = 0;
    std::uint32_t started_ms = 0; // a press: when it went down, and for how long
    std::uint32_t hold_ms = 0;
};

// Indexed by the client's slot. hash 0 means no status has been sent yet, so the first tick sends
// one.
struct Watcher {
    bool on = false;
    base::CtlClient client;
    std::uint32_t seq = 0;  // last event sent
    std::uint64_t hash = 0; // status last sent
};

struct Api {
    base::CtlStorage<kApiClients, kApiLineMax, kBacklog> ctl;
    // Guards queue only. watchers and last_tick_ms are touched by the API thread, and by
    // iApiServerStartAt before that thread starts.
    std::mutex lock; // the queue
    std::array<Pending, kApiClients> queue;
    // The main thread writes it after marking answers Done. It wakes the API thread's poll, and
    // deliver_answers reads it.
    platform::Fd answered; // eventfd: the main thread handed answers in
    Stoppable stop;
    pthread_t thread{};
    bool running = false;
    std::array<Watcher, kApiClients> watchers;
    std::uint64_t last_tick_ms = 0;
    // The API thread's answer buffer.
    std::array<char, kAnswerMax> out{};
};

Api g_api;

// 64-bit FNV-1a over the bytes.
std::uint64_t fnv(const char* p, std::size_t n) {
    std::uint64_t h = 1469598103934665603ull;
    for (std::size_t i = 0; i < n; ++i)
        h = (h ^ static_cast<unsigned char>(p[i])) * 1099511628211ull;
    return h;
}

// A full buffer would hold cut-off JSON, so a fixed error line goes out instead. Otherwise the
// answer points into out's buffer without copying, so that buffer must stay untouched until the
// answer is sent.
base::CtlAnswer answer_of(const ApiOut& out) {
    if (out.full()) {
        static constexpr char kCut[] =
            "{\"v\":1,\"ok\":false,\"error\":\"answer too long\",\"code\":\"failed\"}";
        return {kCut, sizeof kCut - 1};
    }
    return {out.text(), out.len()};
}

// Lists every request's usage, each choice setting with its values, and each text setting with its
// form.
void help(ApiOut& out, const ApiRequest& req) {
    std::size_t count = 0;
    const ApiVerbInfo* verbs = pApiVerbs(&count);
    vApiBeginOk(out, req);
    out.key("requests");
    out.raw("[");
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0)
            out.raw(",");
        out.str(verbs[i].usage);
    }
    out.raw("]");
    out.key("settings");
    out.raw("{");
    bool first = true;
    for (const Setting& s : kSettings) {
        out.key(s.name, first);
        first = false;
        out.raw("[");
        for (std::size_t i = 0; i < s.count; ++i) {
            if (i > 0)
                out.raw(",");
            out.str(s.values[i]);
        }
        out.raw("]");
    }
    for (const TextSetting& t : kTextSettings) {
        out.key(t.name, false);
        out.str(t.help);
    }
    out.raw("}}");
}

// Decimal digits only, with no sign, from 0 to 4294967295; an empty text is refused. The check
// before each digit stops v growing past 64 bits, and the last check catches the rest:
// "4294967296" reaches 4294967296 and is refused there.
bool parse_since(const char* text, std::uint32_t* out) {
    if (*text == '\0')
        return false;
    std::uint64_t v = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9' || v > 0xFFFFFFFFull / 10)
            return false;
        v = v * 10 + static_cast<unsigned>(*p - '0');
    }
    if (v > 0xFFFFFFFFull)
        return false;
    *out = static_cast<std::uint32_t>(v);
    return true;
}

// ---- the web console's requests ---------------------------------------------------

// web-code: the code the System menu's "Web access" page shows.
void web_code(ApiOut& out, const ApiRequest& req) {
    WebCode code{};
    // Fails only when no code can be made. The error text gives a missing random source as the
    // cause.
    if (!bWebCodeGet(&code)) {
        add_error(out, req, "failed", "no random source for a code");
        return;
    }
    vApiBeginOk(out, req);
    out.key("code");
    out.str(code.digits);
    out.key("expires_s");
    // Whole seconds, rounded down.
    out.num(code.left_ms / 1000u);
    out.raw("}");
}

// web-code-use CODE: spends the code when it is the valid one.
void web_code_use(ApiOut& out, const ApiRequest& req) {
    if (!bWebCodeUse(req.args[0])) {
        add_error(out, req, "refused", "wrong or expired code");
        return;
    }
    vApiBeginOk(out, req);
    out.raw("}");
}

struct WebNote {
    const char* what;
    JournalCode code;
};
// WHAT is compared with strcmp, so unlike setting names it must be written exactly, in small
// letters.
constexpr WebNote kWebNotes[] = {
    {"login_failed", JournalCode::WebLoginFailed},
    {"code_failed", JournalCode::WebCodeFailed},
    {"password_set", JournalCode::WebPasswordSet},
    {"login", JournalCode::WebLogin},
};
constexpr std::size_t kWebClientMax = 46; // an IPv6 address with its zone, as text

// A client's address as text: IPv4, IPv6 (brackets, zone after '%').
bool web_client_ok(const char* text) {
    std::size_t n = 0;
    for (; text[n] != '\0'; ++n) {
        const char c = text[n];
        const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                        (c >= 'A' && c <= 'Z') || c == '.' || c == ':' || c == '%' || c == '[' ||
                        c == ']' || c == '-' || c == '_';
        if (!ok || n == kWebClientMax)
            return false;
    }
    return n > 0;
}

// web-note WHAT CLIENT: the web console tells the journal of a login, a
// failed one, a wrong code or a password set, with the client's address.
void web_note(ApiOut& out, const ApiRequest& req) {
    const WebNote* note = nullptr;
    for (const WebNote& w : kWebNotes) {
        if (std::strcmp(req.args[0], w.what) == 0)
            note = &w;
    }
    if (note == nullptr) {
        add_error(out, req, "bad_arguments",
                  "web-note WHAT CLIENT: WHAT is login_failed, code_failed, password_set or login");
        return;
    }
    if (!web_client_ok(req.args[1])) {
        add_error(out, req, "bad_arguments",
                  "web-note WHAT CLIENT: CLIENT is an address, 1 to 46 characters");
        return;
    }
    vJournalAdd(note->code, 0, 0, 0, req.args[1]);
    vApiBeginOk(out, req);
    out.raw("}");
}

// counters: what happened since this start.
void counters(ApiOut& out, const ApiRequest& req) {
    constexpr std::size_t kCodes = static_cast<std::size_t>(JournalCode::Count);
    std::uint32_t counts[kCodes] = {};
    vJournalCounts(counts, kCodes);
    const JournalResetCause cause = eJournalStartCause();
    vApiBeginOk(out, req);
    out.key("start_cause");
    out.str(pcJournalResetCauseName(cause));
    out.key("events");
    out.raw("{");
    for (std::size_t i = 1; i < kCodes; ++i) {
        out.key(rJournalCodeInfo(static_cast<JournalCode>(i)).name, i == 1);
        out.num(counts[i]);
    }
    out.raw("}");
    out.key("settings_saves");
    out.num(uiSysParamSaves());
    out.key("settings_save_failures");
    out.num(uiSysParamSaveFailures());
    out.key("firmware_updates");
    out.num(counts[static_cast<std::size_t>(JournalCode::UpdateAccepted)]);
    out.key("watchdog_resets");
    out.num(cause == JournalResetCause::Watchdog ? 1 : 0);
    out.key("uptime_s");
    out.num((platform::clock_ms() - g_start_ms) / 1000u);
    out.raw("}");
}

// Runs on the API thread for each line the control server reads. A parse error is formatted
// straight into the thread's buffer, with the id when the line carried one. A main-thread request
// is copied into the first free queue slot together with its client, and kCtlLater holds that
// client's answer until deliver_answers replies. With no free slot the client is told busy.
base::CtlAnswer handle(const char* line, std::size_t len, void*) {
    Api& a = g_api;
    ApiOut out(a.out.data(), a.out.size());
    static ApiRequest req; // the API thread's own
    ApiError err;
    if (!bApiParse(line, len, &req, &err)) {
        const std::size_t n = uApiFormatError(a.out.data(), a.out.size(), err, req.has_id, req.id);
        return {a.out.data(), n};
    }
    if (req.info->where == ApiWhere::MainThread) {
        std::lock_guard<std::mutex> g(a.lock);
        for (Pending& p : a.queue) {
            if (p.state != Pending::Free)
                continue;
            p.state = Pending::Queued;
            p.client = base::ctl_current(a.ctl.server);
            p.req = req;
            return base::kCtlLater;
        }
        add_error(out, req, "busy", "too many requests waiting; try again");
        return answer_of(out);
    }
    switch (req.info->verb) {
    case ApiVerb::Help:
        help(out, req);
        break;
    case ApiVerb::Status:
        vApiBeginOk(out, req);
        add_status(out, true);
        out.raw("}");
        break;
    case ApiVerb::Lcd:
        vApiBeginOk(out, req);
        add_lcd(out);
        out.raw("}");
        break;
    case ApiVerb::Events: {
        std::uint32_t since = 0;
        if (req.argc == 1 && !parse_since(req.args[0], &since)) {
            add_error(out, req, "bad_arguments", "events [SINCE]: SINCE is an event number");
            break;
        }
        static char body[kAnswerMax];
        const std::size_t n = uJournalFormatEvents(since, kJournalPageMax, body, sizeof body);
        add_journal_answer(out, req, body, n);
        break;
    }
    case ApiVerb::Alarms: {
        static char body[kAnswerMax];
        const std::size_t n = uJournalFormatAlarms(body, sizeof body);
        add_journal_answer(out, req, body, n);
        break;
    }
    case ApiVerb::Watch: {
        const base::CtlClient me = base::ctl_current(a.ctl.server);
        Watcher* w = &a.watchers[me.slot];
        w->on = true;
        w->client = me;
        w->seq = uiJournalLastSeq();
        w->hash = 0;
        vApiBeginOk(out, req);
        out.key("watching");
        out.raw("true");
        out.key("since");
        out.num(w->seq);
        out.raw("}");
        // With last_tick_ms at 0, api_thread ticks straight after this serve. Since hash is 0, the
        // new watcher gets a status line at once.
        a.last_tick_ms = 0; // its first status at once
        break;
    }
    case ApiVerb::WebCode:
        web_code(out, req);
        break;
    case ApiVerb::WebCodeUse:
        web_code_use(out, req);
        break;
    case ApiVerb::WebNote:
        web_note(out, req);
        break;
    case ApiVerb::Counters:
        counters(out, req);
        break;
    default:
        add_error(out, req, "unknown_request", "unknown request; \"help\" lists them");
        break;
    }
    return answer_of(out);
}

// The counter is read, and so cleared, before the lock is taken. A write that comes after the read
// wakes the next poll, so no Done answer is left waiting.
void deliver_answers(Api& a) {
    std::uint64_t count = 0;
    (void)::read(a.answered.get(), &count, sizeof count);
    std::lock_guard<std::mutex> g(a.lock);
    for (Pending& p : a.queue) {
        if (p.state != Pending::Done)
            continue;
        (void)base::ctl_reply(a.ctl.server, p.client, p.answer.data(), p.len);
        p.state = Pending::Free;
    }
}

// Watchers: a status line when the state changed, and each new event.
void tick_watchers(Api& a) {
    static char line[kAnswerMax];
    static char event[kJournalEventJsonMax + 64];
    bool any = false;
    for (Watcher& w : a.watchers) {
        if (!w.on)
            continue;
        if (!base::ctl_alive(a.ctl.server, w.client)) {
            w.on = false;
            continue;
        }
        any = true;
    }
    if (!any)
        return;
    ApiOut st(line, sizeof line);
    st.raw("{\"v\":1,\"ok\":true,\"watch\":\"status\"");
    add_status(st, false);
    const std::uint64_t h = fnv(st.text(), st.len());
    st.raw("}");
    for (Watcher& w : a.watchers) {
        if (!w.on)
            continue;
        if (h != w.hash) {
            w.hash = h;
            if (!base::ctl_push(a.ctl.server, w.client, st.text(), st.len())) {
                w.on = false;
                continue;
            }
        }
        JournalEvent ev[kJournalPageMax];
        std::uint32_t lost = 0;
        const std::size_t n = uJournalRead(w.seq, ev, kJournalPageMax, &lost);
        for (std::size_t i = 0; i < n && w.on; ++i) {
            ApiOut e(event, sizeof event);
            e.raw("{\"v\":1,\"ok\":true,\"watch\":\"event\",\"event\":");
            char obj[kJournalEventJsonMax];
            const std::size_t m = uJournalFormatJson(ev[i], obj, sizeof obj);
            e.raw(obj, m);
            e.raw("}");
            w.seq = ev[i].seq;
            if (!base::ctl_push(a.ctl.server, w.client, e.text(), e.len()))
                w.on = false;
        }
    }
}

// Polls the stop fd, the answer eventfd and the clients. It blocks with no timeout unless someone
// is watching, and ctl_fill may shorten the timeout. Stopping is checked before anything else
// after the poll. EINTR just loops, and any other poll error ends the thread. Answers handed in
// are delivered before new lines are served.
void* api_thread(void*) {
    Api& a = g_api;
    for (;;) {
        std::array<pollfd, 2 + base::ctl_poll_max(kApiClients)> fds{};
        fds[0] = {a.stop.wake_fd(), POLLIN, 0};
        fds[1] = {a.answered.get(), POLLIN, 0};
        bool watching = false;
        for (const Watcher& w : a.watchers)
            watching = watching || w.on;
        int timeout = watching ? kWatchTickMs : -1;
        const std::size_t n = base::ctl_fill(a.ctl.server, &fds[2], fds.size() - 2, &timeout);
        const int rc = ::poll(fds.data(), 2 + n, timeout);
        if (a.stop.stopping())
            break;
        if (rc < 0 && errno != EINTR)
            break;
        if (rc > 0 && (fds[1].revents & POLLIN) != 0)
            deliver_answers(a);
        if (rc > 0)
            base::ctl_serve(a.ctl.server, &fds[2], n, handle, nullptr);
        if (watching || a.last_tick_ms == 0) {
            const std::uint64_t now = base::idle_now_ms();
            if (a.last_tick_ms == 0 || now - a.last_tick_ms >= kWatchTickMs) {
                // A clock reading of 0 is stored as 1, because 0 means tick at once.
                a.last_tick_ms = now == 0 ? 1 : now;
                tick_watchers(a);
            }
        }
    }
    return nullptr;
}

// The group of the socket: "txctrl" where the system names one.
void set_group(const char* path) {
    char gpath[256];
    const char* resolved = platform::path_resolve("/etc/group", gpath, sizeof gpath);
    if (resolved == nullptr)
        return;
    platform::Fd fd(::open(resolved, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid())
        return;
    static char text[8192];
    const ssize_t n = ::read(fd.get(), text, sizeof text);
    if (n <= 0)
        return;
    const long gid = lApiGroupId(text, static_cast<std::size_t>(n), "txctrl");
    if (gid >= 0 && ::chown(path, static_cast<uid_t>(-1), static_cast<gid_t>(gid)) != 0)
        platform::console_printf("API: cannot give %s to group txctrl: %s\n", path,
                                 std::strerror(errno));
}

} // namespace

// Scans line by line. A line matches only when it starts with the whole name followed by ':', so
// "txctrl2:..." is passed over. The second field is skipped, and the third must be 1 to 9 digits
// ending at ':' or at the end of the line: "txctrl:x:1005:" gives 1005. A last line without '\n'
// is read too. -1 when no line matches.
long lApiGroupId(const char* text, std::size_t len, const char* grp) {
    const std::size_t glen = std::strlen(grp);
    std::size_t i = 0;
    while (i < len) {
        std::size_t end = i;
        while (end < len && text[end] != '\n')
            ++end;
        // name:password:gid:members
        if (end - i > glen + 1 && std::memcmp(text + i, grp, glen) == 0 && text[i + glen] == ':') {
            const char* p =
                static_cast<const char*>(std::memchr(text + i + glen + 1, ':', end - i - glen - 1));
            if (p != nullptr) {
                long gid = 0;
                int digits = 0;
                for (++p; p < text + end && *p >= '0' && *p <= '9' && digits < 9; ++p, ++digits)
                    gid = gid * 10 + (*p - '0');
                if (digits > 0 && (p == text + end || *p == ':'))
                    return gid;
            }
        }
        i = end + 1;
    }
    return -1;
}

// Does nothing while already running. The eventfd is made once and kept across stop and start. A
// failed chmod is only reported, and the start goes on. Every queue slot and watcher is cleared
// before the thread starts, and a failed thread closes the socket again.
int iApiServerStartAt(const char* path) {
    Api& a = g_api;
    if (a.running)
        return 0;
    a.ctl.server.idle_drop_ms = 0;
    a.ctl.server.full_answer = kFull;
    a.ctl.server.too_long_answer = kTooLong;
    if (!a.answered.valid())
        a.answered.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!a.answered.valid() || base::ctl_open(a.ctl.server, path) != 0) {
        platform::console_printf("API: cannot serve %s: %s\n", path, std::strerror(errno));
        return -1;
    }
    // Only the owner and its group may talk to the unit.
    if (::chmod(path, 0660) != 0)
        platform::console_printf("API: cannot set the mode of %s: %s\n", path,
                                 std::strerror(errno));
    set_group(path);
    for (Pending& p : a.queue)
        p.state = Pending::Free;
    for (Watcher& w : a.watchers)
        w.on = false;
    if (OSA_thrCreateDefault(&a.thread, api_thread, nullptr) != 0) {
        platform::console_printf("API: thread create failed.\n");
        base::ctl_close(a.ctl.server);
        return -1;
    }
    a.running = true;
    return 0;
}

int iApiServerStart() {
    char path[256];
    // A null from path_resolve is reported as a path that is too long.
    const char* resolved = platform::path_resolve(kApiSocketPath, path, sizeof path);
    if (resolved == nullptr) {
        platform::console_printf("API: socket path too long.\n");
        return -1;
    }
    return iApiServerStartAt(resolved);
}

// Stops and joins the thread before closing the socket. Queue slots are not touched here; the next
// start clears them.
void vApiServerStop() {
    Api& a = g_api;
    if (!a.running)
        return;
    (void)a.stop.stop_and_join(&a.thread);
    base::ctl_close(a.ctl.server);
    a.running = false;
}

namespace {

// A System page's action (Default set, reboots) confirmed from the API: the
// answer goes first, the page's own confirmation runs this long after, on a
// later pass, so that the client has its answer before the unit goes down.
constexpr std::uint32_t kActionDelayMs = 200;
// Only one action can be pending at a time. It is set and run on the main thread only, from
// vApiServePending.
const LcdChildMenu* g_action = nullptr;
std::uint32_t g_action_at = 0;

// The client gets "ok" now, and the page's confirmation runs at least kActionDelayMs later.
void schedule_action(ApiOut& out, const ApiRequest& req, const LcdChildMenu* page,
                     std::uint32_t now) {
    if (g_action != nullptr) {
        add_error(out, req, "busy", "the unit is already carrying out an action");
        return;
    }
    if (m_menu_open.load() != 0 && LcdManager_currentChildMenu() == page) {
        add_error(out, req, "busy", "that page is open on the panel; try again later");
        return;
    }
    g_action = page;
    g_action_at = now + kActionDelayMs;
    vApiBeginOk(out, req);
    out.key("action");
    out.str(req.info->name);
    out.raw("}");
}

// As if the user had chosen Yes on the page and pressed Enter.
void run_action(std::uint32_t now) {
    // The signed difference keeps the comparison right across the millisecond counter's wrap. With
    // a due time of 100 and now at 50 it gives -50, so the action waits. g_action is cleared
    // before the confirmation runs, so it runs once even if that confirmation never returns.
    if (g_action == nullptr || static_cast<std::int32_t>(now - g_action_at) < 0)
        return;
    const LcdChildMenu* page = g_action;
    g_action = nullptr;
    const std::uint8_t before = page->state->sel;
    page->state->sel = 0; // Yes
    if (page->selectCb != nullptr)
        page->selectCb(0);
    page->state->sel = before;
}

// ---- update KERNEL ARCHIVE ------------------------------------------------------

constexpr std::uint32_t kHandOverMs = 500; // the answer's way out before a reboot

// The update under way on the main thread: its queue slot and request, so
// that its answer leaves before the unit reboots.
std::size_t g_update_slot = kApiClients;
// Points at vApiServePending's static request, and is set only while run_update is running.
const ApiRequest* g_update_req = nullptr;
bool g_update_answered = false;

// The answer into the queue slot at once, and a short wait for the API thread
// to have sent it (bounded: the reboot comes either way).
void hand_over(std::size_t slot, const ApiOut& out) {
    Api& a = g_api;
    const base::CtlAnswer ans = answer_of(out);
    {
        std::lock_guard<std::mutex> g(a.lock);
        Pending& p = a.queue[slot];
        std::memcpy(p.answer.data(), ans.data, ans.len);
        p.len = ans.len;
        p.state = Pending::Done;
    }
    if (a.answered.valid()) {
        const std::uint64_t one = 1;
        (void)::write(a.answered.get(), &one, sizeof one);
    }
    for (std::uint32_t waited = 0; waited < kHandOverMs; waited += 10) {
        {
            std::lock_guard<std::mutex> g(a.lock);
            if (a.queue[slot].state != Pending::Done)
                return;
        }
        platform::sleep_us(10000);
    }
}

// The archive is unpacked: the rebooting screen, as for the page, and the
// answer goes out before the reboot.
void update_before_reboot() {
    // The panel's rebooting screen is shown whenever an archive was unpacked. The API answer is
    // added only for an update started by a request. g_update_answered tells run_update that this
    // slot's answer has already gone.
    LcdChildMenu_reboot();
    if (g_update_req == nullptr || g_update_slot >= kApiClients)
        return;
    static char buf[256];
    ApiOut out(buf, sizeof buf);
    vApiBeginOk(out, *g_update_req);
    out.key("result");
    out.str("rebooting");
    out.key("text");
    out.str("update installed; the unit restarts");
    out.raw("}");
    hand_over(g_update_slot, out);
    g_update_answered = true;
}

// update KERNEL ARCHIVE ("-" for none): the page's own update with these
// files. false when the answer was handed over already (the unit reboots).
bool run_update(ApiOut& out, const ApiRequest& req, std::size_t slot) {
    // "-" leaves that file out, and naming neither is refused. Each named path must pass
    // bUpdatePathUsable before anything else runs.
    const char* kernel = std::strcmp(req.args[0], "-") != 0 ? req.args[0] : nullptr;
    const char* archive = std::strcmp(req.args[1], "-") != 0 ? req.args[1] : nullptr;
    if (kernel == nullptr && archive == nullptr) {
        add_error(out, req, "bad_arguments",
                  "update KERNEL ARCHIVE: paths on the unit, \"-\" for none; at least one");
        return true;
    }
    for (const char* path : {kernel, archive}) {
        if (path != nullptr && !bUpdatePathUsable(path)) {
            add_error(out, req, "bad_arguments",
                      "update KERNEL ARCHIVE: an absolute path of letters, digits and ._-+/ "
                      "without .., 96 characters at most");
            return true;
        }
    }
    if (g_action != nullptr) {
        add_error(out, req, "busy", "the unit is already carrying out an action");
        return true;
    }
    if (m_menu_open.load() != 0 && LcdManager_currentChildMenu() == &m_menuFirmwareUpdate) {
        add_error(out, req, "busy", "that page is open on the panel; try again later");
        return true;
    }
    g_update_slot = slot;
    g_update_req = &req;
    g_update_answered = false;
    // Runs on the main thread and holds this pass until it returns. With named set, a named file
    // that is missing refuses the update.
    const UsbUpdateResult r = MenuSystem_runUpdate(kernel, archive, true, update_before_reboot);
    g_update_slot = kApiClients;
    g_update_req = nullptr;
    if (g_update_answered)
        return false;
    switch (r) {
    case USB_UPDATE_KERNEL:
        vApiBeginOk(out, req);
        out.key("result");
        out.str("kernel");
        out.key("text");
        out.str("kernel written; it takes effect at the next start");
        out.raw("}");
        break;
    case USB_UPDATE_INSTALLED:
        vApiBeginOk(out, req);
        out.key("result");
        out.str("installed");
        out.key("text");
        out.str("Update installed; Restart to apply");
        out.raw("}");
        break;
    case USB_UPDATE_NOTHING:
        add_error(out, req, "refused", "no update files");
        break;
    // A failure whose checks refused the files gives "refused" with the reason. An empty refusal
    // text means a later step failed, reported as "failed".
    default: {
        static char text[160];
        const char* why = pcUsbUpdateRefusal();
        if (why[0] != '\0') {
            std::snprintf(text, sizeof text, "Firmware update failed! %s; nothing changed", why);
            add_error(out, req, "refused", text);
        } else {
            add_error(out, req, "failed",
                      "Firmware update failed! a step failed (see the console)");
        }
        break;
    }
    }
    return true;
}

// The index here is the button number passed to ButtonDriver_remotePress.
constexpr const char* kButtons[] = {"up", "down", "left", "right", "select", "exit"};
constexpr std::uint32_t kShortPressMs = 60; // seen down twice, far below the 300 ms repeat
constexpr std::uint32_t kHoldMaxMs = 10000;
constexpr std::uint32_t kScreenWaitMs = 1000; // for the new screen's effects' first step

// press BUTTON [hold MS]: the button reads down as if pressed on the panel;
// false (with the answer written) when the request is refused at once.
bool start_press(ApiOut& out, const ApiRequest& req, std::uint32_t* hold) {
    int index = -1;
    for (std::size_t i = 0; i < sizeof kButtons / sizeof kButtons[0]; ++i) {
        if (same_word(req.args[0], kButtons[i]))
            index = static_cast<int>(i);
    }
    if (index < 0) {
        add_error(out, req, "bad_arguments",
                  "press BUTTON [hold MS]: BUTTON is up, down, left, right, select or exit");
        return false;
    }
    *hold = kShortPressMs;
    if (req.argc > 1) {
        std::uint32_t ms = 0;
        if (req.argc != 3 || std::strcmp(req.args[1], "hold") != 0 ||
            !parse_since(req.args[2], &ms) || ms == 0 || ms > kHoldMaxMs) {
            add_error(out, req, "bad_arguments", "press BUTTON [hold MS]: MS is 1 to 10000");
            return false;
        }
        *hold = ms;
    }
    if (!ButtonDriver_remotePress(static_cast<std::uint8_t>(index), *hold)) {
        add_error(out, req, "busy", "another press is under way; try again");
        return false;
    }
    return true;
}

} // namespace

// Main-thread work for each supervision pass, in this order: a due action, then the finish of a
// running press, then up to kServedPerPass queued requests, then one eventfd write when any answer
// became Done. req is the pass's own copy, taken from the queue under the lock.
void vApiServePending() {
    Api& a = g_api;
    static ApiRequest req; // the main thread's own
    static char answer[kAnswerMax];
    bool any = false;
    const std::uint32_t now = platform::clock_ms();
    run_action(now);
    // A press under way: answered once its release was acted on and the
    // screen it led to is whole.
    std::size_t running = kApiClients;
    {
        std::lock_guard<std::mutex> g(a.lock);
        for (std::size_t i = 0; i < a.queue.size(); ++i) {
            if (a.queue[i].state == Pending::Running) {
                running = i;
                req = a.queue[i].req;
            }
        }
    }
    if (running < kApiClients) {
        Pending& p = a.queue[running];
        const std::uint32_t since = now - p.started_ms;
        const bool released = !ButtonDriver_remoteBusy();
        // A press is answered with the LCD snapshot once the driver has let go, and either no
        // screen change is pending or hold + 1000 ms have passed. For the 60 ms default, that is
        // 1060 ms after it started.
        if (released && (!DisplayManager_screenPending() || since > p.hold_ms + kScreenWaitMs)) {
            ApiOut out(answer, sizeof answer);
            vApiBeginOk(out, req);
            add_lcd(out);
            out.raw("}");
            const base::CtlAnswer ans = answer_of(out);
            std::lock_guard<std::mutex> g(a.lock);
            std::memcpy(p.answer.data(), ans.data, ans.len);
            p.len = ans.len;
            p.state = Pending::Done;
            any = true;
            running = kApiClients;
        }
    }
    for (std::size_t served = 0; served < kServedPerPass; ++served) {
        std::size_t slot = kApiClients;
        {
            std::lock_guard<std::mutex> g(a.lock);
            // Takes the lowest queued slot. A press is passed over while another press is Running,
            // so requests of other kinds behind it still go ahead.
            for (std::size_t i = 0; i < a.queue.size() && slot == kApiClients; ++i) {
                const Pending& p = a.queue[i];
                // One press at a time; the others wait their turn.
                if (p.state == Pending::Queued &&
                    !(p.req.info->verb == ApiVerb::Press && running < kApiClients)) {
                    slot = i;
                    req = p.req;
                }
            }
        }
        if (slot == kApiClients)
            break;
        ApiOut out(answer, sizeof answer);
        bool done = true;
        std::uint32_t hold = 0;
        switch (req.info->verb) {
        case ApiVerb::Get:
            do_get(out, req);
            break;
        case ApiVerb::Set:
            do_set(out, req);
            break;
        case ApiVerb::Press:
            // A press that started is not done yet: its slot becomes Running and is answered on a
            // later pass.
            done = !start_press(out, req, &hold);
            break;
        case ApiVerb::DefaultSet:
            schedule_action(out, req, &m_menuDefaultSet, now);
            break;
        case ApiVerb::Reboot:
            schedule_action(out, req, &m_menuReboot, now);
            break;
        case ApiVerb::CodecReboot:
            schedule_action(out, req, &m_menuCodecReboot, now);
            break;
        case ApiVerb::Update:
            if (!run_update(out, req, slot))
                continue; // answered before the reboot
            break;
        default:
            add_error(out, req, "unknown_request", "unknown request; \"help\" lists them");
            break;
        }
        std::lock_guard<std::mutex> g(a.lock);
        Pending& p = a.queue[slot];
        if (!done) {
            p.state = Pending::Running;
            p.started_ms = now;
            p.hold_ms = hold;
            running = slot;
            continue;
        }
        const base::CtlAnswer ans = answer_of(out);
        std::memcpy(p.answer.data(), ans.data, ans.len);
        p.len = ans.len;
        p.state = Pending::Done;
        any = true;
    }
    // One write covers every answer made in this pass.
    if (any && a.answered.valid()) {
        const std::uint64_t one = 1;
        (void)::write(a.answered.get(), &one, sizeof one);
    }
}
