// What the web console's server parses itself beside the form parsers
// (txweb_forms_fuzz), from any bytes: the first byte picks the parser (bearer
// header, Accept-Encoding, asset path, JSON body fields as the handlers take
// them, the web-auth file), the rest is its input.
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
    const int which = data[0] % 5;
    // Header values and paths reach us as C strings (libevent stops at NUL).
    const std::string in(reinterpret_cast<const char*>(data + 1), size - 1);
    const char* text = in.c_str();
    switch (which) {
    case 0: {
        const std::string t = txweb::bearer_token(text);
        check(t.size() <= 256);
        check(t.empty() || (t.front() != ' ' && t.back() != ' '));
        break;
    }
    case 1:
        (void)txweb::accepts_gzip(text);
        break;
    case 2: {
        std::string name;
        if (txweb::asset_name(text, &name)) {
            check(!name.empty() && name[0] != '/' && name[0] != '.');
            check(name.find("/.") == std::string::npos && name.find("//") == std::string::npos);
        }
        break;
    }
    case 3: {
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
