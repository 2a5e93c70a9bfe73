/*
 * Turns daemon status answers into compact points, keeps them in a fixed ring and renders an hour
 * of them as JSON column arrays. history_point extracts bars, SNR, speed and bitrate, and leaves a
 * field unknown when it is absent or malformed. History::add appends to the ring, replaces a point
 * of the same second, and restarts when time steps backward. render selects the points in the hour
 * up to now, writes one array per column, and inserts null rows at gaps.
 */
#include "history.h"

#include "json_field.h"

#include <cmath>
#include <cstdio>

#include <nlohmann/json.hpp>

namespace txweb {

namespace {

using Json = nlohmann::json;

// Any non-number becomes kUnknown.
float number(const Json& v) {
    return v.is_number() ? static_cast<float>(v.get<double>()) : HistoryPoint::kUnknown;
}

bool is_text(const Json& v, const char* want) {
    return v.is_string() && v.get_ref<const std::string&>() == want;
}

// Non-finite values become null; others use %.7g, so 12.5 prints "12.5" and 1e9 prints "1e+09".
void add_value(std::string& out, float v) {
    if (std::isnan(v) || std::isinf(v)) {
        out += "null";
        return;
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.7g", static_cast<double>(v));
    out += buf;
}

} // namespace

HistoryPoint history_point(std::int64_t t, std::string_view status_json) {
    HistoryPoint p;
    p.t = t;
    // An empty or unparsable status still yields a point carrying its time, with every value left
    // unknown.
    if (status_json.empty())
        return p;
    const Json status = Json::parse(status_json.begin(), status_json.end(), nullptr, false);
    if (!status.is_object())
        return p;
    const Json& ok = field(status, "ok");
    // An "ok" that is null or true lets parsing go on; false or a non-boolean leaves every value
    // unknown.
    if (!ok.is_null() && !(ok.is_boolean() && ok.get<bool>()))
        return p;
    const Json& module = field(status, "module");
    p.bars = number(field(module, "bars"));
    // Without a radio link the module measures no SNR or speed.
    if (is_text(field(module, "link"), "up")) {
        p.snr = number(field(module, "snr"));
        p.link_speed = number(field(module, "link_speed"));
    }
    const Json& encoder = field(status, "encoder");
    const Json& now = field(encoder, "bitrate_now");
    // Only a string of 1 to 6 decimal digits is taken, so "2500" gives 2500. A JSON number, a
    // longer string or any non-digit leaves the bitrate unknown.
    if (now.is_string()) {
        const std::string& s = now.get_ref<const std::string&>();
        unsigned v = 0;
        bool digits = !s.empty() && s.size() <= 6;
        for (char c : s) {
            digits = digits && c >= '0' && c <= '9';
            v = v * 10 + static_cast<unsigned>(c - '0');
        }
        if (digits)
            p.bitrate = static_cast<float>(v);
    }
    const Json& setting = field(encoder, "bitrate");
    // Set only when the setting is a string: "auto" gives 1 and any other text gives 0.
    if (setting.is_string())
        p.bitrate_auto = is_text(setting, "auto") ? 1 : 0;
    return p;
}

void History::add_status(std::int64_t t, std::string_view status_json) {
    add(history_point(t, status_json));
}

void History::add(const HistoryPoint& point) {
    if (count_ > 0) {
        // head_ is the next slot to write, so the newest point sits just before it, wrapping
        // around: with head_ 0 it is in the last slot.
        const std::size_t last = (head_ + kHistoryPoints - 1) % kHistoryPoints;
        if (point.t == ring_[last].t) {
            ring_[last] = point; // the newest of that second
            return;
        }
        // The reset keeps head_, so the new point starts a ring of one.
        if (point.t < ring_[last].t)
            count_ = 0; // the clock went back: what was kept is of another time line
    }
    ring_[head_] = point;
    head_ = (head_ + 1) % kHistoryPoints;
    if (count_ < kHistoryPoints)
        ++count_;
}

const HistoryPoint& History::at(std::size_t i) const {
    // i counts from the oldest kept point. Example with 4 slots, head_ 1 and count_ 3: at(0) is
    // slot 2 and at(2) is slot 0.
    return ring_[(head_ + kHistoryPoints - count_ + i) % kHistoryPoints];
}

std::string History::render(std::int64_t now) const {
    // The hour's points, with a row of nulls after each silence.
    std::size_t first = 0;
    // Points are in ascending time, because add resets on a step back. So the leading points
    // kHistorySpanS or more seconds old are skipped, and trailing points after now are excluded.
    while (first < count_ && at(first).t <= now - kHistorySpanS)
        ++first;
    std::size_t end = first;
    while (end < count_ && at(end).t <= now)
        ++end;

    struct Column {
        const char* name;
        int which;
    };
    static constexpr Column kColumns[] = {{"t", 0},          {"bars", 1},    {"snr", 2},
                                          {"link_speed", 3}, {"bitrate", 4}, {"bitrate_auto", 5}};
    std::string out;
    out.reserve(64 + (end - first) * 6 * 8);
    out += "{\"ok\":true";
    for (const Column& c : kColumns) {
        out += ",\"";
        out += c.name;
        out += "\":[";
        for (std::size_t i = first; i < end; ++i) {
            const HistoryPoint& p = at(i);
            if (i > first)
                out += ',';
            // When two points are more than kHistoryGapS apart, an extra row goes before the later
            // one. Its time is one second after the earlier point and every other column holds
            // null, so all columns keep the same length.
            if (i > first && p.t - at(i - 1).t > kHistoryGapS) {
                // The gap's row: its time, nothing known.
                if (c.which == 0)
                    out += std::to_string(at(i - 1).t + 1);
                else
                    out += "null";
                out += ',';
            }
            switch (c.which) {
            case 0:
                out += std::to_string(p.t);
                break;
            case 1:
                add_value(out, p.bars);
                break;
            case 2:
                add_value(out, p.snr);
                break;
            case 3:
                add_value(out, p.link_speed);
                break;
            case 4:
                add_value(out, p.bitrate);
                break;
            default:
                // A negative bitrate_auto is unknown and prints null.
                out += p.bitrate_auto < 0 ? "null" : p.bitrate_auto > 0 ? "1" : "0";
                break;
            }
        }
        out += ']';
    }
    out += '}';
    return out;
}

} // namespace txweb
