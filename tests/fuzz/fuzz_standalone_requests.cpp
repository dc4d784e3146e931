// Whole requests to the standalone web server, as a client on loopback would
// send them, in pieces of random sizes: the head parser, the path mapping,
// protected folders, Digest (a fixed nonce key and clock, linked in from
// standalone_nonce_basis.cpp, let inputs carry a valid answer),
// PUT and DELETE, request bodies, CGI (a program that echoes its input, so the
// input also plays the program's answer), SSI, ranges, dates and listings all
// see the input; one input in four goes over TLS. The server runs in this
// process, so the sanitizers watch its threads too.
#include "web/standalone/webserver.h"
#include "web/standalone/ws_internal.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <ftw.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

server_context *server = nullptr;
int port = 0;
int tlsPort = 0;
std::string root;

// The client side of TLS, from the library the server loads too.
struct TlsClient
{
    void *ctx = nullptr;
    void *(*SSL_new)(void *);
    int (*SSL_set_fd)(void *, int);
    int (*SSL_connect)(void *);
    int (*SSL_write)(void *, const void *, int);
    int (*SSL_read)(void *, void *, int);
    int (*SSL_shutdown)(void *);
    void (*SSL_free)(void *);
} tlsClient;

template <class F>
bool resolve(void *lib, const char *name, F &out)
{
    out = reinterpret_cast<F>(dlsym(lib, name));
    return out != nullptr;
}

bool loadTlsClient()
{
    void *lib = dlopen("libssl.so.3", RTLD_NOW);
    const void *(*method)() = nullptr;
    void *(*newCtx)(const void *) = nullptr;
    TlsClient &c = tlsClient;
    if (!lib || !resolve(lib, "TLS_client_method", method) || !resolve(lib, "SSL_CTX_new", newCtx)
        || !resolve(lib, "SSL_new", c.SSL_new) || !resolve(lib, "SSL_set_fd", c.SSL_set_fd)
        || !resolve(lib, "SSL_connect", c.SSL_connect) || !resolve(lib, "SSL_write", c.SSL_write)
        || !resolve(lib, "SSL_read", c.SSL_read) || !resolve(lib, "SSL_shutdown", c.SSL_shutdown)
        || !resolve(lib, "SSL_free", c.SSL_free))
        return false;
    c.ctx = newCtx(method()); // no verification: the peer is our own server
    return c.ctx != nullptr;
}

// A throw-away certificate for the TLS listener.
bool makePem(const std::string &pem)
{
    const std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=127.0.0.1"
                            " -keyout '" + root + "/key.pem' -out '" + root + "/cert.pem' >/dev/null 2>&1 && cat '" + root
        + "/cert.pem' '" + root + "/key.pem' > '" + pem + "'";
    return std::system(cmd.c_str()) == 0;
}

// Plain or TLS, the same few calls.
struct Channel
{
    int fd = -1;
    void *ssl = nullptr;
    ssize_t send(const uint8_t *data, size_t size)
    {
        if (ssl)
            return tlsClient.SSL_write(ssl, data, int(size));
        return ::send(fd, data, size, MSG_NOSIGNAL);
    }
    ssize_t receive(char *buffer, size_t size, int timeoutMs)
    {
        timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        if (ssl)
            return tlsClient.SSL_read(ssl, buffer, int(size));
        return recv(fd, buffer, size, 0);
    }
    void closeSending()
    {
        if (ssl)
            tlsClient.SSL_shutdown(ssl); // close_notify: the server reads its end
        else
            shutdown(fd, SHUT_WR);
    }
};

void quietLogger(client_connection *, const request_info *, const char *) {}

void writeFile(const std::string &path, const char *text)
{
    if (FILE *f = std::fopen(path.c_str(), "w")) {
        std::fputs(text, f);
        std::fclose(f);
    }
}

int removeEntry(const char *path, const struct stat *, int, FTW *) { return ::remove(path); }

void removeRoot() { nftw(root.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS); }

// The input's own hash drives the splits, so a saved input replays the same way.
uint64_t hashOf(const uint8_t *data, size_t size)
{
    uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; i < size; ++i)
        h = (h ^ data[i]) * 1099511628211ull;
    return h;
}

bool hasHeadEnd(const uint8_t *data, size_t size)
{
    for (size_t i = 0; i + 1 < size; ++i)
        if (data[i] == '\n' && (data[i + 1] == '\n' || (i + 2 < size && data[i + 1] == '\r' && data[i + 2] == '\n')))
            return true;
    return false;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    char pattern[] = "/tmp/ws-fuzz-XXXXXX";
    const char *dir = mkdtemp(pattern);
    if (!dir)
        std::abort();
    root = dir;
    std::atexit(removeRoot);
    // The TLS library writes to the socket without MSG_NOSIGNAL: a server that has
    // closed must not end the client. (The server's own threads block SIGPIPE.)
    std::signal(SIGPIPE, SIG_IGN);
    mkdir((root + "/sub").c_str(), 0755);
    mkdir((root + "/up").c_str(), 0755);
    mkdir((root + "/private").c_str(), 0755);
    writeFile(root + "/a.txt", "0123456789abcdefghij");
    writeFile(root + "/sub/b.html", "<p>b</p>");
    writeFile(root + "/page.shtml",
              "<!--#include file=\"a.txt\" --><!--#include virtual=\"/sub/b.html\" --><!--#include \"sub/b.html\" -->"
              "<!--#exec \"echo x\" --><!--#bogus --><!-- plain -->");
    writeFile(root + "/private/c.txt", "secret");
    writeFile(root + "/echo.cgi", "#!/bin/sh\nexec cat\n");
    writeFile(root + "/hello.cgi", "#!/bin/sh\nprintf 'Status: 201\\r\\nX-Env: %s\\r\\n\\r\\nhi' \"$HTTP_X\"\n");
    server = ws_start();
    if (!server)
        std::abort();
    ws_set_error_logger(server, quietLogger);
    const std::string passwords = root + "/passwords";
    ws_edit_password_file(server, passwords.c_str(), "user", "pass");
    ws_set_option(server, "root", root.c_str());
    ws_set_option(server, "idle_time", "1");
    ws_set_option(server, "protect", ("/private=" + passwords).c_str());
    ws_set_option(server, "auth_PUT", passwords.c_str());
    ws_set_option(server, "aliases", ("al=" + root + "/sub/").c_str());
    ws_set_option(server, "cgi_env", "FUZZ=1");
    ws_set_option(server, "mime_types", ".bin=application/x-fuzz");
    ws_set_option(server, "access_log", "/dev/null");
    const std::string pem = root + "/tls.pem";
    const bool tls = loadTlsClient() && makePem(pem) && ws_set_option(server, "ssl_cert", pem.c_str()) == 1;
    ws_set_option(server, "ports", tls ? "127.0.0.1:0,127.0.0.1:0s" : "127.0.0.1:0");
    port = ws_listening_port(server, 0);
    tlsPort = tls ? ws_listening_port(server, 1) : 0;
    if (port <= 0)
        std::abort();
    if (!tls)
        std::fprintf(stderr, "no TLS: every input goes in plain text\n");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The counters start afresh with every input, so that a seed's nc 1 is good each time.
    {
        std::lock_guard<std::mutex> lock(server->nonce_mutex);
        server->nonces.clear();
    }
    uint64_t random = hashOf(data, size);
    const bool tls = tlsPort > 0 && (random >> 60) % 4 == 0;
    Channel ch;
    ch.fd = socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    setsockopt(ch.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(tls ? tlsPort : port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(ch.fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
        close(ch.fd);
        return 0;
    }
    if (tls) {
        ch.ssl = tlsClient.SSL_new(tlsClient.ctx);
        if (!ch.ssl || tlsClient.SSL_set_fd(ch.ssl, ch.fd) != 1 || tlsClient.SSL_connect(ch.ssl) != 1) {
            if (ch.ssl)
                tlsClient.SSL_free(ch.ssl);
            close(ch.fd);
            return 0;
        }
    }
    // Up to eight pieces, with a pause between them so that the server reads them apart.
    const int pieces = 1 + int(random % 8);
    size_t sent = 0;
    for (int i = 0; i < pieces && sent < size; ++i) {
        random = random * 6364136223846793005ull + 1442695040888963407ull;
        size_t piece = i == pieces - 1 ? size - sent : 1 + size_t(random >> 33) % (size - sent);
        const ssize_t n = ch.send(data + sent, piece);
        if (n <= 0)
            break;
        sent += size_t(n);
        if (sent < size)
            usleep(200);
    }
    // The server takes a closed sending side for a client that has gone (and ends
    // a CGI program for it), so close it only when no answer can come (no end of
    // the head) or once the server has been quiet for a moment. Then read the
    // answer until the server closes; a server that keeps quiet is not waited on for long.
    bool halfClosed = !hasHeadEnd(data, size);
    if (halfClosed)
        ch.closeSending();
    char buffer[65536];
    for (;;) {
        errno = 0;
        const ssize_t n = ch.receive(buffer, sizeof buffer, halfClosed ? 3000 : 200);
        if (n > 0)
            continue;
        if (halfClosed || (errno != EAGAIN && errno != EWOULDBLOCK))
            break;
        ch.closeSending();
        halfClosed = true;
    }
    if (ch.ssl)
        tlsClient.SSL_free(ch.ssl);
    const int fd = ch.fd;
    close(fd);
    return 0;
}
