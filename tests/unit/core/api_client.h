#pragma once
// A control-API client for tests that play the supervision loop themselves:
// while waiting for an answer the test thread serves the request queue.
#include <chrono>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <vector>

#include "core/api_server.h"

namespace txtest {

// One line from fd within ms, serving the request queue meanwhile as the
// supervision loop would; "" on a timeout, "EOF" when the server closed.
inline std::string api_read_line(int fd, int ms = 3000) {
    std::string line;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        vApiServePending();
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10) <= 0)
            continue;
        char c = 0;
        const ssize_t n = ::recv(fd, &c, 1, 0);
        if (n <= 0)
            return line.empty() ? "EOF" : line;
        if (c == '\n')
            return line;
        line += c;
    }
    return line;
}

// One answer line to request on fd, serving the queue meanwhile.
inline std::string api_ask(int fd, const std::string& request, int ms = 3000) {
    const std::string line = request + "\n";
    if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size()))
        return "send failed";
    return api_read_line(fd, ms);
}

// {"v":1,"req":verb,"args":[...]} (the arguments as they are: no escaping).
inline std::string api_req(const std::string& verb, const std::vector<std::string>& args = {}) {
    std::string s = R"({"v":1,"req":")" + verb + "\"";
    if (!args.empty()) {
        s += ",\"args\":[";
        for (std::size_t i = 0; i < args.size(); ++i)
            s += (i ? ",\"" : "\"") + args[i] + "\"";
        s += "]";
    }
    return s + "}";
}

inline bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

} // namespace txtest
