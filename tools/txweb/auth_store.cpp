/*
 * Keeps the web console's credentials in memory and mirrors them to a small text file. parse and
 * serialize convert between that text and the argon2id password hash, the list of token hashes and
 * the metrics_open flag. refresh rereads the file only when its device, inode, size or nanosecond
 * mtime changed. Each setter changes memory, writes the whole file through save, and puts the old
 * value back if the write fails. Tokens are random bytes handed out as hex, and only their
 * libsodium generichash is stored.
 */
#include "auth_store.h"

#include "state_file.h"

#include <cerrno>
#include <cstring>
#include <sodium.h>
#include <sys/stat.h>

namespace txweb {
namespace {

// Lowercase, two digits per byte: {0x0f, 0xa0} becomes "0fa0".
std::string to_hex(const std::uint8_t* p, std::size_t n) {
    static const char kHex[] = "0123456789abcdef";
    std::string s;
    s.reserve(n * 2);
    for (std::size_t i = 0; i < n; ++i) {
        s += kHex[p[i] >> 4];
        s += kHex[p[i] & 15];
    }
    return s;
}

// Only lowercase digits are accepted, matching what to_hex writes, so "0FA0" is rejected.
int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// The text must be exactly twice the hash size, 64 digits for the 32-byte TokenHash; any other
// length or any non-hex character makes the line invalid.
bool from_hex(const std::string& s, TokenHash* out) {
    if (s.size() != out->size() * 2)
        return false;
    for (std::size_t i = 0; i < out->size(); ++i) {
        const int hi = hex_digit(s[2 * i]);
        const int lo = hex_digit(s[2 * i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        (*out)[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    return true;
}

// sodium_init runs once, through the function-local static; later calls only return the cached
// result.
bool sodium_ready() {
    static const bool ok = sodium_init() >= 0;
    return ok;
}

} // namespace

TokenHash hash_token(const std::string& token) {
    TokenHash h{};
    (void)sodium_ready();
    // Unkeyed generichash with a 32-byte output, the size of TokenHash.
    crypto_generichash(h.data(), h.size(), reinterpret_cast<const unsigned char*>(token.data()),
                       token.size(), nullptr, 0);
    return h;
}

// All three fields are cleared first, so anything absent from text ends up empty or false. Bad
// lines set clean to false but parsing continues, and CRLF line endings are accepted.
bool AuthStore::parse(const std::string& text) {
    password_hash_.clear();
    tokens_.clear();
    metrics_open_ = false;
    bool clean = true;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        if (nl == std::string::npos)
            nl = text.size();
        std::string line = text.substr(pos, nl - pos);
        pos = nl + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line[0] == '#')
            continue;
        const std::size_t sp = line.find(' ');
        const std::string key = line.substr(0, sp);
        const std::string value = sp == std::string::npos ? "" : line.substr(sp + 1);
        // A password line is kept only if it starts with the argon2id prefix, fits in
        // crypto_pwhash_STRBYTES together with its NUL, and contains no space; otherwise it counts
        // as not understood.
        if (key == "password" && value.compare(0, 10, "$argon2id$") == 0 &&
            value.size() < crypto_pwhash_STRBYTES && value.find(' ') == std::string::npos) {
            password_hash_ = value;
        } else if (key == "token") {
            TokenHash h{};
            // Tokens beyond kMaxTokens are dropped, and the text is reported as not clean.
            if (from_hex(value, &h) && tokens_.size() < kMaxTokens)
                tokens_.push_back(h);
            else
                clean = false;
        } else if (key == "metrics_open" && (value == "0" || value == "1")) {
            metrics_open_ = value == "1";
        } else {
            clean = false;
        }
    }
    return clean;
}

std::string AuthStore::serialize() const {
    std::string s;
    if (!password_hash_.empty())
        s += "password " + password_hash_ + "\n";
    for (const TokenHash& h : tokens_)
        s += "token " + to_hex(h.data(), h.size()) + "\n";
    // metrics_open is written even when it is 0.
    s += std::string("metrics_open ") + (metrics_open_ ? "1" : "0") + "\n";
    return s;
}

bool AuthStore::refresh(std::string* err) {
    struct stat st {};
    // A stat failure empties the store. ENOENT is the normal no-file case and returns true; other
    // errors, such as EACCES, return false with the reason.
    if (::stat(path_.c_str(), &st) != 0) {
        password_hash_.clear();
        tokens_.clear();
        metrics_open_ = false;
        read_once_ = true;
        ino_ = 0;
        if (errno == ENOENT)
            return true;
        *err = path_ + ": " + std::strerror(errno);
        return false;
    }
    const long long mtime_ns =
        static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    // An unchanged signature since the last read means the file is not read or parsed again.
    if (read_once_ && st.st_dev == dev_ && st.st_ino == ino_ && st.st_size == size_ &&
        mtime_ns == mtime_ns_)
        return true;
    std::string text;
    const bool ok = read_state_file(path_, &text, kAuthFileMax);
    // The signature is recorded even when the read or the parse fails. The next refresh of the
    // same unchanged file therefore returns true and keeps the store as it was left: empty after a
    // failed read, or the understood lines after a partial parse.
    read_once_ = true;
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    size_ = st.st_size;
    mtime_ns_ = mtime_ns;
    if (!ok) {
        parse("");
        *err = path_ + ": cannot be read or too large";
        return false;
    }
    if (!parse(text)) {
        *err = path_ + ": lines not understood were skipped";
        return false;
    }
    return true;
}

// After writing, save records the new file's signature so that its own write does not trigger a
// reread; if that stat fails, the next refresh rereads the file.
bool AuthStore::save(std::string* err) {
    if (!write_state_file(path_, serialize(), err))
        return false;
    struct stat st {};
    if (::stat(path_.c_str(), &st) == 0) {
        dev_ = st.st_dev;
        ino_ = st.st_ino;
        size_ = st.st_size;
        mtime_ns_ = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
        read_once_ = true;
    }
    return true;
}

bool AuthStore::check_password(const std::string& password) const {
    // The length cap and the empty-hash check come before the costly argon2id verification.
    if (password_hash_.empty() || password.size() > kPasswordMax || !sodium_ready())
        return false;
    return crypto_pwhash_str_verify(password_hash_.c_str(), password.data(), password.size()) == 0;
}

bool AuthStore::set_password(const std::string& password, std::string* err) {
    if (password.size() < kPasswordMin || password.size() > kPasswordMax) {
        *err = "the password takes 8 to 64 characters";
        return false;
    }
    if (!sodium_ready()) {
        *err = "no crypto library";
        return false;
    }
    char hash[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str_alg(hash, password.data(), password.size(), kPwhashOps, kPwhashMem,
                              crypto_pwhash_ALG_ARGON2ID13) != 0) {
        *err = "out of memory for the password hash";
        return false;
    }
    // The old hash is restored in memory if writing fails, so memory and file still agree.
    const std::string old = password_hash_;
    password_hash_ = hash;
    if (!save(err)) {
        password_hash_ = old;
        return false;
    }
    return true;
}

bool AuthStore::add_token(std::string* token, std::string* err) {
    if (!sodium_ready()) {
        *err = "no crypto library";
        return false;
    }
    std::uint8_t raw[kTokenBytes];
    // 32 random bytes become 64 hex characters; the raw bytes are wiped once the hex text exists.
    randombytes_buf(raw, sizeof raw);
    const std::string t = to_hex(raw, sizeof raw);
    sodium_memzero(raw, sizeof raw);
    const std::vector<TokenHash> old = tokens_;
    // Tokens are appended in order, so at 16 the front one, the oldest, is removed to make room.
    if (tokens_.size() >= kMaxTokens)
        tokens_.erase(tokens_.begin());
    tokens_.push_back(hash_token(t));
    if (!save(err)) {
        tokens_ = old;
        return false;
    }
    *token = t;
    return true;
}

bool AuthStore::check_token(const std::string& token) const {
    if (token.empty() || token.size() > 256)
        return false;
    const TokenHash h = hash_token(token);
    bool found = false;
    // Each stored hash is compared with sodium_memcmp, and the loop does not stop at a match.
    for (const TokenHash& t : tokens_)
        found = (sodium_memcmp(t.data(), h.data(), h.size()) == 0) || found;
    return found;
}

bool AuthStore::set_metrics_open(bool open, std::string* err) {
    const bool old = metrics_open_;
    metrics_open_ = open;
    // On a failed write the old flag is restored.
    if (!save(err)) {
        metrics_open_ = old;
        return false;
    }
    return true;
}

} // namespace txweb
