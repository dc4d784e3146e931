// TLS through OpenSSL 3, loaded at run time: the server works without it, and
// only a TLS listener needs it.
#include "web/standalone/ws_internal.h"

#include <cerrno>
#include <dlfcn.h>

namespace ws {

namespace {

struct TlsApi
{
    bool loaded = false;
    int (*OPENSSL_init_ssl)(uint64_t, const void *);
    const void *(*TLS_server_method)();
    void *(*SSL_CTX_new)(const void *);
    void (*SSL_CTX_free)(void *);
    int (*SSL_CTX_use_certificate_chain_file)(void *, const char *);
    int (*SSL_CTX_use_PrivateKey_file)(void *, const char *, int);
    int (*SSL_CTX_check_private_key)(const void *);
    void (*SSL_CTX_set_default_passwd_cb)(void *, ws_password_callback_t);
    void *(*SSL_new)(void *);
    void (*SSL_free)(void *);
    int (*SSL_set_fd)(void *, int);
    int (*SSL_accept)(void *);
    int (*SSL_read)(void *, void *, int);
    int (*SSL_write)(void *, const void *, int);
    int (*SSL_shutdown)(void *);
};

TlsApi g_api;
std::mutex g_apiMutex;

template <class F>
bool resolve(server_context *ctx, void *lib, const char *name, F &out)
{
    out = reinterpret_cast<F>(::dlsym(lib, name));
    if (!out) {
        log_error_ctx(ctx, "%s: cannot find %s", "load_dll", name);
        return false;
    }
    return true;
}

} // namespace

bool tls_load(server_context *ctx)
{
    std::lock_guard<std::mutex> lock(g_apiMutex);
    if (g_api.loaded)
        return true;
    // Kept loaded for the life of the process: sessions of any server may use it.
    void *lib = ::dlopen("libssl.so.3", RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        log_error_ctx(ctx, "%s: cannot load %s", "load_dll", "libssl.so.3");
        return false;
    }
    TlsApi a;
    bool ok = resolve(ctx, lib, "OPENSSL_init_ssl", a.OPENSSL_init_ssl) && resolve(ctx, lib, "TLS_server_method", a.TLS_server_method)
        && resolve(ctx, lib, "SSL_CTX_new", a.SSL_CTX_new) && resolve(ctx, lib, "SSL_CTX_free", a.SSL_CTX_free)
        && resolve(ctx, lib, "SSL_CTX_use_certificate_chain_file", a.SSL_CTX_use_certificate_chain_file)
        && resolve(ctx, lib, "SSL_CTX_use_PrivateKey_file", a.SSL_CTX_use_PrivateKey_file)
        && resolve(ctx, lib, "SSL_CTX_check_private_key", a.SSL_CTX_check_private_key)
        && resolve(ctx, lib, "SSL_CTX_set_default_passwd_cb", a.SSL_CTX_set_default_passwd_cb)
        && resolve(ctx, lib, "SSL_new", a.SSL_new) && resolve(ctx, lib, "SSL_free", a.SSL_free)
        && resolve(ctx, lib, "SSL_set_fd", a.SSL_set_fd) && resolve(ctx, lib, "SSL_accept", a.SSL_accept)
        && resolve(ctx, lib, "SSL_read", a.SSL_read) && resolve(ctx, lib, "SSL_write", a.SSL_write)
        && resolve(ctx, lib, "SSL_shutdown", a.SSL_shutdown);
    if (!ok) {
        ::dlclose(lib);
        return false;
    }
    a.OPENSSL_init_ssl(0, nullptr);
    a.loaded = true;
    g_api = a;
    return true;
}

int set_ssl_option(server_context *ctx, const char *value)
{
    if (!value || !*value)
        return 1;
    if (!tls_load(ctx))
        return 0;
    void *sslCtx = g_api.SSL_CTX_new(g_api.TLS_server_method());
    if (!sslCtx) {
        log_error_ctx(ctx, "SSL_CTX_new error");
        return 1;
    }
    if (ctx->ssl_password_callback)
        g_api.SSL_CTX_set_default_passwd_cb(sslCtx, ctx->ssl_password_callback);
    const int kPem = 1;
    if (g_api.SSL_CTX_use_certificate_chain_file(sslCtx, value) != 1
        || g_api.SSL_CTX_use_PrivateKey_file(sslCtx, value, kPem) != 1 || g_api.SSL_CTX_check_private_key(sslCtx) != 1) {
        log_error_ctx(ctx, "%s: cannot open %s", "set_ssl_option", value);
        g_api.SSL_CTX_free(sslCtx);
        return 0;
    }
    // OpenSSL 3 does its own locking; the old locking callbacks are gone.
    if (ctx->ssl_ctx)
        g_api.SSL_CTX_free(ctx->ssl_ctx);
    ctx->ssl_ctx = sslCtx;
    return 1;
}

void *tls_new_session(server_context *ctx, int fd)
{
    void *ssl = g_api.loaded && ctx->ssl_ctx ? g_api.SSL_new(ctx->ssl_ctx) : nullptr;
    if (!ssl) {
        log_error_ctx(ctx, "%s: SSL_new: %d", "worker_thread", errno);
        return nullptr;
    }
    if (g_api.SSL_set_fd(ssl, fd) != 1) {
        log_error_ctx(ctx, "%s: SSL_set_fd: %d", "worker_thread", errno);
        g_api.SSL_free(ssl);
        return nullptr;
    }
    return ssl;
}

bool tls_handshake(void *ssl) { return g_api.SSL_accept(ssl) == 1; }
int tls_read(void *ssl, void *buf, int len) { return g_api.SSL_read(ssl, buf, len); }
int tls_write(void *ssl, const void *buf, int len) { return g_api.SSL_write(ssl, buf, len); }

void tls_free_session(void *ssl)
{
    if (ssl) {
        g_api.SSL_shutdown(ssl);
        g_api.SSL_free(ssl);
    }
}

void tls_free_context(void *sslCtx)
{
    if (sslCtx && g_api.loaded)
        g_api.SSL_CTX_free(sslCtx);
}

} // namespace ws
