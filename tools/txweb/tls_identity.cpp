/*
 * Keeps the HTTPS key and certificate in the state directory. ensure_identity loads and
 * cross-checks the pair; when that fails it makes a fresh P-256 key and self-signed certificate,
 * then reads the new pair back to prove it usable. make_tls_context loads the same two files into
 * a server context, so it belongs after a successful ensure_identity. OpenSSL objects are held in
 * unique_ptrs with the Del deleter. Failure paths clear or consume the OpenSSL error queue, so a
 * later ssl_error reports its own failure.
 */
#include "tls_identity.h"

#include "state_file.h"

#include <memory>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace txweb {
namespace {

constexpr long kValidDays = 3650;
constexpr std::size_t kPemMax = 16384;

// One deleter type for every OpenSSL object held here; overload resolution picks the matching free
// function.
struct Del {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(BIO* p) const { BIO_free(p); }
    void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Del>;
using Cert = std::unique_ptr<X509, Del>;
using Bio = std::unique_ptr<BIO, Del>;

// ERR_get_error takes the oldest queued error; the rest are cleared so they do not leak into the
// next message.
std::string ssl_error() {
    const unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e == 0)
        return "unknown error";
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return buf;
}

Bio mem_bio(const std::string& text) {
    // The memory BIO reads the string's bytes in place, so text must outlive it.
    return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

std::string bio_text(BIO* b) {
    char* p = nullptr;
    const long n = BIO_get_mem_data(b, &p);
    return n > 0 ? std::string(p, static_cast<std::size_t>(n)) : std::string();
}

// The pair in the files, when both read and belong together; else why not.
bool load_pair(const std::string& dir, std::string* why) {
    std::string key_pem, cert_pem;
    if (!read_state_file(dir + "/" + kKeyFile, &key_pem, kPemMax)) {
        *why = "no key file";
        return false;
    }
    if (!read_state_file(dir + "/" + kCertFile, &cert_pem, kPemMax)) {
        *why = "no certificate file";
        return false;
    }
    Bio kb = mem_bio(key_pem);
    Key key(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr));
    Bio cb = mem_bio(cert_pem);
    Cert cert(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr));
    if (!key || !cert) {
        // Parsing failures leave errors queued; they are cleared because the reason goes into *why
        // instead.
        ERR_clear_error();
        *why = !key ? "key file corrupt" : "certificate file corrupt";
        return false;
    }
    // Catches a key and certificate from different generations, e.g. a new key written while the
    // old certificate stayed.
    if (X509_check_private_key(cert.get(), key.get()) != 1) {
        ERR_clear_error();
        *why = "key and certificate do not match";
        return false;
    }
    return true;
}

bool add_ext(X509* cert, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // Issuer and subject are both the certificate itself, as it is self-signed.
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    std::unique_ptr<X509_EXTENSION, Del> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

bool make_pair(const std::string& dir, const std::string& cn, std::string* err) {
    Key key(EVP_EC_gen("P-256"));
    Cert cert(X509_new());
    if (!key || !cert) {
        *err = "cannot make a key: " + ssl_error();
        return false;
    }
    unsigned char serial[16];
    if (RAND_bytes(serial, sizeof serial) != 1) {
        *err = "no random numbers: " + ssl_error();
        return false;
    }
    // Clearing the top bit keeps the DER integer positive while keeping 127 random bits.
    serial[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    // Each step runs only when all before it succeeded. Version value 2 means X.509 v3. notBefore
    // lies an hour back, so a peer whose clock is slightly behind still accepts the certificate.
    const bool ok =
        bn != nullptr && X509_set_version(cert.get(), 2) == 1 &&
        BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) != nullptr &&
        X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr &&
        X509_time_adj_ex(X509_getm_notAfter(cert.get()), kValidDays, 0, nullptr) != nullptr &&
        X509_set_pubkey(cert.get(), key.get()) == 1 &&
        X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                                   0) == 1 &&
        X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get())) == 1 &&
        add_ext(cert.get(), NID_basic_constraints, "critical,CA:FALSE") &&
        add_ext(cert.get(), NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1") &&
        X509_sign(cert.get(), key.get(), EVP_sha256()) > 0;
    // Freed whatever happened above; the serial was already copied into the certificate's own ASN1
    // integer.
    BN_free(bn);
    if (!ok) {
        *err = "cannot make the certificate: " + ssl_error();
        return false;
    }
    Bio kb(BIO_new(BIO_s_mem()));
    Bio cb(BIO_new(BIO_s_mem()));
    // The private key is written as unencrypted PEM (no cipher, no passphrase).
    if (!kb || !cb ||
        PEM_write_bio_PrivateKey(kb.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
        PEM_write_bio_X509(cb.get(), cert.get()) != 1) {
        *err = "cannot write PEM: " + ssl_error();
        return false;
    }
    // The key first: a certificate without its key is made again next time.
    return write_state_file(dir + "/" + kKeyFile, bio_text(kb.get()), err) &&
           write_state_file(dir + "/" + kCertFile, bio_text(cb.get()), err);
}

} // namespace

bool ensure_identity(const std::string& state_dir, const std::string& common_name,
                     std::string* note, std::string* err) {
    std::string why;
    note->clear();
    // True with an empty note means the stored pair was used as is.
    if (load_pair(state_dir, &why))
        return true;
    // A failure here leaves *note empty. On success the note carries the load's reason unless the
    // key was simply absent, e.g. "made a new key and certificate (key and certificate do not
    // match)".
    if (!make_pair(state_dir, common_name, err))
        return false;
    *note = why == "no key file" ? "made a new key and certificate"
                                 : "made a new key and certificate (" + why + ")";
    std::string again;
    // Reading back proves the written files parse and match before the server relies on them.
    if (!load_pair(state_dir, &again)) {
        *err = "the new key and certificate cannot be read back: " + again;
        return false;
    }
    return true;
}

// Reads the pair from disk itself, so ensure_identity must have succeeded first. The caller owns
// the returned context and frees it with SSL_CTX_free.
SSL_CTX* make_tls_context(const std::string& state_dir, std::string* err) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr) {
        *err = ssl_error();
        return nullptr;
    }
    (void)SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // Renegotiation and TLS-level compression are turned off, and the server's cipher order wins
    // over the client's.
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE |
                                 SSL_OP_NO_COMPRESSION);
    const std::string cert = state_dir + "/" + kCertFile;
    const std::string key = state_dir + "/" + kKeyFile;
    if (SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(ctx) != 1) {
        *err = ssl_error();
        SSL_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

} // namespace txweb
