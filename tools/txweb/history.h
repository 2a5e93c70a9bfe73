#pragma once
// The last hour of link quality for the console's charts: at most one point a
// second in a fixed ring of 3600, each point the unit's time (Unix seconds)
// and what the status said then: signal bars, SNR, link speed, the bit rate
// the encoder runs with and whether AUTO is set, each unknown where the status
// did not say (rendered as null).
//
// Fed with the daemon's status objects (the `status` answer or a `watch`
// status line) as they come; not thread-safe (one owner, txweb's event loop).
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace txweb {

inline constexpr std::size_t kHistoryPoints = 3600;
inline constexpr std::int64_t kHistorySpanS = 3600;
// A silence longer than this between two points is shown as a gap.
inline constexpr std::int64_t kHistoryGapS = 5;

// One second's figures; NaN (and -1 for bitrate_auto) where unknown.
struct HistoryPoint {
    std::int64_t t = 0; // Unix seconds
    float bars = kUnknown;
    float snr = kUnknown;          // dB, only while the module's link is up
    float link_speed = kUnknown;   // Mbit/s, only while the module's link is up
    float bitrate = kUnknown;      // Mbit/s the encoder runs with
    std::int8_t bitrate_auto = -1; // 1 under AUTO, 0 not, -1 unknown
    static constexpr float kUnknown = std::numeric_limits<float>::quiet_NaN();
};

class History {
public:
    // The point of second t from a status object (JSON text). A status that
    // is not an object (the unit did not answer, an error answer) adds an
    // unknown point: the chart shows a gap there. Within one second the
    // newest status wins. A t before the newest point (the clock was set
    // back) starts the history anew.
    void add_status(std::int64_t t, std::string_view status_json);
    // The same with the values read already.
    void add(const HistoryPoint& point);

    // The points of the hour up to now as the /api/v1/history answer:
    // {"ok":true,"t":[...],"bars":[...],"snr":[...],"link_speed":[...],
    //  "bitrate":[...],"bitrate_auto":[...]} (null where unknown). Between two
    // points more than kHistoryGapS apart a row of nulls (at the first one's
    // second + 1) makes the gap visible.
    std::string render(std::int64_t now) const;

    std::size_t size() const { return count_; }
    void clear() { count_ = 0; }

private:
    const HistoryPoint& at(std::size_t i) const; // 0: oldest
    HistoryPoint ring_[kHistoryPoints];
    std::size_t head_ = 0; // where the next point goes
    std::size_t count_ = 0;
};

// The figures of one status object (unknown where it does not say).
HistoryPoint history_point(std::int64_t t, std::string_view status_json);

} // namespace txweb
