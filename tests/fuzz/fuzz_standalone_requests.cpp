// Whole requests to the standalone web server, as a client on loopback would
// send them: the head parser, the path mapping, ranges, dates, listings, SSI
// and Digest all see the input. The server runs in this process, so the
// sanitizers watch its threads too.
#include "web/standalone/webserver.h"

#include <arpa/inet.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

server_context *server = nullptr;
int port = 0;

void quietLogger(client_connection *, const request_info *, const char *) {}

void writeFile(const std::string &path, const char *text)
{
    if (FILE *f = std::fopen(path.c_str(), "w")) {
        std::fputs(text, f);
        std::fclose(f);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    char pattern[] = "/tmp/ws-fuzz-XXXXXX";
    const char *dir = mkdtemp(pattern);
    if (!dir)
        std::abort();
    const std::string root = dir;
    mkdir((root + "/sub").c_str(), 0755);
    writeFile(root + "/a.txt", "0123456789abcdefghij");
    writeFile(root + "/sub/b.html", "<p>b</p>");
    writeFile(root + "/page.shtml", "<!--#include file=\"a.txt\" --><!--#include virtual=\"/sub/b.html\" -->");
    mkdir((root + "/private").c_str(), 0755);
    writeFile(root + "/private/c.txt", "secret");
    server = ws_start();
    if (!server)
        std::abort();
    ws_set_error_logger(server, quietLogger);
    ws_set_option(server, "root", root.c_str());
    ws_set_option(server, "ports", "127.0.0.1:0");
    ws_edit_password_file(server, (root + "/passwords").c_str(), "user", "pass");
    ws_set_option(server, "protect", ("/private=" + root + "/passwords").c_str());
    port = ws_listening_port(server, 0);
    if (port <= 0)
        std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
        close(fd);
        return 0;
    }
    size_t sent = 0;
    while (sent < size) {
        const ssize_t n = send(fd, data + sent, size - sent, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        sent += size_t(n);
    }
    shutdown(fd, SHUT_WR);
    // Read the answer until the server closes; a server that keeps quiet is not waited on for long.
    char buffer[65536];
    for (;;) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 2000) <= 0)
            break;
        if (recv(fd, buffer, sizeof buffer, 0) <= 0)
            break;
    }
    close(fd);
    return 0;
}
