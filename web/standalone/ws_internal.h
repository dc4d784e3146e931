// What the pieces of the standalone web server share: the context record, the
// connection record and the helpers that more than one file calls.
#pragma once

#include "web/standalone/webserver.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <sys/types.h>
#include <vector>

namespace ws {

constexpr int kMaxListeners = 10;      // slots; at most kMaxListeners - 1 are used
constexpr int kMaxHandlers = 20;       // slots; at most kMaxHandlers - 1 are used
constexpr int kOptionSlots = 24;
constexpr int kQueueSize = 20;
constexpr int kRequestBuffer = 8192;
constexpr int kMaxPath = 259;          // longest file path the server takes; longer is refused
// Connections one peer address may hold, queued or in service: a tenth of the
// workers (at least one), so that a few addresses cannot take them all.
constexpr int peer_share(int max_threads) { return max_threads / 10 > 1 ? max_threads / 10 : 1; }
// Workers kept for peers that hold none: once only this many are left, a peer
// that already holds a connection gets no other.
constexpr int kept_for_newcomers(int max_threads) { return max_threads / 10; }
constexpr int kNonceLifetimeSeconds = 300;
// Counters of nonces that came with a proven answer, remembered at once; past
// the bound the oldest is forgotten, and refused from then on.
constexpr size_t kMaxNonces = 1024;
// Bytes a second a request body must keep up, measured over each stretch of the
// idle time while it arrives.
constexpr long long kMinBodyRate = 16384;

using Clock = std::chrono::steady_clock;

enum OptionSlot {
    ROOT = 0, INDEX_FILES = 1, PORTS = 2, DIR_LIST = 3, CGI_EXT = 4, CGI_INTERP = 5, CGI_ENV = 6,
    SSI_EXT = 7, AUTH_REALM = 8, AUTH_GPASS = 9, AUTH_PUT = 10, ACCESS_LOG = 11, ERROR_LOG = 12,
    SSL_CERT = 13, ALIASES = 14, ACL = 15, MAX_BODY = 16, PROTECT = 17, ADMIN_URI = 20, MAX_THREADS = 21,
    IDLE_TIME = 22, MIME_TYPES = 23
};

struct socket_record
{
    int sock = -1;
    uint32_t local_ip = 0;
    uint16_t local_port = 0;
    uint32_t peer_ip = 0;
    uint16_t peer_port = 0;
    int is_ssl = 0;
};

struct handler_entry
{
    std::string uri;
    bool has_uri = false;
    ws_callback_t func = nullptr;
    int is_auth = 0;
    int status_code = -1;
    void *user_data = nullptr;
};

struct tls_api; // the TLS library's functions, loaded at run time

// A nonce this server issued and a client has used: when it was issued, and the
// highest request counter (nc) that has come with it, so that a captured
// Authorization header cannot be sent again.
struct nonce_entry
{
    int64_t issued = 0;
    unsigned long highest_nc = 0;
    uint32_t peer = 0;
};

// What is known of one peer's nonces: how many counters are kept, and below
// which serial its forgotten ones lie (refused, never started again at 1),
// until the last of them has expired.
struct peer_nonces
{
    size_t kept = 0;
    uint64_t forgotten_below = 0;
    int64_t forgotten_issued = 0; // when the newest forgotten one was issued
};

} // namespace ws

struct server_context
{
    std::atomic<int> stop_flag{0};
    void *ssl_ctx = nullptr;
    FILE *access_log = nullptr;
    FILE *error_log = nullptr;
    std::mutex log_mutex; // whole access-log lines

    ws::socket_record listeners[ws::kMaxListeners];
    int num_listeners = 0;

    std::vector<ws::handler_entry> handlers;
    std::mutex handler_mutex;

    char *options[ws::kOptionSlots] = {};
    std::mutex option_mutex[ws::kOptionSlots];

    int max_threads = 0;
    int num_threads = 0;
    int num_idle = 0;
    std::mutex thread_mutex;
    std::condition_variable worker_ended;
    std::condition_variable queue_not_empty;
    std::condition_variable queue_not_full;
    ws::socket_record queue[ws::kQueueSize];
    int sq_head = 0;
    int sq_tail = 0;
    std::map<uint32_t, int> per_peer; // connections queued or in service, by peer (thread lock)
    std::set<int> active_sockets;     // connections in service, woken at shutdown (thread lock)

    ws_password_callback_t ssl_password_callback = nullptr;
    ws_error_logger_t error_logger = nullptr;

    int wake_pipe[2] = {-1, -1}; // wakes the master thread for a stop or new listeners
    std::mutex done_mutex;
    std::condition_variable done;

    // Nonces carry their own proof (a keyed hash of when, a serial and the peer),
    // so a flood of challenges stores nothing; only the counters of nonces that
    // came with a proven answer are kept.
    std::string nonce_secret;
    std::atomic<uint64_t> nonces_issued{0}; // the next serial
    std::mutex nonce_mutex;
    std::map<uint64_t, ws::nonce_entry> nonces;  // by serial (nonce lock)
    std::map<uint32_t, ws::peer_nonces> nonce_peers; // by peer address (nonce lock)

    std::mutex allow_mutex;
    bool allow_list_only = false;
    std::set<std::string> allowed_paths; // resolved absolute paths
};

struct client_connection
{
    request_info req{};
    server_context *ctx = nullptr;
    void *ssl = nullptr;
    ws::socket_record client;
    int64_t birth_time = 0;
    int free_post_data = 0;
    int authorized = 0;
    int nonce_taken = 0; // this request's Digest nc has been accepted
    int nonce_stale = 0; // a proven answer came on a nonce of ours that can no longer be taken
    uint64_t num_bytes_sent = 0;
    char raw_uri[ws::kRequestBuffer + 1]; // the request target as received, for the Digest uri check
    char buf[ws::kRequestBuffer + 1];
    int request_len = 0;
    int data_len = 0;
    ws::Clock::time_point deadline{}; // no receive, handshake or pipe write runs past it
};

namespace ws {

// Logging and formatting
void log_error(client_connection *conn, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void log_error_ctx(server_context *ctx, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int format_into(client_connection *conn, char *buf, size_t size, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
int vformat_into(client_connection *conn, char *buf, size_t size, const char *fmt, va_list ap);
std::string error_text(int code);

// Options
bool option_present(server_context *ctx, int slot, std::string *value);
std::string option_text(server_context *ctx, int slot); // "" when absent
bool option_is_true(server_context *ctx, int slot);
int idle_seconds(server_context *ctx);
long long max_body_bytes(server_context *ctx);
bool next_list_item(const char *&list, std::string &item, std::string *key = nullptr, std::string *value = nullptr);

// Threads and sockets
void master_loop(server_context *ctx);
void server_cleanup(server_context *ctx);
int set_ports(server_context *ctx, const char *value);
int check_acl(server_context *ctx, const char *list, uint32_t remote_ip);
void wake_master(server_context *ctx);

// TLS
bool tls_load(server_context *ctx);
void *tls_new_session(server_context *ctx, int fd);
// The session's socket is non-blocking: each call waits for the socket itself,
// at most timeoutMs in all (the handshake and reads) or for each wait (writes).
bool tls_handshake(void *ssl, int fd, int timeoutMs);
int tls_read(void *ssl, int fd, void *buf, int len, int timeoutMs);
int tls_write(void *ssl, int fd, const void *buf, int len, int timeoutMs);
void tls_free_session(void *ssl);
void tls_free_context(void *ssl_ctx);
int set_ssl_option(server_context *ctx, const char *value);

// Requests
void serve_connection(client_connection *conn);
void set_deadline(client_connection *conn, long long seconds);
int ms_left(const client_connection *conn); // 0 once the deadline has passed
void reset_connection(client_connection *conn);
size_t send_all(client_connection *conn, const void *data, size_t len);
int receive_some(client_connection *conn, char *buf, int len);
int request_head_length(const char *buf, int len);
void send_error_page(client_connection *conn, int status, const char *reason, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
// Reads the body into fd (or, for fd < 0, into memory the request owns); 1 or 0.
int read_request_body(client_connection *conn, int fd, bool fd_is_pipe);
// Whether the head announces a body that may be read (into memory for
// in_memory); if not, the request has been answered (411, 417, 400 or 413).
// Called before a file is opened or a program started for the body.
bool body_length_acceptable(client_connection *conn, bool in_memory, long long *length = nullptr);
void fix_separators(char *path);
bool path_allowed(client_connection *conn, const char *path);
std::string url_encode(const char *text);
std::string html_escape(const char *text);
// A text for a log line: control characters become '?', so a decoded URI cannot forge lines.
std::string log_safe(const char *text);

// Files
struct file_stat
{
    uint64_t size = 0;
    int64_t mtime = 0;
    bool is_directory = false;
};
int file_stat_of(const char *path, file_stat *st);
bool path_acceptable(const char *path);
int find_index_file(client_connection *conn, char *path, size_t path_size, file_stat *st);
void send_whole_file(client_connection *conn, const char *path, file_stat *st);
void copy_file_body(client_connection *conn, int fd, uint64_t offset, uint64_t count);
int is_unmodified_since(client_connection *conn, const file_stat *st);
int64_t parse_date_text(const char *text);
void list_directory(client_connection *conn, const char *dir);
std::string mime_type_of(server_context *ctx, const char *path);
bool matches_extension(const char *path, const std::string &extensions);
std::string gmt_text(int64_t t);

// CGI and SSI
void run_cgi(client_connection *conn, const char *path);
void send_ssi_page(client_connection *conn, const char *path);
std::vector<std::string> build_cgi_environment(client_connection *conn, const char *path);

// Digest
int check_authorization(client_connection *conn, const char *path);
int is_put_authorized(client_connection *conn);
void ask_for_credentials(client_connection *conn);
// A fresh nonce for a challenge to the peer; nothing is stored.
std::string issue_nonce(server_context *ctx, uint32_t peer, int64_t now);
// True when the nonce was issued here to this peer, has not expired, and nc (at
// most 8 hexadecimal digits) is higher than any nc accepted with it before; nc
// is then recorded. A refused nonce that was issued here to this peer and has
// not expired sets *stale: the client need only ask for a fresh one.
bool accept_nonce(server_context *ctx, const char *nonce, const char *nc, uint32_t peer, int64_t now,
                  bool *stale = nullptr);
// What the nonces are made from (a file of their own, which the fuzz build
// replaces with fixed ones): a key drawn for each server, and the clock whose
// seconds they carry.
std::string draw_nonce_key();
int64_t nonce_clock();
bool equal_constant_time(const char *a, const char *b);

int64_t now_seconds();
std::string dotted(uint32_t ip);

} // namespace ws
