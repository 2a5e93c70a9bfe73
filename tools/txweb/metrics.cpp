/*
 * Turns the daemon's status, alarms and counters answers into Prometheus text exposition. Each
 * answer goes through parse_answer, and a missing, malformed or failed one becomes null, so
 * field() yields null through it and the families that depend on it are left out rather than
 * reported as zero. Family looks its name up in kMetrics and writes the HELP and TYPE lines only
 * before its first sample, so a family with no usable value leaves no lines at all. metrics_render
 * emits the families in a fixed order, and every label value passes through metrics_escape_label.
 */
#include "metrics.h"

#include "json_field.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include <nlohmann/json.hpp>

namespace txweb {

namespace {

using Json = nlohmann::json;

// One answer parsed; null when missing, malformed, not an object or not ok.
Json parse_answer(std::string_view text) {
    if (text.empty())
        return Json();
    // Parsing without exceptions yields a discarded value on bad text, which fails the object test
    // below and so becomes null.
    Json j = Json::parse(text.begin(), text.end(), nullptr, false);
    if (!j.is_object())
        return Json();
    // A missing ok is accepted; a present one must be the boolean true, so "ok": false or "ok": 1
    // turns the whole answer into null.
    const auto ok = j.find("ok");
    if (ok != j.end() && !(ok->is_boolean() && ok->get<bool>()))
        return Json();
    return j;
}

const std::string* text_of(const Json& j) {
    return j.is_string() ? j.get_ptr<const std::string*>() : nullptr;
}

// Unsigned is tested first because nlohmann reports unsigned numbers as integers too; doubles get
// 17 significant digits so the text reads back as the same value.
void add_number(std::string& out, const Json& v) {
    char buf[40];
    if (v.is_number_unsigned())
        std::snprintf(buf, sizeof buf, "%llu",
                      static_cast<unsigned long long>(v.get<std::uint64_t>()));
    else if (v.is_number_integer())
        std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(v.get<std::int64_t>()));
    else
        std::snprintf(buf, sizeof buf, "%.17g", v.get<double>());
    out += buf;
}

// Six significant digits, e.g. 2.5 gives "2.5" and 1234567.8 gives "1.23457e+06".
void add_double(std::string& out, double v) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.6g", v);
    out += buf;
}

// Writes a family's HELP and TYPE lines before its first sample.
class Family {
public:
    // The metric's name, help text and type come from kMetrics, matched by name.
    Family(std::string& out, const char* name) : out_(out) {
        for (const MetricInfo& m : kMetrics)
            if (std::strcmp(m.name, name) == 0)
                info_ = &m;
    }

    // name{labels} (labels: pairs of name and raw value) and the value text.
    std::string&
    sample(std::initializer_list<std::pair<const char*, std::string_view>> labels = {}) {
        // started_ makes the HELP and TYPE lines appear once per Family object, however many
        // samples follow; two Family objects for one name would repeat them.
        if (!started_) {
            started_ = true;
            out_ += "# HELP ";
            out_ += info_->name;
            out_ += ' ';
            out_ += info_->help;
            out_ += "\n# TYPE ";
            out_ += info_->name;
            out_ += info_->type == MetricType::Counter ? " counter\n" : " gauge\n";
        }
        out_ += info_->name;
        if (labels.size() > 0) {
            out_ += '{';
            bool first = true;
            for (const auto& l : labels) {
                if (!first)
                    out_ += ',';
                first = false;
                out_ += l.first;
                out_ += "=\"";
                metrics_escape_label(l.second, out_);
                out_ += '"';
            }
            out_ += '}';
        }
        // Returns the output with the name and labels written, so the caller appends the value
        // text and the newline.
        out_ += ' ';
        return out_;
    }

    void value(const Json& v,
               std::initializer_list<std::pair<const char*, std::string_view>> l = {}) {
        // A non-number writes nothing, not even the HELP lines when this would have been the first
        // sample.
        if (!v.is_number())
            return;
        add_number(sample(l), v);
        out_ += '\n';
    }
    void flag(bool on, std::initializer_list<std::pair<const char*, std::string_view>> l = {}) {
        sample(l) += on ? "1\n" : "0\n";
    }

private:
    std::string& out_;
    const MetricInfo* info_ = nullptr;
    bool started_ = false;
};

// A non-negative integer count, as counters need.
bool is_count(const Json& v) {
    // Rejects negatives and doubles, e.g. -1 or 3.5, so a counter only ever shows a whole count.
    return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}

// The bit rate texts of the encoder ("10"), numbers only.
bool rate_mbps(const std::string& text, double* mbps) {
    // At most six digits keeps v below one million, within unsigned; "10" gives 10.0, while
    // "auto", "" or "12.5" give false and no bitrate sample.
    if (text.empty() || text.size() > 6)
        return false;
    unsigned v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    *mbps = v;
    return true;
}

// The active alarm names; false when not known.
bool active_alarms(const Json& alarms, const Json& status, std::vector<std::string>* names) {
    // The alarms answer's list of objects with a name is preferred; the status answer's list of
    // plain name strings is the fallback. When neither is an array the alarm families are omitted
    // instead of showing every alarm as off.
    const Json& list = field(alarms, "alarms");
    if (list.is_array()) {
        for (const Json& a : list)
            if (const std::string* n = text_of(field(a, "name")))
                names->push_back(*n);
        return true;
    }
    const Json& short_list = field(status, "alarms");
    if (short_list.is_array()) {
        for (const Json& a : short_list)
            if (const std::string* n = text_of(a))
                names->push_back(*n);
        return true;
    }
    return false;
}

} // namespace

// Escapes backslash, double quote and newline, the characters the exposition format needs escaped
// inside label values; e.g. a"b becomes a\"b.
void metrics_escape_label(std::string_view value, std::string& out) {
    for (char c : value) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
}

std::string metrics_render(const MetricsSources& sources) {
    const Json status = parse_answer(sources.status);
    const Json alarms = parse_answer(sources.alarms);
    const Json counters = parse_answer(sources.counters);
    std::string out;
    out.reserve(4096);

    const Json& module = field(status, "module");
    const Json& encoder = field(status, "encoder");
    const std::string* module_link = text_of(field(module, "link"));
    // module_up gates the SNR, speed and channel samples below.
    const bool module_up = module_link != nullptr && *module_link == "up";

    // value skips non-numbers, so a missing module or bars field writes nothing.
    Family(out, "txctrl_link_bars").value(field(module, "bars"));
    // Without a radio link the module reports no SNR or speed: the daemon's 0
    // there is no measurement.
    if (module_up) {
        Family(out, "txctrl_link_snr_db").value(field(module, "snr"));
        Family(out, "txctrl_link_speed_mbps").value(field(module, "link_speed"));
    }
    double mbps = 0;
    if (const std::string* now = text_of(field(encoder, "bitrate_now"));
        now && rate_mbps(*now, &mbps))
        Family(out, "txctrl_encoder_bitrate_mbps").value(Json(mbps));
    // 1 when the setting text is "auto", 0 for any other text.
    if (const std::string* setting = text_of(field(encoder, "bitrate")))
        Family(out, "txctrl_encoder_bitrate_auto").flag(*setting == "auto");

    const Json& input = field(status, "input");
    // The info family always shows 1 with the format as its label; present is 0 only for the name
    // "none".
    if (const std::string* name = text_of(field(input, "name"))) {
        Family(out, "txctrl_input_info").flag(true, {{"format", *name}});
        Family(out, "txctrl_input_present").flag(*name != "none");
    }
    if (const std::string* peer = text_of(field(field(status, "peer"), "link")))
        Family(out, "txctrl_peer_connected").flag(*peer == "up");
    // Written only when the module answered with a link text; any text other than "up" gives 0.
    if (module_link != nullptr)
        Family(out, "txctrl_module_connected").flag(module_up);
    if (module_up) {
        const Json& channel = field(module, "channel");
        // A channel of 0 or less, or one reported without a link, is left out.
        if (channel.is_number() && channel.get<double>() > 0)
            Family(out, "txctrl_wifi_channel").value(channel);
    }

    std::vector<std::string> active;
    const bool alarms_known = active_alarms(alarms, status, &active);
    if (alarms_known) {
        Family f(out, "txctrl_alarm_active");
        // Every known alarm gets a sample, 0 or 1, so a cleared alarm shows as 0 rather than
        // vanishing.
        for (const char* name : kAlarmNames) {
            bool on = false;
            for (const std::string& a : active)
                on = on || a == name;
            f.flag(on, {{"alarm", name}});
        }
        // Names this build does not know, once each.
        for (std::size_t i = 0; i < active.size(); ++i) {
            // An active name that is neither known nor met earlier in the list gets one extra
            // sample of 1; e.g. active ["x","x"] with x unknown gives a single alarm="x" line.
            bool seen = false;
            for (const char* name : kAlarmNames)
                seen = seen || active[i] == name;
            for (std::size_t j = 0; j < i; ++j)
                seen = seen || active[j] == active[i];
            if (!seen)
                f.flag(true, {{"alarm", active[i]}});
        }
    }

    // The counters answer's uptime wins; the status answer's is used when counters holds no
    // number.
    const Json& uptime = field(counters, "uptime_s");
    Family(out, "txctrl_uptime_seconds")
        .value(uptime.is_number() ? uptime : field(status, "uptime_s"));
    if (const std::string* cause = text_of(field(counters, "start_cause")))
        Family(out, "txctrl_start_info").flag(true, {{"cause", *cause}});
    const Json& unit = field(status, "unit");
    const std::string* model = text_of(field(unit, "model"));
    const std::string* version = text_of(field(unit, "version"));
    // Both model and version must be strings, or the info line is left out.
    if (model != nullptr && version != nullptr)
        Family(out, "txctrl_unit_info").flag(true, {{"model", *model}, {"version", *version}});
    // Factory settings are judged from the active alarm list: 1 when "settings_defaults" is among
    // them, and written only when the alarms are known at all.
    if (alarms_known) {
        bool factory = false;
        for (const std::string& a : active)
            factory = factory || a == "settings_defaults";
        Family(out, "txctrl_settings_factory").flag(factory);
    }
    // The age is written only with a parsed status and a finite, non-negative age, so a negative
    // age from the caller hides the line; it bypasses value() to get add_double's six digits.
    if (!status.is_null() && sources.status_age_s >= 0 && std::isfinite(sources.status_age_s)) {
        Family(out, "txctrl_status_age_seconds").sample();
        add_double(out, sources.status_age_s);
        out += '\n';
    }

    const Json& events = field(counters, "events");
    // Each event key becomes a code label; entries that are not counts are skipped, and with none
    // left the family writes no lines.
    if (events.is_object()) {
        Family f(out, "txctrl_events_total");
        for (const auto& e : events.items())
            if (is_count(e.value()))
                f.value(e.value(), {{"code", e.key()}});
    }
    // Pairs of counters key and family name; each family appears only when its key holds a count.
    const char* const kCounts[][2] = {
        {"watchdog_resets", "txctrl_watchdog_resets_total"},
        {"settings_saves", "txctrl_settings_saves_total"},
        {"settings_save_failures", "txctrl_settings_save_failures_total"},
        {"firmware_updates", "txctrl_firmware_updates_total"},
    };
    for (const auto& c : kCounts) {
        const Json& v = field(counters, c[0]);
        if (is_count(v))
            Family(out, c[1]).value(v);
    }
    return out;
}

} // namespace txweb
