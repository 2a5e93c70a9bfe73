// Link check of the web console's libraries on the board's CPU: libevent's
// HTTP server with its OpenSSL layer, OpenSSL and libsodium, linked statically.
// Each is started once; prints their versions, exit status 0 when all work.
#include <cstdio>
#include <event2/bufferevent_ssl.h>
#include <event2/event.h>
#include <event2/http.h>
#include <openssl/ssl.h>
#include <sodium.h>

int main() {
    if (sodium_init() < 0)
        return 1;
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    event_base* base = event_base_new();
    evhttp* http = base != nullptr ? evhttp_new(base) : nullptr;
    SSL* ssl = ctx != nullptr ? SSL_new(ctx) : nullptr;
    bufferevent* bev = base != nullptr && ssl != nullptr
                           ? bufferevent_openssl_socket_new(
                                 base, -1, ssl, BUFFEREVENT_SSL_ACCEPTING, BEV_OPT_CLOSE_ON_FREE)
                           : nullptr;
    unsigned char hash[crypto_generichash_BYTES];
    const unsigned char text[] = "txweb";
    const bool ok = http != nullptr && bev != nullptr &&
                    crypto_generichash(hash, sizeof hash, text, sizeof text - 1, nullptr, 0) == 0;
    if (bev != nullptr)
        bufferevent_free(bev); // frees ssl with it
    if (http != nullptr)
        evhttp_free(http);
    if (base != nullptr)
        event_base_free(base);
    if (ctx != nullptr)
        SSL_CTX_free(ctx);
    std::printf("libevent %s, %s, libsodium %s: %s\n", event_get_version(),
                OpenSSL_version(OPENSSL_VERSION), sodium_version_string(), ok ? "ok" : "failed");
    return ok ? 0 : 1;
}
