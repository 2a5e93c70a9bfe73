/*
 * Builds the client side of the control API's wire format: the socket path under a virtual unit's
 * directory, JSON quoting of one string, and the one-line request object that uses that quoting
 * for its verb and each argument.
 */
#include "control_line.h"

#include <cstdio>

namespace txapi {

std::string socket_for_dir(const std::string& dir) {
    return dir + kUnitSocket;
}

std::string quote(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string request_line(const std::string& verb, const std::vector<std::string>& args) {
    std::string s = "{\"v\":1,\"req\":" + quote(verb);
    // With no arguments the "args" key is left out entirely.
    if (!args.empty()) {
        s += ",\"args\":[";
        for (std::size_t i = 0; i < args.size(); ++i)
            s += (i ? "," : "") + quote(args[i]);
        s += "]";
    }
    return s + "}";
}

} // namespace txapi
