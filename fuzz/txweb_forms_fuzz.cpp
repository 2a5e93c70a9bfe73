// What txweb parses itself from a browser and from the unit's answers: the
// first byte picks the parser, the rest is its input. Cookie header, query
// string (text and number), JSON body and its fields, the metrics text from
// any three answers, the history from any status, /proc/mtd's text. Every
// result must keep its bounds; the metrics text stays line-wise well formed.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "form.h"
#include "history.h"
#include "metrics.h"
#include "upload.h"

namespace {

void check(bool ok) {
    if (!ok)
        __builtin_trap();
}

bool cookie_octet(unsigned char c) {
    return c == 0x21 || (c >= 0x23 && c <= 0x2B) || (c >= 0x2D && c <= 0x3A) ||
           (c >= 0x3C && c <= 0x5B) || (c >= 0x5D && c <= 0x7E);
}

// Each line a comment of a txctrl_ family or a sample "txctrl_...{...} value"
// whose label values hold no raw newline and end their quotes.
void check_exposition(const std::string& text) {
    check(text.empty() || text.back() == '\n');
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        const std::string_view line(text.data() + start, end - start);
        start = end + 1;
        if (line.rfind("# HELP txctrl_", 0) == 0 || line.rfind("# TYPE txctrl_", 0) == 0)
            continue;
        check(line.rfind("txctrl_", 0) == 0);
        std::size_t i = 0;
        while (i < line.size() &&
               (std::isalnum(static_cast<unsigned char>(line[i])) || line[i] == '_'))
            ++i;
        if (i < line.size() && line[i] == '{') {
            ++i;
            while (i < line.size() && line[i] != '}') {
                while (i < line.size() && line[i] != '=')
                    ++i;
                check(i + 1 < line.size() && line[i + 1] == '"');
                i += 2;
                for (; i < line.size() && line[i] != '"'; ++i)
                    if (line[i] == '\\') {
                        check(i + 1 < line.size() && std::strchr("\\\"n", line[i + 1]) != nullptr);
                        ++i;
                    }
                check(i < line.size());
                ++i;
                if (i < line.size() && line[i] == ',')
                    ++i;
            }
            check(i < line.size());
            ++i;
        }
        check(i < line.size() && line[i] == ' ');
        const std::string_view value = line.substr(i + 1);
        check(!value.empty() && value.find(' ') == std::string_view::npos);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 7) {
    case 0: {
        std::string v;
        if (txweb::cookie_value(in, "txweb_session", 64, &v) == txweb::FormError::Ok) {
            check(v.size() <= 64);
            for (char c : v)
                check(cookie_octet(static_cast<unsigned char>(c)));
        }
        break;
    }
    case 1: {
        std::string v;
        if (txweb::query_value(in, "since", 32, &v) == txweb::FormError::Ok)
            check(v.size() <= 32 && v.find('\0') == std::string::npos);
        std::uint64_t n = 0;
        if (txweb::query_u64(in, "offset", 1000000, &n) == txweb::FormError::Ok)
            check(n <= 1000000);
        break;
    }
    case 2: {
        nlohmann::json j;
        if (txweb::json_body(in, 4096, &j) != txweb::FormError::Ok)
            break;
        check(j.is_object());
        std::string s;
        if (txweb::json_string(j, "password", true, 8, 64, &s) == txweb::FormError::Ok)
            check(s.size() >= 8 && s.size() <= 64 * 4);
        std::int64_t n = 0;
        if (txweb::json_int(j, "hold_ms", false, 1, 10000, &n) == txweb::FormError::Ok)
            check(n >= 0 && n <= 10000);
        bool b = false;
        (void)txweb::json_bool(j, "kernel", false, &b);
        std::string bad;
        (void)txweb::json_only_fields(j, {"password", "hold_ms", "kernel"}, &bad);
        check(bad.size() <= 64);
        break;
    }
    case 3:
    case 4: {
        // Three answers split at the first two newlines.
        std::string_view parts[3];
        std::string_view rest = in;
        for (int i = 0; i < 2; ++i) {
            const std::size_t nl = rest.find('\n');
            parts[i] = rest.substr(0, nl);
            rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        }
        parts[2] = rest;
        const std::string text = txweb::metrics_render({parts[0], parts[1], parts[2], 1.5});
        check_exposition(text);
        break;
    }
    case 5: {
        // Status lines, one a line, each a second or none after the one before
        // (the byte before its line says), sometimes a step back.
        static txweb::History history;
        history.clear();
        std::int64_t t = 1800000000;
        std::string_view rest = in;
        for (int lines = 0; !rest.empty() && lines < 64; ++lines) {
            const std::size_t nl = rest.find('\n');
            const std::string_view line = rest.substr(0, nl);
            rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
            t += line.empty() ? 7 : static_cast<std::int64_t>(line[0] % 4) - 1;
            history.add_status(t, line);
        }
        check(history.size() <= 64);
        const nlohmann::json j = nlohmann::json::parse(history.render(t), nullptr, false);
        check(j.is_object() && j["t"].size() == j["bars"].size() &&
              j["t"].size() == j["bitrate_auto"].size());
        break;
    }
    default:
        (void)txweb::upload_mtd_size(in, "mtd4");
        break;
    }
    return 0;
}
