// What the web console parses itself, from any bytes: the first byte picks
// the parser (cookie header, bearer header, query string, Accept-Encoding,
// asset path, JSON body fields, the web-auth file), the rest is its input.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "txweb/auth_store.h"
#include "txweb/request_parse.h"

namespace {

void check(bool ok) {
    if (!ok)
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0 || size > 16384)
        return 0;
    const int which = data[0] % 7;
    // Header values and paths reach us as C strings (libevent stops at NUL).
    const std::string in(reinterpret_cast<const char*>(data + 1), size - 1);
    const char* text = in.c_str();
    switch (which) {
    case 0: {
        const std::string v = txweb::cookie_value(text, "txweb_session");
        check(v.size() <= in.size());
        check(v.find(';') == std::string::npos);
        break;
    }
    case 1: {
        const std::string t = txweb::bearer_token(text);
        check(t.size() <= 256);
        check(t.empty() || (t.front() != ' ' && t.back() != ' '));
        break;
    }
    case 2: {
        std::uint64_t v = 0;
        bool bad = false;
        const bool found = txweb::query_number(text, "offset", 1ull << 40, &v, &bad);
        check(!bad || found);
        check(!found || bad || v <= (1ull << 40));
        break;
    }
    case 3:
        (void)txweb::accepts_gzip(text);
        break;
    case 4: {
        std::string name;
        if (txweb::asset_name(text, &name)) {
            check(!name.empty() && name[0] != '/' && name[0] != '.');
            check(name.find("/.") == std::string::npos && name.find("//") == std::string::npos);
        }
        break;
    }
    case 5: {
        txweb::JsonBody b;
        if (b.parse(in.data(), in.size(), 4096)) {
            std::string s;
            bool on = false;
            std::int64_t n = 0;
            if (b.string("password", 64, &s))
                check(s.size() <= 64);
            (void)b.boolean("metrics_open", &on);
            if (b.integer("hold_ms", 1, 10000, &n))
                check(n >= 1 && n <= 10000);
        }
        break;
    }
    default: {
        // The web-auth file: what is taken is written back the same.
        txweb::AuthStore a("unused");
        (void)a.parse(in);
        const std::string once = a.serialize();
        txweb::AuthStore b("unused");
        check(b.parse(once));
        check(b.serialize() == once);
        check(!a.check_token(""));
        break;
    }
    }
    return 0;
}
