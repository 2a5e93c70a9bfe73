/*
 * Holds up to 16 browser sessions, each with a random 64-hex cookie token and CSRF token made from
 * libsodium random bytes. Tokens are compared with sodium_memcmp after a length check. find()
 * refreshes a session's last use, while valid() and active() only read.
 */
#include "session.h"

#include <cstring>
#include <sodium.h>

namespace txweb {
namespace {

bool expired(const Session& s, std::int64_t now_ms) {
    // A clock earlier than the session's creation also counts as expired.
    return now_ms - s.last_ms > kSessionIdleMs || now_ms - s.created_ms > kSessionMaxMs ||
           now_ms < s.created_ms;
}

bool same_token(const char* a, const std::string& b) {
    // The length check first keeps sodium_memcmp from reading past a shorter request string.
    if (b.size() != kSessionTokenHex)
        return false;
    return sodium_memcmp(a, b.data(), kSessionTokenHex) == 0;
}

} // namespace

void random_hex_token(char (&out)[kSessionTokenHex + 1]) {
    static const char kHex[] = "0123456789abcdef";
    unsigned char raw[kSessionTokenHex / 2];
    randombytes_buf(raw, sizeof raw);
    for (std::size_t i = 0; i < sizeof raw; ++i) {
        // Each byte becomes two digits, high nibble first: 0x3c gives "3c". The raw bytes are
        // wiped afterwards.
        out[2 * i] = kHex[raw[i] >> 4];
        out[2 * i + 1] = kHex[raw[i] & 15];
    }
    out[kSessionTokenHex] = '\0';
    sodium_memzero(raw, sizeof raw);
}

const Session& SessionTable::create(std::int64_t now_ms) {
    Session* slot = nullptr;
    for (Session& s : table_) {
        // The first unused or expired slot is taken; otherwise the session used least recently is
        // overwritten.
        if (!s.used || expired(s, now_ms)) {
            slot = &s;
            break;
        }
        if (slot == nullptr || s.last_ms < slot->last_ms)
            slot = &s;
    }
    *slot = Session{};
    slot->used = true;
    random_hex_token(slot->token);
    random_hex_token(slot->csrf);
    slot->created_ms = now_ms;
    slot->last_ms = now_ms;
    return *slot;
}

const Session* SessionTable::find(const std::string& token, std::int64_t now_ms) {
    for (Session& s : table_) {
        if (!s.used || !same_token(s.token, token))
            continue;
        if (expired(s, now_ms)) {
            // A matching but expired session is cleared right away.
            s = Session{};
            return nullptr;
        }
        s.last_ms = now_ms;
        return &s;
    }
    return nullptr;
}

bool SessionTable::valid(const std::string& token, std::int64_t now_ms) const {
    for (const Session& s : table_) {
        if (s.used && same_token(s.token, token))
            return !expired(s, now_ms);
    }
    return false;
}

void SessionTable::end(const std::string& token) {
    for (Session& s : table_) {
        if (s.used && same_token(s.token, token))
            s = Session{};
    }
}

void SessionTable::end_all_but(const Session* keep) {
    for (Session& s : table_) {
        // With keep nullptr no slot address matches, so every session ends.
        if (&s != keep)
            s = Session{};
    }
}

std::size_t SessionTable::active(std::int64_t now_ms) const {
    std::size_t n = 0;
    for (const Session& s : table_)
        n += s.used && !expired(s, now_ms) ? 1 : 0;
    return n;
}

bool SessionTable::csrf_ok(const Session& s, const std::string& header) {
    // A cleared session matches no header.
    return s.used && same_token(s.csrf, header);
}

} // namespace txweb
