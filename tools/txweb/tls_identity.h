// The unit's HTTPS identity: an EC P-256 key and a self-signed certificate
// (10 years), made at the first start and kept in the state directory as
// web-key.pem and web-cert.pem; a file that cannot be used is made again.
#pragma once

#include <string>

typedef struct ssl_ctx_st SSL_CTX;

namespace txweb {

constexpr const char* kKeyFile = "web-key.pem";
constexpr const char* kCertFile = "web-cert.pem";

// Loads or makes the pair in state_dir. *note tells what was done when
// something was made ("made", "replaced: why"); false with *err when nothing
// usable could be had.
bool ensure_identity(const std::string& state_dir, const std::string& common_name,
                     std::string* note, std::string* err);

// A server context (TLS 1.2 and later) with the pair of state_dir; nullptr with
// *err on failure.
SSL_CTX* make_tls_context(const std::string& state_dir, std::string* err);

} // namespace txweb
