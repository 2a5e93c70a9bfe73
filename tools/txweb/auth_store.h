// The web console's credentials, the file `web-auth` in the state directory:
//   password <crypto_pwhash_str>      the owner's password (argon2id)
//   token <hex>                       a metrics bearer token's BLAKE2b hash (any number)
//   metrics_open 0|1                  /metrics and /api/v1/status without login
// Kept by txweb and by `txctl metrics-token`; each reads it again when it
// changed on disk, and writes it whole (state_file).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace txweb {

// Argon2id cost of the password hash. The board is a small ARM CPU with
// little RAM and other work to do: 16 MiB and 3 passes take well under a
// second there and keep a stolen file expensive to guess (each guess needs the
// 16 MiB). One check runs at a time (txweb has one thread) and logins are
// rate-limited, so the memory is never needed twice at once.
constexpr unsigned long long kPwhashOps = 3;
constexpr std::size_t kPwhashMem = 16u << 20;

constexpr std::size_t kPasswordMin = 8;
constexpr std::size_t kPasswordMax = 64;
constexpr std::size_t kMaxTokens = 16;  // the oldest goes when a 17th is made
constexpr std::size_t kTokenBytes = 32; // 64 hex digits given out
constexpr std::size_t kAuthFileMax = 8192;

using TokenHash = std::array<std::uint8_t, 32>;

class AuthStore {
public:
    explicit AuthStore(std::string path) : path_(std::move(path)) {}

    // Reads the file again when it changed (or was never read); a missing file
    // is an empty store. false when it could not be read (err says why; the
    // store then is empty: no password, no tokens, closed).
    bool refresh(std::string* err);

    bool has_password() const { return !password_hash_.empty(); }
    bool check_password(const std::string& password) const;
    // Password of kPasswordMin..kPasswordMax bytes; hashed and written.
    bool set_password(const std::string& password, std::string* err);

    // A new token (hex) in *token; only its hash is written.
    bool add_token(std::string* token, std::string* err);
    bool check_token(const std::string& token) const;
    std::size_t token_count() const { return tokens_.size(); }

    bool metrics_open() const { return metrics_open_; }
    bool set_metrics_open(bool open, std::string* err);

    const std::string& path() const { return path_; }

    // The file's text for the current contents (exposed for tests).
    std::string serialize() const;
    // Parses text into the store; false on a line it does not understand (the
    // lines it understood are kept).
    bool parse(const std::string& text);

private:
    bool save(std::string* err);

    std::string path_;
    std::string password_hash_;
    std::vector<TokenHash> tokens_;
    bool metrics_open_ = false;
    bool read_once_ = false;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    off_t size_ = 0;
    long long mtime_ns_ = 0;
};

// BLAKE2b-256 of a token's text.
TokenHash hash_token(const std::string& token);

} // namespace txweb
