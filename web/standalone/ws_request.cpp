// One request per connection: reading and parsing the head, mapping the URI to
// a path, the dispatch steps, error pages, request bodies, PUT and DELETE, and
// the access log.
#include "web/standalone/ws_internal.h"
#include "platform/childprocess.h"
#include "platform/netsocket.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ws {

bool find_uri_handler(server_context *ctx, const char *uri, int is_auth, handler_entry *out);
bool find_status_handler(server_context *ctx, int status, handler_entry *out);

namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

// Receives into the buffer until the head is complete, within one deadline for
// the whole head so that a client sending a byte now and then cannot hold a worker.
int read_request_head(client_connection *conn)
{
    int idle = idle_seconds(conn->ctx);
    set_deadline(conn, idle < 1 ? 1 : idle);
    int len = 0, head = 0;
    while (len < kRequestBuffer) {
        int n = receive_some(conn, conn->buf + len, kRequestBuffer - len);
        if (n <= 0)
            break;
        len += n;
        head = request_head_length(conn->buf, len);
        if (head != 0)
            break;
    }
    conn->data_len = len;
    return head;
}

char *skip(char **buf, const char *delimiters)
{
    char *p = *buf;
    char *end = p + std::strcspn(p, delimiters);
    char *next = end + std::strspn(end, delimiters);
    *end = '\0';
    *buf = next;
    return p;
}

bool is_token_char(unsigned char c)
{
    return std::isalnum(c) || (c != 0 && std::strchr("!#$%&'*+-.^_`|~", c));
}

// What the head says about the body's length: a request whose framing two
// parties could read differently is refused, not guessed at.
struct framing
{
    const char *length = nullptr;
    bool lengths_differ = false;
    bool transfer_encoding = false;
};

enum class parse_result { ok, bad, ambiguous_length };

parse_result parse_request_line(client_connection *conn, char *head, const char **detail)
{
    request_info &ri = conn->req;
    // The request line ends at the first line end.
    char *lineEnd = head + std::strcspn(head, "\r\n");
    char save = *lineEnd;
    *lineEnd = '\0';
    char *line = head;
    ri.request_method = skip(&line, " ");
    ri.uri = skip(&line, " ");
    char *version = skip(&line, " ");
    if (*line != '\0')
        return parse_result::bad;
    static const char *const kMethods[] = {"GET", "POST", "HEAD", "PUT", "DELETE"};
    bool known = false;
    for (const char *m : kMethods)
        known = known || std::strcmp(ri.request_method, m) == 0;
    if (!known || ri.uri[0] != '/')
        return parse_result::bad;
    int major, minor, n = 0;
    if (std::sscanf(version, "HTTP/%d.%d%n", &major, &minor, &n) != 2 || version[n] != '\0')
        return parse_result::bad;
    ri.http_version_major = major;
    ri.http_version_minor = minor;
    std::snprintf(conn->raw_uri, sizeof conn->raw_uri, "%s", ri.uri);
    if (save == '\0')
        return parse_result::ok;
    char *p = lineEnd + 1;
    if (save == '\r' && *p == '\n')
        ++p;
    // Header lines up to the empty line: a token, ":", then the value behind a run
    // of ":" and white space. Every line is checked, the first 64 are kept.
    framing fr;
    while (*p != '\0') {
        char *end = p + std::strcspn(p, "\r\n");
        char ended = *end;
        *end = '\0';
        if (*p == '\0')
            break;
        // A line that begins with white space continues the previous one (obs-fold):
        // refused, since parties that unfold it and parties that do not disagree.
        if (*p == ' ' || *p == '\t')
            return parse_result::bad;
        char *name = p;
        char *colon = std::strchr(name, ':');
        if (!colon || colon == name)
            return parse_result::bad;
        for (char *c = name; c < colon; ++c)
            if (!is_token_char(static_cast<unsigned char>(*c)))
                return parse_result::bad; // "=" would set any variable of a CGI program, a space hides the name
        *colon = '\0';
        char *value = colon + 1 + std::strspn(colon + 1, ": \t");
        char *vend = value + std::strlen(value);
        while (vend > value && (vend[-1] == ' ' || vend[-1] == '\t'))
            *--vend = '\0';
        if (strcasecmp(name, "Content-Length") == 0) {
            fr.lengths_differ = fr.lengths_differ || (fr.length && std::strcmp(fr.length, value) != 0);
            fr.length = value;
        } else if (strcasecmp(name, "Transfer-Encoding") == 0) {
            fr.transfer_encoding = true;
        }
        if (ri.num_headers < 64) {
            ri.http_headers[ri.num_headers].name = name;
            ri.http_headers[ri.num_headers].value = value;
            ++ri.num_headers;
        }
        if (ended == '\0')
            break;
        p = end + 1;
        if (ended == '\r' && *p == '\n')
            ++p;
    }
    if (fr.lengths_differ) {
        *detail = "Conflicting Content-Length headers";
        return parse_result::ambiguous_length;
    }
    if (fr.length && fr.transfer_encoding) {
        *detail = "Both Content-Length and Transfer-Encoding";
        return parse_result::ambiguous_length;
    }
    return parse_result::ok;
}

// False when the URI holds an encoded zero byte, which would cut the path short.
bool decode_url(char *s)
{
    bool ok = true;
    char *out = s;
    for (char *p = s; *p; ++p) {
        if (*p == '%' && std::isxdigit(static_cast<unsigned char>(p[1])) && std::isxdigit(static_cast<unsigned char>(p[2]))) {
            char h[3] = {p[1], p[2], 0};
            *out = char(std::strtol(h, nullptr, 16));
            ok = ok && *out != '\0';
            ++out;
            p += 2;
        } else {
            *out++ = *p;
        }
    }
    *out = '\0';
    return ok;
}

// The one spelling of a decoded URI that every later step sees (protected
// prefixes, handler patterns, the path): "\\" is "/", runs of separators are
// one, "." segments go, and every ".." that directly follows a separator is
// dropped, not followed.
void normalise_uri(char *s)
{
    char *out = s;
    for (char *p = s; *p;) {
        if (!is_separator(*p)) {
            *out++ = *p++;
            continue;
        }
        *out++ = '/';
        ++p;
        while (true) {
            if (is_separator(*p))
                ++p;
            else if (p[0] == '.' && p[1] == '.')
                p += 2;
            else if (p[0] == '.' && (p[1] == '\0' || is_separator(p[1])))
                ++p;
            else
                break;
        }
    }
    *out = '\0';
}

// Root + URI; false when the result would not fit (a longer path is refused, never cut).
bool uri_to_path(client_connection *conn, char *path, size_t size)
{
    const char *uri = conn->req.uri;
    std::string root = option_text(conn->ctx, ROOT);
    std::string result;
    // With the empty root the URI is a path of the file system as it stands:
    // /home/u/a.mp4 names that file.
    if (root.empty())
        result = uri;
    else
        result = root + "/" + (uri + 1);
    std::string aliases;
    if (option_present(conn->ctx, ALIASES, &aliases)) {
        const char *list = aliases.c_str();
        std::string item, key, value;
        while (next_list_item(list, item, &key, &value)) {
            if (!key.empty() && std::strncmp(uri + 1, key.c_str(), key.size()) == 0) {
                result = value + (uri + 1 + key.size());
                break;
            }
        }
    }
    if (result.size() >= size || result.size() > size_t(kMaxPath))
        return false;
    std::memcpy(path, result.c_str(), result.size() + 1);
    fix_separators(path);
    return true;
}

void log_request(client_connection *conn)
{
    server_context *ctx = conn->ctx;
    const request_info &ri = conn->req;
    std::lock_guard<std::mutex> lock(ctx->log_mutex);
    if (!ctx->access_log)
        return;
    char date[64];
    time_t t = time_t(conn->birth_time);
    struct tm tm;
    localtime_r(&t, &tm);
    std::strftime(date, sizeof date, "%d/%b/%Y:%H:%M:%S %z", &tm);
    std::fprintf(ctx->access_log, "%s - %s [%s] \"%s %s HTTP/%d.%d\" %d %llu", dotted(conn->client.peer_ip).c_str(),
                 ri.remote_user ? ri.remote_user : "-", date, ri.request_method ? ri.request_method : "-",
                 ri.uri ? log_safe(ri.uri).c_str() : "-", ri.http_version_major, ri.http_version_minor, ri.status_code,
                 static_cast<unsigned long long>(conn->num_bytes_sent));
    for (const char *h : {"Referer", "User-Agent"}) {
        const char *v = ws_header_value(conn, h);
        if (v)
            std::fprintf(ctx->access_log, " \"%s\"", log_safe(v).c_str());
        else
            std::fputs(" -", ctx->access_log);
    }
    std::fputc('\n', ctx->access_log);
    std::fflush(ctx->access_log);
}

// mkdir -p of every folder on the way to the path's last separator.
bool put_dir(const char *path, std::string *failed)
{
    for (const char *s = std::strchr(path + 1, '/'); s; s = std::strchr(s + 1, '/')) {
        std::string dir(path, s);
        struct stat st;
        if (::stat(dir.c_str(), &st) == 0)
            continue;
        if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
            *failed = dir;
            return false;
        }
    }
    return true;
}

// PUT and DELETE follow the rule of reads: the part of the target's folder
// that exists must resolve inside the root or an alias, so neither a link in
// the root nor an alias's ".." reaches out. A PUT over an existing link writes
// where the link leads, so that must be inside too; a DELETE removes the name
// itself.
bool write_allowed(client_connection *conn, const char *path, bool put)
{
    std::string p(path);
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    struct stat st;
    if (put && ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && !path_allowed(conn, p.c_str()))
        return false;
    std::string dir = p;
    do {
        size_t slash = dir.find_last_of('/');
        dir = slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : dir.substr(0, slash);
    } while (dir != "/" && dir != "." && ::stat(dir.c_str(), &st) != 0);
    return path_allowed(conn, dir.c_str());
}

// A name that would run on the next GET: the file, or a folder PUT would make,
// whose extension is one of the CGI or SSI extensions.
bool creates_runnable_name(client_connection *conn, const char *path)
{
    std::string cgiExt, ssiExt;
    option_present(conn->ctx, CGI_EXT, &cgiExt);
    option_present(conn->ctx, SSI_EXT, &ssiExt);
    std::string p(path);
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    struct stat st;
    for (size_t end = p.size(); end > 0 && end != std::string::npos; end = p.find_last_of('/', end - 1)) {
        std::string part = p.substr(0, end);
        if (end < p.size() && ::stat(part.c_str(), &st) == 0)
            break; // folders that exist already are not made by this PUT
        std::string name = part.substr(part.find_last_of('/') + 1);
        if (matches_extension(name.c_str(), cgiExt) || matches_extension(name.c_str(), ssiExt))
            return true;
        if (end == 0)
            break;
    }
    return false;
}

void store_put_file(client_connection *conn, const char *path)
{
    file_stat st;
    int status = file_stat_of(path, &st) == 0 ? 200 : 201;
    conn->req.status_code = status;
    if (ws_header_value(conn, "Range")) {
        send_error_page(conn, 501, "Not Implemented", "%s", "Range support for PUT requests is not implemented");
        return;
    }
    std::string failed;
    if (!put_dir(path, &failed)) {
        send_error_page(conn, 500, "Internal Server Error", "put_dir(%s): %s", failed.c_str(), error_text(errno).c_str());
        return;
    }
    size_t len = std::strlen(path);
    if (len > 0 && path[len - 1] == '/') {
        ws_print(conn, "HTTP/1.1 %d OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", status);
        return;
    }
    // An existing file stays as it was when the body is refused.
    if (!body_length_acceptable(conn, false))
        return;
    int fd = ::open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        send_error_page(conn, 500, "Internal Server Error", "fopen(%s): %s", path, error_text(errno).c_str());
        return;
    }
    if (read_request_body(conn, fd, false)) {
        conn->req.status_code = status;
        ws_print(conn, "HTTP/1.1 %d OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", status);
    }
    ::close(fd);
}

void dispatch_request(client_connection *conn)
{
    request_info &ri = conn->req;
    if (char *q = std::strchr(ri.uri, '?')) {
        *q = '\0';
        ri.query_string = q + 1;
    }
    if (!decode_url(ri.uri)) {
        send_error_page(conn, 400, "Bad Request", "%s", "Zero byte in the URI");
        return;
    }
    normalise_uri(ri.uri);
    char path[kMaxPath + 1];
    if (!uri_to_path(conn, path, sizeof path)) {
        send_error_page(conn, 414, "Request-URI Too Large", "%s", "Path too long");
        return;
    }
    if (!check_authorization(conn, path)) {
        ask_for_credentials(conn);
        return;
    }
    handler_entry h;
    if (find_uri_handler(conn->ctx, ri.uri, 1, &h)) {
        conn->authorized = 0;
        h.func(conn, &ri, h.user_data);
        if (!conn->authorized)
            return;
    }
    if (find_uri_handler(conn->ctx, ri.uri, 0, &h)) {
        if ((std::strcmp(ri.request_method, "POST") == 0 || std::strcmp(ri.request_method, "PUT") == 0)
            && !read_request_body(conn, -1, false))
            return;
        h.func(conn, &ri, h.user_data);
        return;
    }
    if (std::strstr(path, ".htpasswd")) {
        send_error_page(conn, 403, "Forbidden", "%s", "Access Forbidden");
        return;
    }
    bool put = std::strcmp(ri.request_method, "PUT") == 0;
    bool del = std::strcmp(ri.request_method, "DELETE") == 0;
    if ((put || del) && (!option_present(conn->ctx, AUTH_PUT, nullptr) || !is_put_authorized(conn))) {
        ask_for_credentials(conn);
        return;
    }
    if ((put || del) && !write_allowed(conn, path, put)) {
        send_error_page(conn, 403, "Forbidden", "%s", "Access Forbidden");
        return;
    }
    if (put && creates_runnable_name(conn, path)) {
        send_error_page(conn, 403, "Forbidden", "%s", "Uploads may not make CGI programs or SSI pages");
        return;
    }
    if (put) {
        store_put_file(conn, path);
        return;
    }
    if (del) {
        if (::remove(path) == 0)
            send_error_page(conn, 200, "OK", "%s", "");
        else
            send_error_page(conn, 500, "Internal Server Error", "remove(%s): %s", path, error_text(errno).c_str());
        return;
    }
    file_stat st;
    if (file_stat_of(path, &st) != 0 || !path_allowed(conn, path)) {
        send_error_page(conn, 404, "Not Found", "%s", "File not found");
        return;
    }
    size_t uriLen = std::strlen(ri.uri);
    if (st.is_directory && ri.uri[uriLen - 1] != '/') {
        // Encoded again: the decoded URI could hold a line end and so add headers.
        std::string location = url_encode(ri.uri);
        ws_print(conn, "HTTP/1.1 301 Moved Permanently\r\nLocation: %s/\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
                 location.c_str());
        ri.status_code = 301;
        return;
    }
    if (st.is_directory) {
        if (!find_index_file(conn, path, sizeof path, &st)) {
            if (option_is_true(conn->ctx, DIR_LIST))
                list_directory(conn, path);
            else
                send_error_page(conn, 403, "Directory Listing Denied", "%s", "Directory listing denied");
            return;
        }
        if (!path_allowed(conn, path)) {
            send_error_page(conn, 404, "Not Found", "%s", "File not found");
            return;
        }
    }
    std::string cgiExt, ssiExt;
    option_present(conn->ctx, CGI_EXT, &cgiExt);
    option_present(conn->ctx, SSI_EXT, &ssiExt);
    if (matches_extension(path, cgiExt)) {
        if (std::strcmp(ri.request_method, "POST") != 0 && std::strcmp(ri.request_method, "GET") != 0)
            send_error_page(conn, 501, "Not Implemented", "Method %s is not implemented", ri.request_method);
        else
            run_cgi(conn, path);
    } else if (matches_extension(path, ssiExt)) {
        send_ssi_page(conn, path);
    } else if (is_unmodified_since(conn, &st)) {
        send_error_page(conn, 304, "Not Modified", "%s", "");
    } else {
        send_whole_file(conn, path, &st);
    }
}

} // namespace

void set_deadline(client_connection *conn, long long seconds)
{
    const long long kLongest = 100000000; // some three years: no clock overflow for any length
    if (seconds > kLongest)
        seconds = kLongest;
    conn->deadline = Clock::now() + std::chrono::seconds(seconds);
}

int ms_left(const client_connection *conn)
{
    long long left = std::chrono::duration_cast<std::chrono::milliseconds>(conn->deadline - Clock::now()).count();
    return left <= 0 ? 0 : left > INT_MAX ? INT_MAX : int(left);
}

// One receive that ends by the connection's deadline, and waits no longer than
// the idle time for any one piece.
int receive_some(client_connection *conn, char *buf, int len)
{
    int left = ms_left(conn);
    if (left <= 0)
        return -1;
    int idle = idle_seconds(conn->ctx);
    int wait = idle < 1 ? 1000 : idle * 1000;
    if (left < wait)
        wait = left;
    if (conn->ssl)
        return tls_read(conn->ssl, conn->client.sock, buf, len, wait);
    platform::netSockets().setTimeouts(conn->client.sock, wait, 60000);
    return int(platform::netSockets().receive(conn->client.sock, buf, size_t(len)));
}

size_t send_all(client_connection *conn, const void *data, size_t len)
{
    if (!conn->ssl)
        return platform::netSockets().sendAll(conn->client.sock, data, len);
    const char *p = static_cast<const char *>(data);
    size_t done = 0;
    while (done < len) {
        int piece = len - done > (1u << 20) ? (1 << 20) : int(len - done);
        int n = tls_write(conn->ssl, conn->client.sock, p + done, piece, 60000);
        if (n <= 0)
            break;
        done += size_t(n);
    }
    return done;
}

int request_head_length(const char *buf, int len)
{
    bool bad = false;
    for (int i = 0; i < len; ++i) {
        unsigned char c = static_cast<unsigned char>(buf[i]);
        if (c < 128 && !std::isprint(c) && c != '\r' && c != '\n')
            bad = true;
        if (c == '\n') {
            if (i + 1 < len && buf[i + 1] == '\n')
                return i + 2;
            if (i + 2 < len && buf[i + 1] == '\r' && buf[i + 2] == '\n')
                return i + 3;
        }
        if (bad && c == '\n') {
            // A bad byte counts only when no end of the head follows it.
            bool endLater = false;
            for (int j = i; j + 1 < len && !endLater; ++j)
                endLater = buf[j] == '\n' && (buf[j + 1] == '\n' || (j + 2 < len && buf[j + 1] == '\r' && buf[j + 2] == '\n'));
            if (!endLater)
                return -1;
        }
    }
    return bad ? -1 : 0;
}

void reset_connection(client_connection *conn)
{
    std::free(conn->req.remote_user);
    if (conn->free_post_data)
        std::free(const_cast<char *>(conn->req.post_data));
    conn->req = request_info{};
    conn->free_post_data = 0;
    conn->authorized = 0;
    conn->nonce_taken = 0;
    conn->nonce_stale = 0;
    conn->num_bytes_sent = 0;
    conn->request_len = 0;
    conn->data_len = 0;
    conn->raw_uri[0] = '\0';
}

void serve_connection(client_connection *conn)
{
    reset_connection(conn);
    int head = read_request_head(conn);
    if (head <= 0)
        return; // peer gone, head too large, a bad byte, or too slow: closed without an answer
    conn->request_len = head;
    std::string received(conn->buf, size_t(conn->data_len)); // parsing cuts the buffer into texts
    conn->buf[head - 1] = '\0';
    conn->req.remote_ip = conn->client.peer_ip;
    conn->req.remote_port = conn->client.peer_port;
    const char *detail = nullptr;
    parse_result parsed = parse_request_line(conn, conn->buf, &detail);
    if (parsed != parse_result::ok) {
        request_info keep{};
        conn->req = keep;
        if (parsed == parse_result::ambiguous_length)
            send_error_page(conn, 400, "Bad Request", "%s", detail);
        else
            send_error_page(conn, 400, "Bad Request", "Can not parse request: [%.*s]", int(received.size()),
                            received.c_str());
        return;
    }
    request_info &ri = conn->req;
    if (ri.http_version_major != 1 || (ri.http_version_minor != 0 && ri.http_version_minor != 1)) {
        send_error_page(conn, 505, "HTTP version not supported", "%s", "Weird HTTP version");
    } else {
        ri.post_data = conn->buf + head;
        ri.post_data_len = conn->data_len - head;
        conn->birth_time = now_seconds();
        dispatch_request(conn);
    }
    log_request(conn);
}

void send_error_page(client_connection *conn, int status, const char *reason, const char *fmt, ...)
{
    conn->req.status_code = status;
    handler_entry h;
    if (find_status_handler(conn->ctx, status, &h)) {
        h.func(conn, &conn->req, h.user_data);
        return;
    }
    char body[512];
    int len = 0;
    if (status >= 200 && status != 204 && status != 304) {
        len = format_into(conn, body, sizeof body, "Error %d: %s\n", status, reason);
        log_error(conn, "%s", body);
        va_list ap;
        va_start(ap, fmt);
        len += vformat_into(conn, body + len, sizeof body - size_t(len), fmt, ap);
        va_end(ap);
    }
    body[len] = '\0';
    conn->num_bytes_sent += uint64_t(len);
    ws_print(conn, "HTTP/1.1 %d %s\r\nContent-Type: text/plain\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s", status,
             reason, len, body);
}

bool body_length_acceptable(client_connection *conn, bool in_memory, long long *length)
{
    const char *cl = ws_header_value(conn, "Content-Length");
    if (!cl) {
        send_error_page(conn, 411, "Length Required", "%s", "");
        return false;
    }
    const char *expect = ws_header_value(conn, "Expect");
    if (expect && strcasecmp(expect, "100-continue") != 0) {
        send_error_page(conn, 417, "Expectation Failed", "%s", "");
        return false;
    }
    char *endp = nullptr;
    errno = 0;
    long long want = std::strtoll(cl, &endp, 10);
    if (endp == cl || *endp != '\0' || want < 0 || errno == ERANGE) {
        send_error_page(conn, 400, "Bad Request", "%s", "Bad Content-Length");
        return false;
    }
    long long limit = max_body_bytes(conn->ctx);
    if (in_memory && limit > INT_MAX / 2)
        limit = INT_MAX / 2;
    if (want > limit) {
        send_error_page(conn, 413, "Request Entity Too Large", "Bodies of at most %lld bytes are taken", limit);
        return false;
    }
    if (length)
        *length = want;
    return true;
}

int read_request_body(client_connection *conn, int fd, bool fd_is_pipe)
{
    request_info &ri = conn->req;
    long long want = 0;
    if (!body_length_acceptable(conn, fd < 0, &want))
        return 0;
    if (ws_header_value(conn, "Expect"))
        ws_print(conn, "HTTP/1.1 100 Continue\r\n\r\n");
    // The body must keep moving: in each stretch of the idle time it ends, or at
    // least that many seconds' worth of the minimum rate arrives. What counts is
    // what arrives, not what the head announces, so neither a client that sends
    // a byte now and then, nor one that sends a burst and then a trickle, nor a
    // program that does not read, holds a worker for long.
    int idle = idle_seconds(conn->ctx);
    const long long stretchSeconds = idle < 1 ? 1 : idle;
    const long long stretchBytes = stretchSeconds * kMinBodyRate;
    long long stretchGot = 0;
    set_deadline(conn, stretchSeconds);
    auto stretch_over = [&]() -> bool {
        if (ms_left(conn) > 0)
            return false;
        if (stretchGot < stretchBytes)
            return true;
        stretchGot = 0;
        set_deadline(conn, stretchSeconds);
        return false;
    };
    int held = ri.post_data_len;
    auto write_out = [&](const char *p, size_t n) -> bool {
        if (fd_is_pipe) {
            // Time spent here counts against the stretch as well.
            int wait = int(stretchSeconds * 1000);
            return platform::childProcesses().writePipe(fd, p, n, wait) == n;
        }
        size_t done = 0;
        while (done < n) {
            ssize_t w = ::write(fd, p + done, n - done);
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                return false;
            done += size_t(w);
        }
        return true;
    };
    bool ok = true;
    if (held >= want) {
        ri.post_data_len = int(want);
        if (fd >= 0)
            ok = write_out(ri.post_data, size_t(want));
    } else {
        char *body = nullptr;
        if (fd >= 0) {
            ok = write_out(ri.post_data, size_t(held));
        } else {
            body = static_cast<char *>(std::malloc(size_t(want) + 1));
            ok = body != nullptr;
            if (ok) {
                std::memcpy(body, ri.post_data, size_t(held));
                conn->free_post_data = 1;
                ri.post_data = body;
            }
        }
        long long got = held;
        char piece[16384];
        while (ok && got < want) {
            if (stretch_over()) {
                ok = false;
                break;
            }
            int ask = want - got > (long long)sizeof piece ? int(sizeof piece) : int(want - got);
            int n = receive_some(conn, fd >= 0 ? piece : body + got, ask);
            if (n <= 0) {
                // Only the end of a stretch may end a receive without failing.
                if (ms_left(conn) > 0)
                    ok = false;
                continue;
            }
            if (fd >= 0)
                ok = write_out(piece, size_t(n));
            got += n;
            stretchGot += n;
        }
        if (body) {
            body[got] = '\0';
            ri.post_data_len = int(got);
        }
    }
    if (!ok) {
        send_error_page(conn, 577, "Internal Server Error", "%s", "Error handling body data");
        return 0;
    }
    return 1;
}

void fix_separators(char *path)
{
    char *out = path;
    for (char *p = path; *p; ++p) {
        char c = *p == '\\' ? '/' : *p;
        if (c == '/' && out > path + 1 && out[-1] == '/')
            continue;
        if (c == '/' && out == path + 1 && out[-1] == '/')
            continue;
        *out++ = c;
    }
    *out = '\0';
}

bool path_allowed(client_connection *conn, const char *path)
{
    char resolved[PATH_MAX];
    if (!::realpath(path, resolved))
        return false;
    server_context *ctx = conn->ctx;
    {
        std::lock_guard<std::mutex> lock(ctx->allow_mutex);
        if (ctx->allowed_paths.count(resolved))
            return true;
        if (ctx->allow_list_only)
            return false;
    }
    std::string root = option_text(ctx, ROOT);
    if (root.empty())
        return true; // every local path, the server's documented mode
    std::vector<std::string> bases{root};
    std::string aliases;
    if (option_present(ctx, ALIASES, &aliases)) {
        const char *list = aliases.c_str();
        std::string item, key, value;
        while (next_list_item(list, item, &key, &value))
            bases.push_back(value);
    }
    for (const std::string &b : bases) {
        char base[PATH_MAX];
        if (!::realpath(b.c_str(), base))
            continue;
        size_t n = std::strlen(base);
        if (std::strncmp(resolved, base, n) == 0 && (resolved[n] == '\0' || resolved[n] == '/' || (n == 1 && base[0] == '/')))
            return true;
    }
    return false;
}

} // namespace ws
