// Logged-in browsers: a fixed table of sessions, each a random cookie token
// and a CSRF token, ended after 30 minutes unused or 12 hours after login.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace txweb {

constexpr std::size_t kSessions = 16;
constexpr std::size_t kSessionTokenHex = 64; // 32 random bytes
constexpr std::int64_t kSessionIdleMs = 30LL * 60 * 1000;
constexpr std::int64_t kSessionMaxMs = 12LL * 3600 * 1000;

struct Session {
    bool used = false;
    char token[kSessionTokenHex + 1] = {};
    char csrf[kSessionTokenHex + 1] = {};
    std::int64_t created_ms = 0;
    std::int64_t last_ms = 0;
};

class SessionTable {
public:
    // A new session; when the table is full the least recently used one
    // makes room.
    const Session& create(std::int64_t now_ms);
    // The session of a cookie token, its last use set to now; nullptr when
    // unknown or expired (an expired one is ended).
    const Session* find(const std::string& token, std::int64_t now_ms);
    // Whether the token's session is still valid, without counting a use.
    bool valid(const std::string& token, std::int64_t now_ms) const;
    void end(const std::string& token);
    // Every session but keep (nullptr: all), e.g. after a password change.
    void end_all_but(const Session* keep);
    std::size_t active(std::int64_t now_ms) const;

    // Constant-time comparison of a request's CSRF header with the session's.
    static bool csrf_ok(const Session& s, const std::string& header);

private:
    std::array<Session, kSessions> table_{};
};

// 32 random bytes as 64 hex digits.
void random_hex_token(char (&out)[kSessionTokenHex + 1]);

} // namespace txweb
