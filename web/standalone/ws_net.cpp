// Listening sockets, the access list, the master thread that accepts, the
// queue of accepted sockets and the workers that serve them.
#include "web/standalone/ws_internal.h"
#include "platform/netsocket.h"
#include "platform/threads.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace ws {

namespace {

// Turns port lists into listening sockets and carries each accepted connection to a worker. The
// master thread runs master_loop, which accepts from ready listeners, applies the access list and
// the per-peer limits, and puts the socket into a ring buffer; worker threads take sockets out,
// serve one request each and come back for more. The thread lock guards the ring, the thread
// counts and the per-peer counts, while the PORTS option lock guards the listener list in the
// master thread. When the stop flag is set, master_loop leaves its loop and server_cleanup waits
// for the workers before it frees what they use.
int open_listening_port(server_context *ctx, const char *item, socket_record *out)
{
    unsigned a, b, c, d;
    int port, len = 0;
    uint32_t addr = 0;
    if (std::sscanf(item, "%u.%u.%u.%u:%d%n", &a, &b, &c, &d, &port, &len) == 5) {
        if (a > 255 || b > 255 || c > 255 || d > 255)
            return -1;
        addr = a << 24 | b << 16 | c << 8 | d;
    } else if (std::sscanf(item, "%d%n", &port, &len) != 1) {
        return -1;
    }
    // Only an "s" may follow the number; "80x" or "80 s" is not a port.
    const char *rest = item + len;
    if (!(*rest == '\0' || (rest[0] == 's' && rest[1] == '\0')) || port < 0 || port > 65535)
        return -1;
    int err = 0;
    int fd = platform::netSockets().listenTcp(addr, uint16_t(port), 128, &err);
    if (fd < 0) {
        log_error_ctx(ctx, "%s(%d): %s", "ws_open_listening_port", port, error_text(err).c_str());
        return -1;
    }
    out->sock = fd;
    // Read back from the socket, since for port 0 the system picks the number.
    platform::netSockets().localAddress(fd, &out->local_ip, &out->local_port);
    return fd;
}

// Slots keep their old contents; only the first num_listeners of them count. Takes no lock itself.
void close_listeners(server_context *ctx)
{
    for (int i = 0; i < ctx->num_listeners; ++i)
        platform::netSockets().close(ctx->listeners[i].sock);
    ctx->num_listeners = 0;
}

void worker_thread(server_context *ctx);

// Under the thread lock.
bool start_worker(server_context *ctx)
{
    int err = 0;
    if (!platform::threads().startDetached([ctx] { worker_thread(ctx); }, &err)) {
        log_error_ctx(ctx, "Cannot start thread: %d", err);
        return false;
    }
    // The caller holds the thread lock, so the new worker, which needs it in take_socket, cannot
    // end and lower the count before it is raised here.
    ++ctx->num_threads;
    return true;
}

// sq_head and sq_tail count sockets put in and taken out: their difference is the number waiting,
// and each one modulo kQueueSize is a slot. The wait blocks the caller while all 20 slots are
// full.
void queue_socket(server_context *ctx, const socket_record &sr)
{
    std::unique_lock<std::mutex> lock(ctx->thread_mutex);
    ctx->queue_not_full.wait(lock, [ctx] { return ctx->sq_head - ctx->sq_tail < kQueueSize || ctx->stop_flag; });
    if (ctx->stop_flag) {
        platform::netSockets().close(sr.sock);
        return;
    }
    ctx->queue[ctx->sq_head % kQueueSize] = sr;
    ++ctx->sq_head;
    // Counted from the moment of queueing; worker_thread takes it back after service. The early
    // return above leaves the count alone, as that socket was never queued.
    ++ctx->per_peer[sr.peer_ip];
    // A worker for every queued socket that no idle worker will take.
    if (ctx->num_idle < ctx->sq_head - ctx->sq_tail && ctx->num_threads < ctx->max_threads)
        start_worker(ctx);
    ctx->queue_not_empty.notify_one();
}

// False tells the worker to end: either the server is stopping and the queue is empty, or nothing
// came within the idle time plus a second. In that case num_idle stays raised, and worker_thread
// lowers it together with num_threads.
bool take_socket(server_context *ctx, socket_record *sr)
{
    std::unique_lock<std::mutex> lock(ctx->thread_mutex);
    ++ctx->num_idle;
    while (ctx->sq_head == ctx->sq_tail) {
        // Looked at only when the queue is empty, so sockets queued before a stop are still taken,
        // and worker_thread closes them unserved.
        if (ctx->stop_flag)
            return false;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(idle_seconds(ctx) + 1);
        if (!ctx->queue_not_empty.wait_until(lock, deadline, [ctx] { return ctx->sq_head != ctx->sq_tail || ctx->stop_flag; }))
            return false;
    }
    --ctx->num_idle;
    *sr = ctx->queue[ctx->sq_tail % kQueueSize];
    ++ctx->sq_tail;
    // Both counters drop by the same amount, which keeps their difference and their slots: tail 20
    // and head 23 become 0 and 3. Without this they would grow until they overflow.
    while (ctx->sq_tail >= kQueueSize) {
        ctx->sq_tail -= kQueueSize;
        ctx->sq_head -= kQueueSize;
    }
    ctx->active_sockets.insert(sr->sock);
    // A stop that went through active_sockets before the insert above has missed this socket, so
    // it is shut down here; otherwise the worker could sit in a receive until its deadline.
    if (ctx->stop_flag)
        platform::netSockets().shutdownBoth(sr->sock);
    ctx->queue_not_full.notify_one();
    return true;
}

// False when nothing was waiting on the listener.
bool accept_new_connection(server_context *ctx, const socket_record &listener)
{
    socket_record sr;
    int err = 0;
    sr.sock = platform::netSockets().accept(listener.sock, &sr.peer_ip, &sr.peer_port, &err);
    if (sr.sock < 0)
        return err != EAGAIN && err != EWOULDBLOCK; // a peer that gave up: nothing to answer
    sr.local_ip = listener.local_ip;
    sr.local_port = listener.local_port;
    sr.is_ssl = listener.is_ssl;
    bool allowed;
    {
        std::string acl;
        bool have = option_present(ctx, ACL, &acl);
        // A malformed list gives -1, which counts as a refusal, not as an absent list.
        allowed = !have || check_acl(ctx, acl.c_str(), sr.peer_ip) == 1;
    }
    if (!allowed) {
        log_error_ctx(ctx, "%s: %s is not allowed to connect", "accept_new_connection", dotted(sr.peer_ip).c_str());
        platform::netSockets().close(sr.sock);
        return true;
    }
    {
        // Legal but slow bodies can hold a worker for hours, so no address gets
        // more than its share, and the last workers go only to peers holding
        // none: however few addresses come, another is still answered.
        std::lock_guard<std::mutex> lock(ctx->thread_mutex);
        // The lock ends with this block because queue_socket takes it again. Only queue_socket
        // raises these counts, and it runs after this check on the same thread, so in between they
        // can only fall.
        auto it = ctx->per_peer.find(sr.peer_ip);
        const int holds = it == ctx->per_peer.end() ? 0 : it->second;
        int held = 0;
        for (const auto &peer : ctx->per_peer)
            held += peer.second;
        // With 20 workers the share is 2 and 2 workers are kept: a peer holding 2 is refused, and
        // a peer holding 1 is refused once 18 connections are held in all. With 10 workers the
        // share is 1, so a second connection is always refused.
        if (holds >= peer_share(ctx->max_threads)
            || (holds > 0 && held >= ctx->max_threads - kept_for_newcomers(ctx->max_threads))) {
            log_error_ctx(ctx, "%s: %s holds too many connections", "accept_new_connection",
                          dotted(sr.peer_ip).c_str());
            platform::netSockets().close(sr.sock);
            return true;
        }
    }
    queue_socket(ctx, sr);
    return true;
}

// One connection record, with its large buffers, is reused for every socket this worker takes. A
// socket that is not served, because of a stop or a failed handshake, still goes through the same
// release steps below.
void worker_thread(server_context *ctx)
{
    client_connection *conn = new client_connection();
    conn->ctx = ctx;
    while (take_socket(ctx, &conn->client)) {
        conn->birth_time = now_seconds();
        bool serve = !ctx->stop_flag;
        if (serve && conn->client.is_ssl) {
            conn->ssl = tls_new_session(ctx, conn->client.sock);
            serve = conn->ssl != nullptr;
            if (serve) {
                // One deadline for the whole handshake, as long as the head's: a
                // peer that sends a byte now and then cannot hold the worker.
                int idle = idle_seconds(ctx);
                serve = tls_handshake(conn->ssl, conn->client.sock, (idle < 1 ? 1 : idle) * 1000);
                if (!serve)
                    log_error(conn, "%s: SSL handshake error", "worker_thread");
            }
        }
        if (serve)
            serve_connection(conn);
        reset_connection(conn);
        if (conn->ssl) {
            tls_free_session(conn->ssl);
            conn->ssl = nullptr;
        }
        {
            std::lock_guard<std::mutex> lock(ctx->thread_mutex);
            // Before the close: once closed, the descriptor number can be given to a new
            // connection, and a late erase would remove that one's entry.
            ctx->active_sockets.erase(conn->client.sock);
            auto it = ctx->per_peer.find(conn->client.peer_ip);
            if (it != ctx->per_peer.end() && --it->second <= 0)
                ctx->per_peer.erase(it);
        }
        platform::netSockets().closeGracefully(conn->client.sock);
        conn->client = socket_record();
    }
    delete conn;
    // The counts and the notice share one lock, so server_cleanup cannot go on while this worker
    // still uses the condition variable.
    std::lock_guard<std::mutex> lock(ctx->thread_mutex);
    --ctx->num_threads;
    --ctx->num_idle;
    ctx->worker_ended.notify_all();
}

} // namespace

// Replaces the whole list. The old listeners are closed first so that the same ports can be bound
// again; null or an empty list just closes them and returns 1. On a failure the listeners opened
// so far stay in place.
int set_ports(server_context *ctx, const char *value)
{
    close_listeners(ctx);
    const char *list = value ? value : "";
    std::string item;
    while (next_list_item(list, item)) {
        if (ctx->num_listeners >= kMaxListeners - 1) {
            log_error_ctx(ctx, "%s", "Too many listeninig sockets");
            return 0;
        }
        socket_record sr;
        if (open_listening_port(ctx, item.c_str(), &sr) < 0) {
            log_error_ctx(ctx, "cannot bind to %.*s", int(item.size()), item.c_str());
            return 0;
        }
        if (!item.empty() && item.back() == 's') {
            // The socket is not in the list yet, so close_listeners would not find it and it must
            // be closed here.
            if (!ctx->ssl_ctx) {
                platform::netSockets().close(sr.sock);
                log_error_ctx(ctx, "cannot add SSL socket, please specify -ssl_cert option BEFORE -ports option");
                return 0;
            }
            sr.is_ssl = 1;
        }
        ctx->listeners[ctx->num_listeners++] = sr;
    }
    return 1;
}

int check_acl(server_context *ctx, const char *list, uint32_t remote_ip)
{
    char verdict = '-';
    const char *p = list;
    std::string item;
    while (true) {
        // Kept for the log texts, since next_list_item moves p past the item.
        const char *rest = p;
        if (!next_list_item(p, item))
            break;
        char flag;
        unsigned a, b, c, d;
        int n = 0;
        if (std::sscanf(item.c_str(), "%c%u.%u.%u.%u%n", &flag, &a, &b, &c, &d, &n) != 5) {
            log_error_ctx(ctx, "%s: subnet must be [+|-]x.x.x.x[/x]", "check_acl");
            return -1;
        }
        if (flag != '+' && flag != '-') {
            log_error_ctx(ctx, "%s: flag must be + or -: [%s]", "check_acl", rest);
            return -1;
        }
        if (a > 255 || b > 255 || c > 255 || d > 255) {
            log_error_ctx(ctx, "%s: bad ip address: [%s]", "check_acl", rest);
            return -1;
        }
        int bits = 32;
        const char *tail = item.c_str() + n;
        if (*tail == '/') {
            int m = 0;
            if (std::sscanf(tail, "/%d%n", &bits, &m) != 1 || bits < 0 || bits > 32) {
                log_error_ctx(ctx, "%s: bad subnet mask: %d [%s]", "check_acl", bits, rest);
                return -1;
            }
            tail += m;
        }
        if (*tail != '\0') {
            log_error_ctx(ctx, "%s: subnet must be [+|-]x.x.x.x[/x]", "check_acl");
            return -1;
        }
        uint32_t net = a << 24 | b << 16 | c << 8 | d;
        // Shifting a 32-bit value by 32 is undefined, so /0 has its own case; /24 gives
        // 0xffffff00.
        uint32_t mask = bits == 0 ? 0 : 0xffffffffu << (32 - bits);
        // Only the remote address is masked, so an entry must be written with its host bits zero
        // to match.
        if (net == (remote_ip & mask))
            verdict = flag;
    }
    return verdict == '+' ? 1 : 0;
}

// Any byte makes the pipe readable. The result is ignored because a full pipe already wakes the
// reader.
void wake_master(server_context *ctx)
{
    if (ctx->wake_pipe[1] >= 0)
        (void)!::write(ctx->wake_pipe[1], "x", 1);
}

void master_loop(server_context *ctx)
{
    while (ctx->stop_flag == 0) {
        int fds[kMaxListeners + 1];
        bool ready[kMaxListeners + 1] = {};
        socket_record seen[kMaxListeners];
        int count = 0;
        {
            // Held only while the list is copied, so that nobody who needs the lock has to sit
            // through the wait below.
            std::lock_guard<std::mutex> lock(ctx->option_mutex[PORTS]);
            for (int i = 0; i < ctx->num_listeners; ++i) {
                seen[count] = ctx->listeners[i];
                fds[count++] = ctx->listeners[i].sock;
            }
        }
        // The pipe comes after the listeners, so ready[count] is its flag and the indexes below
        // count still match seen.
        fds[count] = ctx->wake_pipe[0];
        int n = platform::netSockets().waitReadable(fds, ready, count + 1, 1000);
        if (ready[count]) {
            char drain[64];
            // Reads until the pipe is empty, which needs a non-blocking read end; otherwise the
            // last read would hang the master thread.
            while (::read(ctx->wake_pipe[0], drain, sizeof drain) > 0) {
            }
        }
        {
            // A socket that no worker could be started for waits for one; try again.
            std::lock_guard<std::mutex> lock(ctx->thread_mutex);
            if (ctx->sq_head != ctx->sq_tail && ctx->num_idle == 0 && ctx->num_threads < ctx->max_threads
                && !ctx->stop_flag)
                start_worker(ctx);
        }
        if (n <= 0 || ctx->stop_flag)
            continue;
        // Held across the accepts, so a listener found in the list cannot be closed before its
        // accept is done.
        std::lock_guard<std::mutex> lock(ctx->option_mutex[PORTS]);
        for (int i = 0; i < count; ++i) {
            if (!ready[i])
                continue;
            // The listener list may have changed while we waited: accept only on a
            // listener still open (they are non-blocking, so a stale wake-up is harmless).
            // Several at a time: under load a wait for each one costs more than the accept.
            for (int j = 0; j < ctx->num_listeners; ++j)
                if (ctx->listeners[j].sock == seen[i].sock)
                    for (int k = 0; k < 16 && !ctx->stop_flag && accept_new_connection(ctx, ctx->listeners[j]); ++k) {
                    }
        }
    }
    server_cleanup(ctx);
}

// The order matters: no new connections first, then the queue, then the workers, and only after
// the last one has ended the handlers, options, logs and TLS context they use.
void server_cleanup(server_context *ctx)
{
    {
        std::lock_guard<std::mutex> lock(ctx->option_mutex[PORTS]);
        close_listeners(ctx);
    }
    {
        std::unique_lock<std::mutex> lock(ctx->thread_mutex);
        // Sockets still queued are closed unserved: the server is going away.
        while (ctx->sq_head != ctx->sq_tail) {
            platform::netSockets().close(ctx->queue[ctx->sq_tail % kQueueSize].sock);
            ++ctx->sq_tail;
        }
        ctx->queue_not_empty.notify_all();
        // The wait gives up the thread lock, which the workers need to leave take_socket and to
        // count themselves out.
        ctx->worker_ended.wait(lock, [ctx] { return ctx->num_threads <= 0; });
    }
    {
        std::lock_guard<std::mutex> lock(ctx->handler_mutex);
        ctx->handlers.clear();
    }
    for (int i = 0; i < kOptionSlots; ++i) {
        std::lock_guard<std::mutex> lock(ctx->option_mutex[i]);
        std::free(ctx->options[i]);
        ctx->options[i] = nullptr;
    }
    {
        std::lock_guard<std::mutex> lock(ctx->log_mutex);
        // stderr belongs to the process and is left open.
        if (ctx->access_log && ctx->access_log != stderr)
            std::fclose(ctx->access_log);
        if (ctx->error_log && ctx->error_log != stderr)
            std::fclose(ctx->error_log);
        ctx->access_log = nullptr;
        ctx->error_log = nullptr;
    }
    if (ctx->ssl_ctx) {
        tls_free_context(ctx->ssl_ctx);
        ctx->ssl_ctx = nullptr;
    }
    std::lock_guard<std::mutex> lock(ctx->done_mutex);
    // Set under done_mutex, so a waiter that tests the flag under that lock cannot miss the
    // notice. It comes last because the value 2 says that nothing is left to release.
    ctx->stop_flag = 2;
    ctx->done.notify_all();
}

} // namespace ws
