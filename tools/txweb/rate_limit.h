// Login attempts per client address: after each failure the address waits
// longer before its next attempt (1, 2, 4 ... 300 s). A bounded table; when
// it is full the entry unused longest makes room.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace txweb {

constexpr std::size_t kRateEntries = 64;
constexpr std::size_t kRateAddrMax = 47; // an IPv6 text, 46 characters
constexpr std::int64_t kRateMaxDelayMs = 300 * 1000;
// A quiet hour forgets an address's failures.
constexpr std::int64_t kRateForgetMs = 3600 * 1000;

class RateLimiter {
public:
    // Milliseconds the address must still wait (0: it may try now).
    std::int64_t wait_ms(const std::string& addr, std::int64_t now_ms) const;
    // A failed attempt: the next one waits twice as long as the last wait.
    void failure(const std::string& addr, std::int64_t now_ms);
    // A successful attempt forgets the address.
    void success(const std::string& addr);
    // The delay after n failures in a row.
    static std::int64_t delay_ms(int failures);

private:
    struct Entry {
        bool used = false;
        char addr[kRateAddrMax + 1] = {};
        int failures = 0;
        std::int64_t last_ms = 0;
        std::int64_t until_ms = 0;
    };
    const Entry* lookup(const std::string& addr) const;
    std::array<Entry, kRateEntries> table_{};
};

} // namespace txweb
