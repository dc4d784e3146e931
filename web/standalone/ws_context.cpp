// The server's context: the option table, start and shutdown, handlers, the
// error log, bounded formatting, the password-file editor and the public
// helpers that handlers call.
#include "web/standalone/ws_internal.h"
#include "web/standalone/ws_md5.h"
#include "platform/netsocket.h"
#include "platform/threads.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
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

namespace {

const char kServerName[] = "TelvanoSender web server";
const char kDefaultRealm[] = "telvanosender.local";

// Declared ahead because the option table refers to them and stands before their bodies.
int validate_pair_list(server_context *ctx, const char *value);
int set_gpass_option(server_context *ctx, const char *value);
int set_access_log(server_context *ctx, const char *value);
int set_error_log(server_context *ctx, const char *value);
int set_admin_uri(server_context *ctx, const char *value);
int set_acl_option(server_context *ctx, const char *value);
int set_max_threads(server_context *ctx, const char *value);
int check_byte_count(server_context *ctx, const char *value);

// One row per option. slot is the index into both ctx->options and ctx->option_mutex. A setter
// checks or applies a new value and returns 0 to refuse it; ws_set_option calls it with the slot's
// mutex held, so it must not read its own option through option_present.
struct option_row
{
    const char *name;
    const char *description;
    const char *default_value;
    int slot;
    int (*setter)(server_context *, const char *);
};

// The row with a null name ends each loop over the table and must stay last. A null default leaves
// the option unset, and ws_start then skips its setter.
const option_row kOptions[] = {
    {"root", "\tWeb root directory", nullptr, ROOT, nullptr},
    {"index_files", "Index files", "index.html,index.htm,index.cgi", INDEX_FILES, nullptr},
    {"ssl_cert", "SSL certificate file", nullptr, SSL_CERT, set_ssl_option},
    {"ports", "Listening ports", nullptr, PORTS, set_ports},
    {"dir_list", "Directory listing", "yes", DIR_LIST, nullptr},
    {"protect", "URI to htpasswd mapping", nullptr, PROTECT, validate_pair_list},
    {"cgi_ext", "CGI extensions", ".cgi,.pl,.php", CGI_EXT, nullptr},
    {"cgi_interp", "CGI interpreter to use with all CGI scripts", nullptr, CGI_INTERP, nullptr},
    {"cgi_env", "Custom CGI enviroment variables", nullptr, CGI_ENV, validate_pair_list},
    {"ssi_ext", "SSI extensions", ".shtml,.shtm", SSI_EXT, nullptr},
    {"auth_realm", "Authentication domain name", kDefaultRealm, AUTH_REALM, nullptr},
    {"auth_gpass", "Global passwords file", nullptr, AUTH_GPASS, set_gpass_option},
    {"auth_PUT", "PUT,DELETE auth file", nullptr, AUTH_PUT, nullptr},
    {"access_log", "Access log file", nullptr, ACCESS_LOG, set_access_log},
    {"error_log", "Error log file", nullptr, ERROR_LOG, set_error_log},
    {"aliases", "Path=URI mappings", nullptr, ALIASES, validate_pair_list},
    {"admin_uri", "Administration page URI", nullptr, ADMIN_URI, set_admin_uri},
    {"acl", "\tAllow/deny IP addresses/subnets", nullptr, ACL, set_acl_option},
    {"max_threads", "Maximum simultaneous threads to spawn", "100", MAX_THREADS, set_max_threads},
    {"idle_time", "Time in seconds connection stays idle", "10", IDLE_TIME, nullptr},
    {"max_body_size", "Largest request body taken, in bytes", "1073741824", MAX_BODY, check_byte_count},
    {"mime_types", "Comma separated list of ext=mime_type pairs", nullptr, MIME_TYPES, validate_pair_list},
    {nullptr, nullptr, nullptr, 0, nullptr}};

// A null name is allowed and finds nothing, which lets admin_page pass on a form field that was
// missing.
const option_row *find_option(const char *name)
{
    for (const option_row *row = kOptions; name && row->name; ++row)
        if (std::strcmp(row->name, name) == 0)
            return row;
    return nullptr;
}

// Keeps null as null, because a null slot means "not set" while an empty text counts as set. The
// copy comes from malloc, so it is released with free or, by users of the library, with
// ws_release.
char *copy_text(const char *s)
{
    if (!s)
        return nullptr;
    size_t n = std::strlen(s);
    char *p = static_cast<char *>(std::malloc(n + 1));
    if (p)
        std::memcpy(p, s, n + 1);
    return p;
}

// Takes log_mutex, so code that already holds it must not log through log_error or log_error_ctx.
// A null error_log drops the message. The URI passes through log_safe so that a line break in it
// cannot start a new log line.
void default_error_logger(client_connection *conn, const request_info *ri, const char *message)
{
    server_context *ctx = conn->ctx;
    std::lock_guard<std::mutex> lock(ctx->log_mutex);
    if (!ctx->error_log)
        return;
    std::fprintf(ctx->error_log, "[%010lu] [error] [client %s] ", static_cast<unsigned long>(now_seconds()),
                 dotted(conn->client.peer_ip).c_str());
    if (ri && ri->request_method)
        std::fprintf(ctx->error_log, "%s %s: ", ri->request_method, log_safe(ri->uri ? ri->uri : "").c_str());
    std::fprintf(ctx->error_log, "%s\n", message);
    std::fflush(ctx->error_log);
}

// Every item needs a non-empty key and value. "a=1,b=2" and "a=1," pass; "a=1,,b=2" fails on the
// empty item in the middle. Null or empty text has no items and is accepted, so the option can be
// cleared.
int validate_pair_list(server_context *ctx, const char *value)
{
    const char *list = value ? value : "";
    std::string item, key, val;
    while (next_list_item(list, item, &key, &val)) {
        if (key.empty() || val.empty() || item.find('=') == std::string::npos) {
            log_error_ctx(ctx, "Invalid list specified: [%s], expecting key1=value1,key2=value2,...", value);
            return 0;
        }
    }
    return 1;
}

// The file has to exist when the option is set; null clears the option without a check.
int set_gpass_option(server_context *, const char *value)
{
    struct stat st;
    return !value || ::stat(value, &st) == 0 ? 1 : 0;
}

// Swaps one of the two logs under log_mutex, so no writer that takes the mutex meets a closed
// file. The old log is closed before the new one is tried, and a failed open leaves that log off.
// Files are opened for appending, which keeps earlier entries.
int open_log_file(server_context *ctx, FILE **log, const char *name, const char *value)
{
    std::lock_guard<std::mutex> lock(ctx->log_mutex);
    if (*log && *log != stderr)
        std::fclose(*log);
    *log = nullptr;
    if (!value || !*value)
        return 1;
    if (std::strlen(value) > size_t(kMaxPath)) {
        errno = ENAMETOOLONG;
    } else {
        *log = std::fopen(value, "ae");
        if (*log)
            return 1;
    }
    // Saved at once, since the calls that write the message may change errno.
    int err = errno;
    // Not through log_error: the error log may be the one that failed, and its lock is ours.
    FILE *to = ctx->error_log ? ctx->error_log : nullptr;
    if (to)
        std::fprintf(to, "[%010lu] [error] [client 0.0.0.0] open_log_file(%s): %s\n",
                     static_cast<unsigned long>(now_seconds()), name, error_text(err).c_str());
    return 0;
}

int set_access_log(server_context *ctx, const char *value) { return open_log_file(ctx, &ctx->access_log, "access_log", value); }
int set_error_log(server_context *ctx, const char *value) { return open_log_file(ctx, &ctx->error_log, "error_log", value); }

int set_acl_option(server_context *ctx, const char *value)
{
    // check_acl is called here to test the list's form. Whether the sample address would be
    // allowed does not matter; a result of -1 is what refuses the value.
    return !value || check_acl(ctx, value, 0x07070707) != -1 ? 1 : 0;
}

int set_max_threads(server_context *ctx, const char *value)
{
    if (!value)
        return 1;
    // max_threads is shared with the threads that serve connections, so it changes under
    // thread_mutex. Null returns earlier and leaves the present limit.
    std::lock_guard<std::mutex> lock(ctx->thread_mutex);
    ctx->max_threads = std::atoi(value);
    return 1;
}

// A byte count in decimal digits (an absent value is the largest there is).
int check_byte_count(server_context *ctx, const char *value)
{
    if (!value)
        return 1;
    char *end = nullptr;
    // strtoll sets ERANGE on overflow but does not clear errno on success, so an old value could
    // be mistaken for an overflow.
    errno = 0;
    long long n = std::strtoll(value, &end, 10);
    // strtoll alone would take leading blanks and a plus sign; the digit test on the first
    // character refuses " 5" and "+5". "12k" fails because end stops at the k.
    if (end == value || *end != '\0' || n < 0 || errno == ERANGE || !std::isdigit(static_cast<unsigned char>(*value))) {
        log_error_ctx(ctx, "Invalid byte count: [%s]", value);
        return 0;
    }
    return 1;
}

// Shows each option as a small form of its own, with the option's name in the hidden field o and
// its text in v. A POST is applied before the table is built, so the table already shows the new
// value.
void admin_page(client_connection *conn, const request_info *ri, void *)
{
    ws_print(conn, "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n");
    ws_print(conn, "<html><body><h1>%s v. %s</h1>\n", kServerName, ws_version_text());
    if (std::strcmp(ri->request_method, "POST") == 0) {
        char *name = ws_form_value(conn, "o");
        char *value = ws_form_value(conn, "v");
        // Names and values can come from the request, so they are escaped before they are put into
        // the page.
        std::string shownName = html_escape(name ? name : "(null)");
        std::string shownValue = html_escape(value ? value : "NULL");
        if (ws_set_option(conn->ctx, name, value) == -1)
            ws_print(conn, "<p style=\"background: red\">Error setting option \"%s\"</p>", shownName.c_str());
        else
            ws_print(conn, "<p style=\"color: green\">Saved: %s=%s</p>", shownName.c_str(), shownValue.c_str());
        ws_release(name);
        ws_release(value);
    }
    ws_print(conn, "<table border=\"1\"<tr><th>Option</th><th>Description</th><th colspan=2>Value</th></tr>");
    for (const option_row *row = kOptions; row->name; ++row) {
        // Escaping covers single quotes as well, which matters because the value stands in a
        // single-quoted attribute.
        std::string value = html_escape(option_text(conn->ctx, row->slot).c_str());
        ws_print(conn,
                 "<form method=post><tr><td>%s</td><td>%s</td><input type=hidden name=o value='%s'><td><input "
                 "type=text name=v value='%s'></td><td><input type=submit value=save></td></form></tr>",
                 row->name, row->description, row->name, value.c_str());
    }
    ws_print(conn, "</table></body></html>");
}

int set_admin_uri(server_context *ctx, const char *value)
{
    if (value && *value)
        ws_bind_uri_handler(ctx, value, admin_page, nullptr);
    return 1;
}

// '*' stands for a run of characters, empty or not and including slashes; other characters must be
// equal, and the whole text must be used up. For "/a*z" and "/abz" the rest "z" is tried at "bz",
// fails, and then fits at "z".
bool match_pattern(const char *pattern, const char *text)
{
    for (; *pattern; ++pattern, ++text) {
        if (*pattern == '*') {
            for (const char *t = text;; ++t) {
                if (match_pattern(pattern + 1, t))
                    return true;
                if (!*t)
                    return false;
            }
        }
        if (*pattern != *text)
            return false;
    }
    return *text == '\0';
}

// Adds a handler, or with a null func removes the first entry that fits. For a URI the removal
// compares the pattern's text and does not match it as a pattern. Adding does not replace: a
// second entry for the same URI goes behind the first, and the searches take the first.
void add_handler(server_context *ctx, const char *uri, int status, ws_callback_t func, int is_auth, void *data)
{
    std::lock_guard<std::mutex> lock(ctx->handler_mutex);
    if (func == nullptr) {
        for (auto it = ctx->handlers.begin(); it != ctx->handlers.end(); ++it) {
            bool same = uri ? (it->has_uri && it->is_auth == is_auth && it->uri == uri)
                            : (!it->has_uri && (it->status_code == 0 || it->status_code == status));
            if (same) {
                ctx->handlers.erase(it);
                return;
            }
        }
        return;
    }
    if (int(ctx->handlers.size()) >= kMaxHandlers - 1) {
        // The logger runs while handler_mutex is held, so a custom error logger must not bind
        // handlers itself.
        log_error_ctx(ctx, "%s", "Too many callbacks! Increase MAX_CALLBACKS.");
        return;
    }
    handler_entry e;
    e.has_uri = uri != nullptr;
    if (uri)
        e.uri = uri;
    e.func = func;
    e.is_auth = is_auth;
    // Error handlers carry a status, with 0 standing for all of them. A URI handler gets -1, and
    // the has_uri flag keeps the two kinds apart.
    e.status_code = uri ? -1 : status;
    e.user_data = data;
    ctx->handlers.push_back(e);
}

} // namespace

bool find_uri_handler(server_context *ctx, const char *uri, int is_auth, handler_entry *out)
{
    std::lock_guard<std::mutex> lock(ctx->handler_mutex);
    for (const handler_entry &e : ctx->handlers)
        if (e.has_uri && e.is_auth == is_auth && match_pattern(e.uri.c_str(), uri)) {
            *out = e;
            return true;
        }
    return false;
}

// An entry bound for status 0 fits each status, so it hides specific handlers that are bound after
// it.
bool find_status_handler(server_context *ctx, int status, handler_entry *out)
{
    std::lock_guard<std::mutex> lock(ctx->handler_mutex);
    for (const handler_entry &e : ctx->handlers)
        if (!e.has_uri && (e.status_code == 0 || e.status_code == status)) {
            *out = e;
            return true;
        }
    return false;
}

int64_t now_seconds() { return int64_t(std::time(nullptr)); }

std::string dotted(uint32_t ip)
{
    char b[16];
    std::snprintf(b, sizeof b, "%u.%u.%u.%u", ip >> 24, (ip >> 16) & 255, (ip >> 8) & 255, ip & 255);
    return b;
}

std::string error_text(int code)
{
    char buf[256];
    // This uses the GNU form of strerror_r, which returns the text and may leave buf unused, so
    // the returned pointer has to be taken and not buf.
    return std::string(strerror_r(code, buf, sizeof buf));
}

// Returns the number of characters really in buf, from 0 to size - 1, so callers can use it
// directly as a length. That differs from vsnprintf, whose result can be larger than the buffer. A
// cut text is logged with at most 200 of its characters.
int vformat_into(client_connection *conn, char *buf, size_t size, const char *fmt, va_list ap)
{
    if (size == 0)
        return 0;
    int n = std::vsnprintf(buf, size, fmt, ap);
    if (n < 0) {
        buf[0] = '\0';
        log_error(conn, "%s", "vsnprintf error");
        return 0;
    }
    if (size_t(n) >= size) {
        log_error(conn, "truncating vsnprintf buffer: [%.*s]", int(size - 1 > 200 ? 200 : size - 1), buf);
        return int(size - 1);
    }
    return n;
}

int format_into(client_connection *conn, char *buf, size_t size, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vformat_into(conn, buf, size, fmt, ap);
    va_end(ap);
    return n;
}

// All error messages pass through here and are cut at 511 characters. It calls vsnprintf itself
// and not vformat_into, because that function reports a cut text through log_error and would lead
// back here.
static void vlog_error(client_connection *conn, const char *fmt, va_list ap)
{
    char buf[512];
    int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    if (n < 0)
        buf[0] = '\0';
    buf[sizeof buf - 1] = '\0';
    ws_error_logger_t logger = conn->ctx->error_logger ? conn->ctx->error_logger : default_error_logger;
    // Until a method has been parsed there is no request to show, so loggers must be ready for a
    // null request.
    logger(conn, conn->req.request_method ? &conn->req : nullptr, buf);
}

void log_error(client_connection *conn, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vlog_error(conn, fmt, ap);
    va_end(ap);
}

void log_error_ctx(server_context *ctx, const char *fmt, ...)
{
    // Outside a request: a connection with no request and peer 0.0.0.0.
    client_connection fake;
    fake.ctx = ctx;
    va_list ap;
    va_start(ap, fmt);
    vlog_error(&fake, fmt, ap);
    va_end(ap);
}

// Copies the text while the slot is locked, because ws_set_option frees the old string on a change
// and a bare pointer could die under the reader. An empty text counts as present.
bool option_present(server_context *ctx, int slot, std::string *value)
{
    std::lock_guard<std::mutex> lock(ctx->option_mutex[slot]);
    if (!ctx->options[slot])
        return false;
    if (value)
        *value = ctx->options[slot];
    return true;
}

// Gives an empty string both for an unset option and for one set to empty text; a caller that must
// tell them apart uses option_present.
std::string option_text(server_context *ctx, int slot)
{
    std::string v;
    option_present(ctx, slot, &v);
    return v;
}

// Accepts "1", "yes", "true" and "ja" in upper or lower case. Other texts, "on" among them, are
// false, and so is an unset option.
bool option_is_true(server_context *ctx, int slot)
{
    std::string v;
    if (!option_present(ctx, slot, &v))
        return false;
    return strcasecmp(v.c_str(), "1") == 0 || strcasecmp(v.c_str(), "yes") == 0 || strcasecmp(v.c_str(), "true") == 0
        || strcasecmp(v.c_str(), "ja") == 0;
}

// Text that is not a number reads as 0, and a negative number is raised to 0.
int idle_seconds(server_context *ctx)
{
    int n = std::atoi(option_text(ctx, IDLE_TIME).c_str());
    return n < 0 ? 0 : n;
}

// An unset option means no limit, but text that is not a plain number means 0. That case can
// occur, because ws_set_option stores a value even when check_byte_count has refused it.
long long max_body_bytes(server_context *ctx)
{
    std::string text;
    if (!option_present(ctx, MAX_BODY, &text))
        return LLONG_MAX;
    char *end = nullptr;
    long long n = std::strtoll(text.c_str(), &end, 10);
    return end == text.c_str() || *end != '\0' || n < 0 ? 0 : n;
}

// Takes the next comma-separated item and moves list past it. "a=1,b" yields a with 1, then b with
// an empty value. Only the first '=' divides, so "x=y=z" gives the value "y=z"; a comma cannot be
// part of a value. list points into the caller's text, which must live and stay unchanged during
// the loop.
bool next_list_item(const char *&list, std::string &item, std::string *key, std::string *value)
{
    if (!list || !*list)
        return false;
    const char *end = std::strchr(list, ',');
    if (!end)
        end = list + std::strlen(list);
    item.assign(list, end);
    list = *end ? end + 1 : end;
    size_t eq = item.find('=');
    if (key)
        *key = item.substr(0, eq);
    if (value)
        *value = eq == std::string::npos ? std::string() : item.substr(eq + 1);
    return true;
}

// Escapes both kinds of quotes, so the result fits element text and quoted attributes alike. The
// text must not be null, which is why admin_page puts a substitute in first.
std::string html_escape(const char *text)
{
    std::string out;
    for (const char *p = text; *p; ++p) {
        switch (*p) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += *p;
        }
    }
    return out;
}

// Replaces control characters with '?', so one message stays on one log line. Bytes of 128 and
// above are kept.
std::string log_safe(const char *text)
{
    std::string out(text);
    for (char &c : out)
        if (static_cast<unsigned char>(c) < 32 || c == 127)
            c = '?';
    return out;
}

// Meant for whole paths: "/a b" becomes "/a%20b" while slashes stay. '?', '#' and '%' are encoded,
// but '&', '=' and '+' are not, so it does not suit a single query value.
std::string url_encode(const char *text)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; ++p) {
        if (std::isalnum(*p) || std::strchr("/-_.~!$&'()*+,;=:@", *p)) {
            out += char(*p);
        } else {
            out += '%';
            out += hex[*p >> 4];
            out += hex[*p & 15];
        }
    }
    return out;
}

namespace {

// HMAC-MD5 (RFC 2104) of the text under the key, as 32 hexadecimal digits.
std::string keyed_hash(const std::string &key, const std::string &text)
{
    // Starts as zeros because a key shorter than 64 bytes, or the 16-byte hash that replaces a
    // longer one, has to be filled up with zeros.
    unsigned char k[64] = {};
    if (key.size() > sizeof k) {
        Md5 m;
        m.update(key);
        m.finish(k);
    } else {
        std::memcpy(k, key.data(), key.size());
    }
    unsigned char inner_pad[64], outer_pad[64];
    for (size_t i = 0; i < sizeof k; ++i) {
        inner_pad[i] = k[i] ^ 0x36;
        outer_pad[i] = k[i] ^ 0x5c;
    }
    Md5 inner;
    inner.update(inner_pad, sizeof inner_pad);
    inner.update(text);
    unsigned char inner_hash[16];
    inner.finish(inner_hash);
    Md5 outer;
    outer.update(outer_pad, sizeof outer_pad);
    outer.update(inner_hash, sizeof inner_hash);
    return outer.hex();
}

// "<issued>.<serial>" is proven by the hash over it and the peer's address: a
// nonce taken to another address, or with another time, fails.
std::string nonce_proof(server_context *ctx, const std::string &basis, uint32_t peer)
{
    return keyed_hash(ctx->nonce_secret, basis + ":" + dotted(peer));
}

// A run of 1 to 18 decimal digits, so that it reads back without overflow.
bool all_digits(const char *begin, const char *end)
{
    // Eighteen digits stay below 10^18, which fits a signed 64-bit number. strspn may look past
    // end, so begin must lie in a terminated string; accept_nonce passes pieces that end at a dot.
    size_t n = size_t(end - begin);
    return n > 0 && n <= 18 && std::strspn(begin, "0123456789") >= n;
}

} // namespace

// Builds "<seconds>.<serial>.<32 hex digits>". Nothing is stored here, so a challenge that nobody
// answers takes up no memory; accept_nonce makes an entry at the first valid use.
std::string issue_nonce(server_context *ctx, uint32_t peer, int64_t now)
{
    // Unique per challenge, so that the counters of two clients never meet.
    std::string basis = std::to_string(now) + "." + std::to_string(ctx->nonces_issued++);
    return basis + "." + nonce_proof(ctx, basis, peer);
}

// Checks in a fixed order: form of the counter, form of the nonce, proof, age, and then the stored
// counters. stale is set only for a nonce that passed all but the last step, so the client can be
// given a new challenge instead of a plain refusal.
bool accept_nonce(server_context *ctx, const char *nonce, const char *nc, uint32_t peer, int64_t now, bool *stale)
{
    if (stale)
        *stale = false;
    // At most eight hexadecimal digits keeps the value at or below ffffffff, so strtoul cannot
    // overflow.
    size_t len = std::strlen(nc);
    if (len == 0 || len > 8 || std::strspn(nc, "0123456789abcdefABCDEF") != len)
        return false;
    unsigned long count = std::strtoul(nc, nullptr, 16);
    if (count == 0)
        return false; // a client counts from 1
    const char *dot = std::strchr(nonce, '.');
    const char *second = dot ? std::strchr(dot + 1, '.') : nullptr;
    if (!second || !all_digits(nonce, dot) || !all_digits(dot + 1, second))
        return false;
    std::string basis(nonce, second);
    // The proof comes before the numbers are used and before the maps are touched, so invented
    // nonces can neither fill the maps nor push out real entries.
    if (!equal_constant_time(second + 1, nonce_proof(ctx, basis, peer).c_str()))
        return false;
    int64_t issued = std::strtoll(nonce, nullptr, 10);
    uint64_t serial = std::strtoull(dot + 1, nullptr, 10);
    // Allows the clock to have been set back by up to 5 seconds since the nonce was issued. The
    // clean-up at the end adds the same 5 seconds.
    if (issued > now + 5 || now - issued > kNonceLifetimeSeconds)
        return false;
    // From here on the nonce is ours, this peer's and fresh: a refusal only
    // means its counter cannot be taken, which a new challenge mends.
    std::lock_guard<std::mutex> lock(ctx->nonce_mutex);
    auto it = ctx->nonces.find(serial);
    if (it != ctx->nonces.end()) {
        // The counter must rise with each use, which stops a recorded request from being sent
        // again. After 3 has been taken, both 3 and 2 are refused, also when the 2 was merely
        // late.
        if (count <= it->second.highest_nc) {
            if (stale)
                *stale = true;
            return false;
        }
        it->second.highest_nc = count;
        return true;
    }
    peer_nonces &mine = ctx->nonce_peers[peer];
    // A used nonce whose counter was forgotten must not start again at 1.
    if (serial < mine.forgotten_below) {
        if (stale)
            *stale = true;
        return false;
    }
    // The first count seen need not be 1; whatever it is becomes the mark that later requests must
    // exceed.
    ctx->nonces[serial] = nonce_entry{issued, count, peer};
    ++mine.kept;
    // Bounded: expired counters go, and past the bound the oldest of the peer
    // that holds the most (a client holding it is challenged again), so that
    // one address answering many challenges costs no other address its own.
    auto forget = [ctx](std::map<uint64_t, nonce_entry>::iterator entry) {
        peer_nonces &owner = ctx->nonce_peers[entry->second.peer];
        // The peer's record is updated while the entry still exists. Forgetting serial 41 sets the
        // floor to 42, so this peer's nonces up to 41 that are no longer stored count as stale.
        --owner.kept;
        owner.forgotten_below = std::max(owner.forgotten_below, entry->first + 1);
        owner.forgotten_issued = std::max(owner.forgotten_issued, entry->second.issued);
        ctx->nonces.erase(entry);
    };
    // The map is sorted by serial, and serials are handed out in rising order, so the oldest
    // entries stand at the front and the loop can stop at the first fresh one.
    while (!ctx->nonces.empty() && now - ctx->nonces.begin()->second.issued > kNonceLifetimeSeconds)
        forget(ctx->nonces.begin());
    // One call adds at most one entry, so dropping one is enough to return to the bound.
    if (ctx->nonces.size() > kMaxNonces) {
        // Starts with the present peer, which is known to have a record; the lookups in the loop
        // therefore insert nothing into the map being walked. On a tie the peer found first stays.
        uint32_t busiest = peer;
        for (const auto &p : ctx->nonce_peers)
            if (p.second.kept > ctx->nonce_peers[busiest].kept)
                busiest = p.first;
        for (auto e = ctx->nonces.begin(); e != ctx->nonces.end(); ++e)
            if (e->second.peer == busiest) {
                forget(e);
                // The loop must end here, because forget has erased the entry that e points to.
                break;
            }
    }
    // A peer's floor is needed only while a nonce below it could still be fresh.
    for (auto p = ctx->nonce_peers.begin(); p != ctx->nonce_peers.end();) {
        // The 5 extra seconds match the allowance for nonces that seem to come from the future.
        // Dropping a floor earlier would let a used nonce start over with a low counter.
        if (p->second.kept == 0 && now - p->second.forgotten_issued > kNonceLifetimeSeconds + 5)
            p = ctx->nonce_peers.erase(p);
        else
            ++p;
    }
    return true;
}

// Goes through the whole common length without stopping at the first difference, so the time taken
// does not show how many characters were right. Letters are compared without case, since
// hexadecimal digits may come in either.
bool equal_constant_time(const char *a, const char *b)
{
    size_t la = std::strlen(a), lb = std::strlen(b);
    unsigned char diff = la == lb ? 0 : 1;
    size_t n = la < lb ? la : lb;
    for (size_t i = 0; i < n; ++i)
        diff |= static_cast<unsigned char>(std::tolower(static_cast<unsigned char>(a[i]))
                                           ^ std::tolower(static_cast<unsigned char>(b[i])));
    return diff == 0;
}

} // namespace ws

using namespace ws;

// Builds the context in dependent steps: log target and nonce key, option defaults, their setters,
// the web root, the wake pipe and last the master thread. Each failure undoes the earlier steps
// and returns null. On success the caller owns the context and gives it back through ws_shutdown.
server_context *ws_start()
{
    server_context *ctx = new (std::nothrow) server_context();
    if (!ctx) {
        std::fprintf(stderr, "cannot allocate ferrow context\n");
        return nullptr;
    }
    ctx->error_logger = nullptr;
    // Set before anything that can fail, so messages from the start itself have somewhere to go.
    ctx->error_log = stderr;
    ctx->nonce_secret = draw_nonce_key();
    // All defaults are in place before the first setter runs, so a setter that reads another
    // option finds it filled.
    for (const option_row *row = kOptions; row->name; ++row)
        ctx->options[row->slot] = copy_text(row->default_value);
    for (const option_row *row = kOptions; row->name; ++row) {
        if (row->setter && ctx->options[row->slot] && row->setter(ctx, ctx->options[row->slot]) == 0) {
            server_cleanup(ctx);
            delete ctx;
            return nullptr;
        }
    }
    if (!ctx->options[ROOT]) {
        char exe[PATH_MAX];
        // readlink does not write a terminator; one byte is held back so that it can be added.
        ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
        if (n > 0) {
            exe[n] = '\0';
            char *slash = std::strrchr(exe, '/');
            // Leaves the program's folder: /opt/app/srv becomes /opt/app. For a program directly
            // under the root, such as /srv, the slash itself is kept, as the result would
            // otherwise be empty.
            if (slash)
                *(slash == exe ? slash + 1 : slash) = '\0';
            ctx->options[ROOT] = copy_text(exe);
        } else {
            log_error_ctx(ctx, "%s: getcwd: %s", "ws_start", error_text(errno).c_str());
            ctx->options[ROOT] = copy_text(".");
        }
    }
    if (::pipe2(ctx->wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        server_cleanup(ctx);
        delete ctx;
        return nullptr;
    }
    int err = 0;
    // Comes last because the new thread uses the context at once, so everything it may touch has
    // to be ready.
    if (!platform::threads().startDetached([ctx] { master_loop(ctx); }, &err)) {
        log_error_ctx(ctx, "Cannot start thread: %d", err);
        server_cleanup(ctx);
        ::close(ctx->wake_pipe[0]);
        ::close(ctx->wake_pipe[1]);
        delete ctx;
        return nullptr;
    }
    return ctx;
}

// Returns -1 for an unknown name, 0 when the setter refused and otherwise the setter's result, or
// 1 without a setter. The value is stored in each case but the first, and null unsets the option.
int ws_set_option(server_context *ctx, const char *name, const char *value)
{
    const option_row *row = find_option(name);
    if (!row) {
        log_error_ctx(ctx, "%s: No such option: [%s]", "ws_set_option", name ? name : "(null)");
        return -1;
    }
    int result = 1;
    {
        std::lock_guard<std::mutex> lock(ctx->option_mutex[row->slot]);
        if (row->setter)
            result = row->setter(ctx, value);
        // The old text is freed before the new one is copied, so value must not point into
        // ctx->options. The copy that ws_read_option returns is fine.
        std::free(ctx->options[row->slot]);
        ctx->options[row->slot] = copy_text(value);
    }
    // Done after the slot's lock has been released, so a thread woken by this does not have to
    // wait for it.
    if (row->slot == PORTS)
        wake_master(ctx);
    if (result == 0)
        log_error_ctx(ctx, "%s(%s): failure", "ws_set_option", name);
    return result;
}

// Returns a copy that the caller frees with ws_release. Null means either an unknown name or an
// option that is not set.
char *ws_read_option(server_context *ctx, const char *name)
{
    const option_row *row = find_option(name);
    if (!row)
        return nullptr;
    std::lock_guard<std::mutex> lock(ctx->option_mutex[row->slot]);
    return copy_text(ctx->options[row->slot]);
}

// Stops the server and waits for it. stop_flag goes from 0 to 1 as the request, and the value 2
// reports that the work has ended. The context is deleted at the end, so no other thread may still
// be using it.
void ws_shutdown(server_context *ctx)
{
    if (!ctx)
        return;
    ctx->stop_flag = 1;
    wake_master(ctx);
    {
        // Connections in service are woken so that a download in progress ends now.
        std::lock_guard<std::mutex> lock(ctx->thread_mutex);
        // The sockets are shut down and not closed: the descriptors stay with the threads that
        // serve them, and their pending reads and writes return.
        for (int fd : ctx->active_sockets)
            platform::netSockets().shutdownBoth(fd);
        // Notified under thread_mutex, so a thread that has just tested its condition under that
        // mutex and is about to wait does not miss the call.
        ctx->queue_not_empty.notify_all();
        ctx->queue_not_full.notify_all();
    }
    {
        std::unique_lock<std::mutex> lock(ctx->done_mutex);
        ctx->done.wait(lock, [ctx] { return ctx->stop_flag.load() == 2; });
    }
    // The pipe may go only now, since until stop_flag is 2 the master thread can still be using
    // it.
    for (int fd : ctx->wake_pipe)
        if (fd >= 0)
            ::close(fd);
    delete ctx;
}

// A null func removes the binding. A null uri is ignored here, because add_handler would take it
// for an error handler.
void ws_bind_uri_handler(server_context *ctx, const char *uri, ws_callback_t func, void *data)
{
    if (uri)
        add_handler(ctx, uri, -1, func, 0, data);
}
// Kept apart from page handlers by the flag 1, so one URI can have a handler of each kind.
void ws_bind_auth_handler(server_context *ctx, const char *uri, ws_callback_t func, void *data)
{
    if (uri)
        add_handler(ctx, uri, -1, func, 1, data);
}
// Status 0 binds the handler for each status that has no earlier entry.
void ws_bind_error_handler(server_context *ctx, int status, ws_callback_t func, void *data)
{
    add_handler(ctx, nullptr, status, func, 0, data);
}
// Null brings back default_error_logger.
void ws_set_error_logger(server_context *ctx, ws_error_logger_t func) { ctx->error_logger = func; }
void ws_set_key_password_handler(server_context *ctx, ws_password_callback_t func) { ctx->ssl_password_callback = func; }
void ws_grant_access(client_connection *conn) { conn->authorized = 1; }

// Names compare without case and the first of several equal headers is returned. The pointer leads
// into the request's own data, so it must not be freed or kept beyond the request.
const char *ws_header_value(const client_connection *conn, const char *name)
{
    const request_info &ri = conn->req;
    for (int i = 0; i < ri.num_headers; ++i)
        if (strcasecmp(ri.http_headers[i].name, name) == 0)
            return ri.http_headers[i].value;
    return nullptr;
}

// Looks through name=value items parted by '&' and returns the first match, decoded, in malloc
// memory. In "a=1&b=x%20y+z" the name b gives "x y z". Names are compared as they stand in the
// data, without decoding and without regard to case.
static char *find_form_value(const char *data, size_t len, const char *name)
{
    size_t nameLen = std::strlen(name);
    const char *end = data + len;
    for (const char *p = data; p < end;) {
        const char *amp = static_cast<const char *>(std::memchr(p, '&', size_t(end - p)));
        const char *itemEnd = amp ? amp : end;
        const char *eq = static_cast<const char *>(std::memchr(p, '=', size_t(itemEnd - p)));
        if (eq && size_t(eq - p) == nameLen && strncasecmp(p, name, nameLen) == 0) {
            std::string out;
            for (const char *q = eq + 1; q < itemEnd; ++q) {
                if (*q == '+') {
                    out += ' ';
                } else if (*q == '%' && q + 2 < itemEnd && std::isxdigit((unsigned char)q[1])
                           && std::isxdigit((unsigned char)q[2])) {
                    // Reached only when both digits lie inside the item and are hexadecimal; a
                    // lone '%' or a cut "%4" is kept as written.
                    char h[3] = {q[1], q[2], 0};
                    out += char(std::strtol(h, nullptr, 16));
                    q += 2;
                } else {
                    out += *q;
                }
            }
            char *r = static_cast<char *>(std::malloc(out.size() + 1));
            std::memcpy(r, out.c_str(), out.size() + 1);
            return r;
        }
        p = itemEnd + 1;
    }
    return nullptr;
}

// The body comes before the query string, so a field present in both has the body's value. Null
// means that the field is missing, while "v=" gives an empty text. The caller frees the result
// with ws_release.
char *ws_form_value(const client_connection *conn, const char *name)
{
    const request_info &ri = conn->req;
    if (ri.post_data && ri.post_data_len > 0) {
        if (char *v = find_form_value(ri.post_data, size_t(ri.post_data_len), name))
            return v;
    }
    if (ri.query_string)
        return find_form_value(ri.query_string, std::strlen(ri.query_string), name);
    return nullptr;
}

void ws_release(void *text) { std::free(text); }

// Text beyond 8191 characters is cut and the cut is logged, so longer content belongs in
// ws_send_bytes. The bytes are not added to num_bytes_sent here.
int ws_print(client_connection *conn, const char *fmt, ...)
{
    char buf[8192];
    va_list ap;
    va_start(ap, fmt);
    int n = vformat_into(conn, buf, sizeof buf, fmt, ap);
    va_end(ap);
    return int(send_all(conn, buf, size_t(n)));
}

int ws_send_bytes(client_connection *conn, const void *data, int len)
{
    return len <= 0 ? 0 : int(send_all(conn, data, size_t(len)));
}

// Hashes the strings one after another as if they were one text. The list must end with a null
// pointer, as the loop has no other way to stop; a null in the middle would end it early.
void ws_md5_hex(char out[33], ...)
{
    Md5 m;
    va_list ap;
    va_start(ap, out);
    while (const char *s = va_arg(ap, const char *))
        m.update(s, std::strlen(s));
    va_end(ap);
    std::string h = m.hex();
    // Copies 32 digits and the terminator, which is exactly what out must have room for.
    std::memcpy(out, h.c_str(), 33);
}

// Adds, changes or removes one user by writing a new file beside the old one and renaming it into
// place. A null or empty password removes the user's line for the current realm.
void ws_edit_password_file(server_context *ctx, const char *file, const char *user, const char *password)
{
    std::string realm = option_text(ctx, AUTH_REALM);
    std::string tmp = std::string(file) + ".tmp";
    // Opening for appending creates a missing file and leaves an existing one unchanged, so the
    // first user can be added without a file having been prepared.
    FILE *touch = std::fopen(file, "ae");
    if (touch)
        std::fclose(touch);
    FILE *in = std::fopen(file, "re");
    if (!in) {
        log_error_ctx(ctx, "Cannot open %s: %s", file, error_text(errno).c_str());
        return;
    }
    FILE *out = std::fopen(tmp.c_str(), "we");
    if (!out) {
        log_error_ctx(ctx, "Cannot open %s: %s", tmp.c_str(), error_text(errno).c_str());
        std::fclose(in);
        return;
    }
    bool haveNew = password && *password;
    char ha1[33] = "";
    // The realm is part of the hash, as digest authentication requires, so entries made under one
    // auth_realm no longer work after that option is changed.
    if (haveNew)
        ws_md5_hex(ha1, user, ":", realm.c_str(), ":", password, nullptr);
    bool found = false;
    char line[512];
    while (std::fgets(line, sizeof line, in)) {
        std::string l(line);
        size_t c1 = l.find(':');
        size_t c2 = c1 == std::string::npos ? c1 : l.find(':', c1 + 1);
        // User and realm must both be equal; the same user under another realm, and lines without
        // two colons, are copied through unchanged.
        if (c2 != std::string::npos && l.compare(0, c1, user) == 0 && l.substr(c1 + 1, c2 - c1 - 1) == realm) {
            found = true;
            if (haveNew)
                std::fprintf(out, "%s:%s:%s\n", user, realm.c_str(), ha1);
        } else {
            std::fputs(line, out);
        }
    }
    if (!found && haveNew)
        std::fprintf(out, "%s:%s:%s\n", user, realm.c_str(), ha1);
    std::fclose(in);
    bool ok = std::fflush(out) == 0;
    // fclose stands on the left so that it runs even when the flush has failed; its own result
    // counts because the last write errors may show up there.
    ok = std::fclose(out) == 0 && ok;
    // rename replaces the old file in one step, so a failure never loses it.
    if (!ok || std::rename(tmp.c_str(), file) != 0) {
        log_error_ctx(ctx, "Cannot open %s: %s", file, error_text(errno).c_str());
        std::remove(tmp.c_str());
    }
}

const char *ws_version_text() { return "2.8"; }

void ws_print_usage(FILE *stream)
{
    std::fprintf(stream, "%s version %s\n", kServerName, ws_version_text());
    std::fprintf(stream, "  -A <htpasswd_file> <realm> <user> <passwd>\n");
    for (const option_row *row = kOptions; row->name; ++row) {
        std::fprintf(stream, "  -%s\t%s", row->name, row->description);
        if (row->default_value)
            std::fprintf(stream, " (default: \"%s\")", row->default_value);
        std::fputc('\n', stream);
    }
}

// Sets the flag first and releases allow_mutex before the options are changed, so that lock is not
// held while ws_set_option takes its own and may log. The text "no" is one that option_is_true
// reads as false.
void ws_serve_only_allowed(server_context *ctx)
{
    {
        std::lock_guard<std::mutex> lock(ctx->allow_mutex);
        ctx->allow_list_only = true;
    }
    ws_set_option(ctx, "dir_list", "no");
    ws_set_option(ctx, "cgi_ext", "");
    ws_set_option(ctx, "ssi_ext", "");
}

// The path must be absolute and exist, as realpath fails otherwise. The resolved form is stored,
// without links or "..", so a requested path has to be resolved in the same way before it is
// compared. Returns 1 when stored and 0 when refused.
int ws_allow_path(server_context *ctx, const char *path)
{
    if (!path || path[0] != '/')
        return 0;
    char resolved[PATH_MAX];
    if (!::realpath(path, resolved))
        return 0;
    std::lock_guard<std::mutex> lock(ctx->allow_mutex);
    ctx->allowed_paths.insert(resolved);
    return 1;
}

// Empties the list but leaves allow_list_only as it is, so with the flag set no path remains
// listed until ws_allow_path is called again.
void ws_clear_allowed_paths(server_context *ctx)
{
    std::lock_guard<std::mutex> lock(ctx->allow_mutex);
    ctx->allowed_paths.clear();
}

int ws_allow_only_peer(server_context *ctx, const char *ipv4)
{
    in_addr a;
    // inet_pton takes nothing but a plain four-part address, so the text joined to the list below
    // cannot bring in a comma or a further rule.
    if (!ipv4 || ::inet_pton(AF_INET, ipv4, &a) != 1)
        return -1;
    // Denies all addresses first and then admits the one peer. This replaces the whole acl option,
    // so earlier rules are gone.
    std::string acl = std::string("-0.0.0.0/0,+") + ipv4;
    return ws_set_option(ctx, "acl", acl.c_str());
}

int ws_listening_port(server_context *ctx, int index)
{
    // The listeners are guarded by the lock of the ports option, since set_ports runs under it
    // when ws_set_option changes them. An index outside the table gives 0.
    std::lock_guard<std::mutex> lock(ctx->option_mutex[PORTS]);
    return index >= 0 && index < ctx->num_listeners ? ctx->listeners[index].local_port : 0;
}

// Tries consecutive ports until one is accepted: 8080 with 3 tries means 8080, 8081 and 8082.
// Ports above 65535 are not tried. Each failed attempt is logged by ws_set_option, and 0 means
// that none could be taken.
int ws_listen_first_free(server_context *ctx, int first_port, int tries)
{
    for (int port = first_port; port < first_port + tries && port <= 65535; ++port) {
        if (ws_set_option(ctx, "ports", std::to_string(port).c_str()) == 1)
            return port;
    }
    return 0;
}
