/*
 * Keeps an in-process rolling hour of status samples, renders them and a few metric lines as text,
 * and appends upload chunks to a file. history_add parses a status answer into a Point and trims
 * the deque g_points; history_json turns that deque into parallel arrays, and history_clear
 * empties it. An upload starts at offset 0, and each later chunk must begin exactly at the stored
 * file size, which upload_size reads back with stat.
 */
#include "glue.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

namespace txweb::glue {
namespace {

using nlohmann::json;

// One sample per unix second. Each value is a number, or JSON null when the status lacked it or it
// did not convert; bitrate_auto is 0 or 1.
struct Point {
    std::int64_t t;
    json bars, snr, speed, bitrate, bitrate_auto;
};
std::deque<Point> g_points;

// Byte limits: 8 MiB for "kernel" uploads and 64 MiB for any other kind.
constexpr std::uint64_t kKernelMax = 8ull << 20;
constexpr std::uint64_t kArchiveMax = 64ull << 20;

// Numbers pass unchanged. A string converts only when strtod consumes all of it and the result is
// finite, so "12.5" gives 12.5, while "", "12x", "inf", "nan" and every other type give null.
json num_or_null(const json& v) {
    if (v.is_number())
        return v;
    if (v.is_string()) {
        const std::string& s = v.get_ref<const std::string&>();
        char* end = nullptr;
        const double d = std::strtod(s.c_str(), &end);
        if (!s.empty() && end != nullptr && *end == '\0' && std::isfinite(d))
            return d;
    }
    return nullptr;
}

} // namespace

void history_add(std::int64_t unix_s, const std::string& status_json) {
    // Parsed without exceptions; invalid or non-object text adds nothing.
    const json j = json::parse(status_json, nullptr, false);
    if (!j.is_object())
        return;
    const json module = j.value("module", json::object());
    const json encoder = j.value("encoder", json::object());
    Point p{unix_s,
            num_or_null(module.value("bars", json())),
            num_or_null(module.value("snr", json())),
            num_or_null(module.value("link_speed", json())),
            num_or_null(encoder.value("bitrate_now", json())),
            encoder.value("bitrate", json()) == "auto" ? json(1) : json(0)};
    // Two statuses in the same second keep only the later one.
    if (!g_points.empty() && g_points.back().t == unix_s)
        g_points.back() = p;
    else
        g_points.push_back(p);
    // Drops points an hour or more older than this one: with unix_s 10000, 6400 goes and 6401
    // stays.
    while (!g_points.empty() && g_points.front().t <= unix_s - 3600)
        g_points.pop_front();
}

std::string history_json() {
    json out = {{"ok", true}};
    json t = json::array(), bars = json::array(), snr = json::array(), speed = json::array(),
         rate = json::array(), au = json::array();
    // The arrays are filled together, so index i of each belongs to the same point, oldest first.
    for (const Point& p : g_points) {
        t.push_back(p.t);
        bars.push_back(p.bars);
        snr.push_back(p.snr);
        speed.push_back(p.speed);
        rate.push_back(p.bitrate);
        au.push_back(p.bitrate_auto);
    }
    out["t"] = t;
    out["bars"] = bars;
    out["snr"] = snr;
    out["link_speed"] = speed;
    out["bitrate"] = rate;
    out["bitrate_auto"] = au;
    return out.dump();
}

void history_clear() {
    g_points.clear();
}

std::string metrics_text(const std::string& status, const std::string& counters, const std::string&,
                         double status_age_s) {
    std::string out;
    const json s = json::parse(status, nullptr, false);
    if (s.is_object()) {
        const json m = s.value("module", json::object());
        const json b = num_or_null(m.value("bars", json()));
        // The bars line appears only when bars is a number or a numeric string. It is left out for
        // an unparsable status, just as uptime is left out when counters lack it.
        if (b.is_number())
            out += "txctrl_link_bars " + b.dump() + "\n";
    }
    const json c = json::parse(counters, nullptr, false);
    if (c.is_object() && c.contains("uptime_s"))
        out += "txctrl_uptime_seconds " + c["uptime_s"].dump() + "\n";
    char age[64];
    // The age line is always written, with three decimals: 1.5 gives "txctrl_status_age_seconds
    // 1.500".
    std::snprintf(age, sizeof age, "txctrl_status_age_seconds %.3f\n", status_age_s);
    return out + age;
}

std::string upload_file_name(const std::string& kind) {
    return "txweb-" + kind;
}

std::uint64_t upload_size(const std::string& dir, const std::string& kind) {
    struct stat st {};
    // Any stat failure, including a missing file, reads as size 0.
    if (::stat((dir + "/" + upload_file_name(kind)).c_str(), &st) != 0)
        return 0;
    return static_cast<std::uint64_t>(st.st_size);
}

UploadResult upload_append(const std::string& dir, const std::string& kind, std::uint64_t offset,
                           const unsigned char* data, std::size_t len) {
    UploadResult r;
    const std::uint64_t max = kind == "kernel" ? kKernelMax : kArchiveMax;
    const std::string path = dir + "/" + upload_file_name(kind);
    // Offset 0 skips the stat, so a new upload starts whatever is stored. Any other offset must
    // equal the stored size. Example: with 1000 bytes stored, offset 500 gets 409 and size 1000.
    const std::uint64_t have = offset == 0 ? 0 : upload_size(dir, kind);
    if (offset != have) {
        r.http = 409;
        r.code = "bad_offset";
        r.error = "the upload is at " + std::to_string(have) + " bytes";
        r.size = have;
        return r;
    }
    // The end of this chunk is compared with the kind's limit before anything is written.
    if (offset + len > max) {
        r.http = 413;
        r.code = "too_large";
        r.error = "the file is larger than the unit takes";
        return r;
    }
    const int fd =
        ::open(path.c_str(),
               O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (offset == 0 ? O_TRUNC : 0), 0600);
    if (fd < 0) {
        r.http = 500;
        r.code = "failed";
        r.error = "cannot store the upload";
        return r;
    }
    std::size_t done = 0;
    while (done < len) {
        // Writes at an explicit offset. The loop resumes after partial writes, retries on EINTR,
        // and stops on any other error or a zero result, which leaves done short.
        const ssize_t n = ::pwrite(fd, data + done, len - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (done != len) {
        r.http = 500;
        r.code = "failed";
        r.error = "cannot store the upload (no space?)";
        return r;
    }
    // The new total, which the next chunk must give as its offset.
    r.size = offset + len;
    return r;
}

} // namespace txweb::glue
