#pragma once
// A client of one of the unit's control sockets (one request line, one JSON
// answer line). It keeps its connection between requests, connects again
// after a failure (not before a short pause), and never waits long.
#include <cstdint>
#include <string>

#include "emu_clock.h"
#include "platform/fd.h"

namespace txpanel {

class SockClient {
public:
    SockClient() = default;
    explicit SockClient(std::string path) : path_(std::move(path)) {}

    // Sends line and reads the answer line (without its line end), waiting at
    // most timeout_ms in all. false when there is no answer; then the
    // connection is dropped and not tried again for retry_ms.
    bool request(const std::string& line, std::string& answer, int timeout_ms = 300);

    // The socket file exists (a part that is not running has none, or one
    // nobody listens on).
    bool present() const;
    // The last request had an answer.
    bool answering() const { return answering_; }
    const std::string& path() const { return path_; }
    void drop() { fd_.reset(); }

private:
    bool connect_now();

    static constexpr int kRetryMs = 500;
    std::string path_;
    platform::Fd fd_;
    std::string pending_; // bytes read past an answer's line end
    bool answering_ = false;
    std::uint64_t retry_at_ms_ = 0;
};

using simemu::now_ms;

} // namespace txpanel
