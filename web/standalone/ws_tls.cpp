// TLS through OpenSSL 3, loaded at run time: the server works without it, and
// only a TLS listener needs it.
#include "web/standalone/ws_internal.h"

#include "platform/netsocket.h"

#include <cerrno>
#include <dlfcn.h>
#include <fcntl.h>

namespace ws {

namespace {

// Table of OpenSSL entry points, filled once by tls_load and then called by the rest of the TLS
// code. Library types appear as void pointers because no OpenSSL header is included, so each
// signature here must match the library's by hand: dlsym returns a bare address and the compiler
// cannot check it.
struct TlsApi
{
    // Set only once every pointer below has been found, so true means the whole table can be
    // called.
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
    int (*SSL_get_error)(const void *, int);
    int (*SSL_read)(void *, void *, int);
    int (*SSL_write)(void *, const void *, int);
    int (*SSL_shutdown)(void *);
};

TlsApi g_api;
std::mutex g_apiMutex;

// Looks up one symbol and casts it to the type of the field it fills, which the template deduces.
// A missing symbol is logged by name and gives false.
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


const int kWantRead = 2;  // SSL_ERROR_WANT_READ
const int kWantWrite = 3; // SSL_ERROR_WANT_WRITE

// Runs one TLS call on the non-blocking socket until it gets through, waiting
// for the socket as the library asks, and never past the time given: in all
// when whole is set, else for each wait.
template <class Call>
int run_until(void *ssl, int fd, int timeoutMs, bool whole, Call call)
{
    // Used only when whole is set. With 500 ms given and 200 ms gone, the next wait gets 300; when
    // whole is not set, it gets 500 again.
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (true) {
        int r = call();
        if (r > 0)
            return r;
        // Must directly follow the failed call on the same thread, as the library works out the
        // reason from that call's result and the thread's error state.
        int e = g_api.SSL_get_error(ssl, r);
        // Anything but a want is final, and the caller gets the library's own zero or negative
        // result. A timeout gives -1, so the two cannot always be told apart.
        if (e != kWantRead && e != kWantWrite)
            return r;
        int wait = timeoutMs;
        if (whole) {
            long long left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
            // The time is checked only after a call that could not finish, so even a limit of 0
            // gets one attempt.
            if (left <= 0)
                return -1;
            wait = int(left);
        }
        int ready;
        // The direction comes from the library, not from the kind of call: a TLS read may need to
        // send first, and a write may need to receive.
        if (e == kWantRead) {
            bool readable = false;
            ready = platform::netSockets().waitReadable(&fd, &readable, 1, wait);
        } else {
            ready = platform::netSockets().waitWritable(fd, wait);
        }
        if (ready <= 0)
            return -1;
    }
}

} // namespace

bool tls_load(server_context *ctx)
{
    // Held through the whole load, so that servers starting together fill the table once.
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
    // The chain stops at the first missing symbol, so only that one is logged.
    bool ok = resolve(ctx, lib, "OPENSSL_init_ssl", a.OPENSSL_init_ssl) && resolve(ctx, lib, "TLS_server_method", a.TLS_server_method)
        && resolve(ctx, lib, "SSL_CTX_new", a.SSL_CTX_new) && resolve(ctx, lib, "SSL_CTX_free", a.SSL_CTX_free)
        && resolve(ctx, lib, "SSL_CTX_use_certificate_chain_file", a.SSL_CTX_use_certificate_chain_file)
        && resolve(ctx, lib, "SSL_CTX_use_PrivateKey_file", a.SSL_CTX_use_PrivateKey_file)
        && resolve(ctx, lib, "SSL_CTX_check_private_key", a.SSL_CTX_check_private_key)
        && resolve(ctx, lib, "SSL_CTX_set_default_passwd_cb", a.SSL_CTX_set_default_passwd_cb)
        && resolve(ctx, lib, "SSL_new", a.SSL_new) && resolve(ctx, lib, "SSL_free", a.SSL_free)
        && resolve(ctx, lib, "SSL_set_fd", a.SSL_set_fd) && resolve(ctx, lib, "SSL_accept", a.SSL_accept)
        && resolve(ctx, lib, "SSL_get_error", a.SSL_get_error)
        && resolve(ctx, lib, "SSL_read", a.SSL_read) && resolve(ctx, lib, "SSL_write", a.SSL_write)
        && resolve(ctx, lib, "SSL_shutdown", a.SSL_shutdown);
    if (!ok) {
        ::dlclose(lib);
        return false;
    }
    a.OPENSSL_init_ssl(0, nullptr);
    a.loaded = true;
    // Published only when complete; a failed load leaves the table untouched and a later call
    // tries again.
    g_api = a;
    return true;
}

int set_ssl_option(server_context *ctx, const char *value)
{
    // No certificate file is not an error: the option is simply left unset and OpenSSL is not
    // loaded.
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
    // One PEM file supplies both the certificate chain and the private key. The password callback
    // has to be in place by now, since an encrypted key asks for it while loading.
    if (g_api.SSL_CTX_use_certificate_chain_file(sslCtx, value) != 1
        || g_api.SSL_CTX_use_PrivateKey_file(sslCtx, value, kPem) != 1 || g_api.SSL_CTX_check_private_key(sslCtx) != 1) {
        log_error_ctx(ctx, "%s: cannot open %s", "set_ssl_option", value);
        g_api.SSL_CTX_free(sslCtx);
        return 0;
    }
    // OpenSSL 3 does its own locking; the old locking callbacks are gone.
    if (ctx->ssl_ctx)
        g_api.SSL_CTX_free(ctx->ssl_ctx);
    // Replaced only after the new context has passed its checks, so a bad file keeps the old one.
    // Sessions already open hold their own reference to the context they came from.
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
    // The session borrows the descriptor: freeing the session does not close it, so that stays
    // with the caller.
    if (g_api.SSL_set_fd(ssl, fd) != 1) {
        log_error_ctx(ctx, "%s: SSL_set_fd: %d", "worker_thread", errno);
        g_api.SSL_free(ssl);
        return nullptr;
    }
    // Non-blocking, so that a time limit holds for a whole call: the library
    // reads a record in as many receives as the peer cares to make.
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0)
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    return ssl;
}

bool tls_handshake(void *ssl, int fd, int timeoutMs)
{
    // SSL_accept reports a finished handshake as exactly 1. The limit covers all its round trips
    // together.
    return run_until(ssl, fd, timeoutMs, true, [ssl] { return g_api.SSL_accept(ssl); }) == 1;
}

int tls_read(void *ssl, int fd, void *buf, int len, int timeoutMs)
{
    return run_until(ssl, fd, timeoutMs, true, [&] { return g_api.SSL_read(ssl, buf, len); });
}

int tls_write(void *ssl, int fd, const void *buf, int len, int timeoutMs)
{
    // The limit applies to each wait, so a large write to a slow but moving peer may take longer
    // in total. Each retry passes the same buffer and length, as OpenSSL requires after a want.
    return run_until(ssl, fd, timeoutMs, false, [&] { return g_api.SSL_write(ssl, buf, len); });
}

void tls_free_session(void *ssl)
{
    if (ssl) {
        // Called once, to send the close notice without waiting for the peer's answer. The
        // descriptor must still be open here.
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
