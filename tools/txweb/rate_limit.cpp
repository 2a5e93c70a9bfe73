/*
 * Tracks failed logins per client address in a fixed table of 64 entries, keyed by the address
 * clipped to 47 characters. failure() finds or claims an entry, counts the failure and sets
 * until_ms to now plus delay_ms(); wait_ms() reports what is left of that wait, and success()
 * clears the entry.
 */
#include "rate_limit.h"

#include <cstring>

namespace txweb {
namespace {

std::string clip(const std::string& addr) {
    return addr.substr(0, kRateAddrMax);
}

} // namespace

std::int64_t RateLimiter::delay_ms(int failures) {
    if (failures <= 0)
        return 0;
    if (failures > 9)
        return kRateMaxDelayMs;
    // The wait doubles from one second: 3 failures give 1000 << 2 = 4000 ms. From 10 failures on,
    // the shift would pass the 300 s cap, so the cap is returned before shifting.
    const std::int64_t d = 1000LL << (failures - 1);
    return d < kRateMaxDelayMs ? d : kRateMaxDelayMs;
}

const RateLimiter::Entry* RateLimiter::lookup(const std::string& addr) const {
    const std::string a = clip(addr);
    for (const Entry& e : table_) {
        if (e.used && a == e.addr)
            return &e;
    }
    return nullptr;
}

std::int64_t RateLimiter::wait_ms(const std::string& addr, std::int64_t now_ms) const {
    const Entry* e = lookup(addr);
    if (e == nullptr || now_ms >= e->until_ms)
        return 0;
    return e->until_ms - now_ms;
}

void RateLimiter::failure(const std::string& addr, std::int64_t now_ms) {
    Entry* e = const_cast<Entry*>(lookup(addr));
    // More than an hour since the last failure resets the count, so the next wait is one second
    // again.
    if (e != nullptr && now_ms - e->last_ms > kRateForgetMs)
        e->failures = 0;
    if (e == nullptr) {
        // The first unused entry is taken; when every entry is used, the one whose last failure is
        // oldest is overwritten.
        for (Entry& c : table_) {
            if (!c.used) {
                e = &c;
                break;
            }
            if (e == nullptr || c.last_ms < e->last_ms)
                e = &c;
        }
        *e = Entry{};
        e->used = true;
        const std::string a = clip(addr);
        std::memcpy(e->addr, a.c_str(), a.size() + 1);
    }
    if (e->failures < 1000)
        ++e->failures;
    e->last_ms = now_ms;
    e->until_ms = now_ms + delay_ms(e->failures);
}

void RateLimiter::success(const std::string& addr) {
    Entry* e = const_cast<Entry*>(lookup(addr));
    if (e != nullptr)
        *e = Entry{};
}

} // namespace txweb
