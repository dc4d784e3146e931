// Runs the standalone web server on 127.0.0.1 with the given root until it is
// ended by a signal; prints "ready <port>" once it listens.
//   bench_standalone <root> [port]
#include "web/standalone/webserver.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {
volatile std::sig_atomic_t g_stop = 0;
void onSignal(int) { g_stop = 1; }
} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <root> [port]\n", argv[0]);
        return 2;
    }
    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);
    server_context *ctx = ws_start();
    if (!ctx)
        return 1;
    ws_set_option(ctx, "root", argv[1]);
    std::string ports = std::string("127.0.0.1:") + (argc > 2 ? argv[2] : "0");
    if (ws_set_option(ctx, "ports", ports.c_str()) != 1)
        return 1;
    std::printf("ready %d\n", ws_listening_port(ctx, 0));
    std::fflush(stdout);
    while (!g_stop)
        ::pause();
    ws_shutdown(ctx);
    return 0;
}
