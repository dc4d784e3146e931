// HTTP Digest authentication (qop "auth", MD5) against password files of
// user:realm:ha1 lines. Nonces are issued by this server and proven by a keyed
// hash, so a forged, stale or moved one is refused, and each nc is taken once;
// the uri field must name this request.
#include "web/standalone/ws_internal.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

namespace ws {

namespace {

struct digest_fields
{
    std::string user, cnonce, response, uri, qop, nc, nonce;
    bool has_user = false, has_cnonce = false, has_response = false, has_uri = false, has_qop = false, has_nc = false,
         has_nonce = false;
};

bool parse_digest_header(client_connection *conn, digest_fields *f)
{
    const char *auth = ws_header_value(conn, "Authorization");
    if (!auth || strncasecmp(auth, "Digest ", 7) != 0)
        return false;
    std::string rest(auth + 7);
    if (rest.size() > 8191)
        rest.resize(8191);
    size_t i = 0;
    while (i < rest.size()) {
        while (i < rest.size() && (rest[i] == ',' || rest[i] == ' '))
            ++i;
        size_t eq = rest.find('=', i);
        if (eq == std::string::npos)
            break;
        std::string name = rest.substr(i, eq - i);
        std::string value;
        i = eq + 1;
        if (i < rest.size() && rest[i] == '"') {
            size_t close = rest.find('"', i + 1);
            if (close == std::string::npos)
                close = rest.size();
            value = rest.substr(i + 1, close - i - 1);
            i = close + 1;
        } else {
            size_t end = rest.find_first_of(", ", i);
            if (end == std::string::npos)
                end = rest.size();
            value = rest.substr(i, end - i);
            i = end;
        }
        auto keep = [&](const char *key, std::string &dst, bool &has) {
            if (name == key) {
                dst = value;
                has = true;
            }
        };
        keep("username", f->user, f->has_user);
        keep("cnonce", f->cnonce, f->has_cnonce);
        keep("response", f->response, f->has_response);
        keep("uri", f->uri, f->has_uri);
        keep("qop", f->qop, f->has_qop);
        keep("nc", f->nc, f->has_nc);
        keep("nonce", f->nonce, f->has_nonce);
    }
    if (f->has_user) {
        std::free(conn->req.remote_user);
        conn->req.remote_user = strdup(f->user.c_str());
    }
    return true;
}

bool check_digest(client_connection *conn, const digest_fields &f, const char *ha1)
{
    if (!f.has_user || !f.has_response || !f.has_uri || !f.has_nonce || !f.has_nc || !f.has_cnonce || !f.has_qop)
        return false;
    if (f.response.size() != 32 || f.qop != "auth")
        return false;
    // The credentials must be for this very request.
    if (f.uri != conn->raw_uri)
        return false;
    char ha2[33], expected[33];
    ws_md5_hex(ha2, conn->req.request_method, ":", f.uri.c_str(), nullptr);
    ws_md5_hex(expected, ha1, ":", f.nonce.c_str(), ":", f.nc.c_str(), ":", f.cnonce.c_str(), ":", f.qop.c_str(), ":",
               ha2, nullptr);
    if (!equal_constant_time(f.response.c_str(), expected))
        return false;
    // Only a proven answer moves the nonce's counter: under a nonce we issued
    // lately, with an nc that has not come before. A request checked twice (a
    // protected folder, then PUT) takes its nc once.
    if (conn->nonce_taken)
        return true;
    bool stale = false;
    conn->nonce_taken =
        accept_nonce(conn->ctx, f.nonce.c_str(), f.nc.c_str(), conn->client.peer_ip, nonce_clock(), &stale) ? 1 : 0;
    // The password was right: the challenge says so, or a browser would ask the person again.
    conn->nonce_stale = stale ? 1 : 0;
    return conn->nonce_taken != 0;
}

int match_password_file(client_connection *conn, FILE *fp)
{
    digest_fields f;
    if (!parse_digest_header(conn, &f))
        return 0;
    std::string realm = option_text(conn->ctx, AUTH_REALM);
    char line[256];
    while (std::fgets(line, sizeof line, fp)) {
        char user[256], domain[256], ha1[256];
        if (std::sscanf(line, "%255[^:]:%255[^:]:%255s", user, domain, ha1) != 3)
            continue;
        if (f.user == user && realm == domain)
            return check_digest(conn, f, ha1) ? 1 : 0;
    }
    return 0;
}

} // namespace

int check_authorization(client_connection *conn, const char *path)
{
    const char *uri = conn->req.uri;
    std::string protect, gpass, file;
    bool configured = false;
    if (option_present(conn->ctx, PROTECT, &protect)) {
        const char *list = protect.c_str();
        std::string item, key, value;
        while (next_list_item(list, item, &key, &value)) {
            if (!key.empty() && std::strncmp(uri, key.c_str(), key.size()) == 0) {
                file = value;
                configured = true;
                break;
            }
        }
    }
    FILE *fp = nullptr;
    if (configured) {
        fp = std::fopen(file.c_str(), "re");
        if (!fp)
            log_error(conn, "%s: cannot open %s: %s", "check_authorization", file.c_str(), error_text(errno).c_str());
    } else if (option_present(conn->ctx, AUTH_GPASS, &gpass)) {
        configured = true;
        fp = std::fopen(gpass.c_str(), "re");
        if (!fp)
            log_error(conn, "fopen(%s): %s", gpass.c_str(), error_text(errno).c_str());
    } else {
        struct stat st;
        std::string dir(path);
        if (!(::stat(path, &st) == 0 && S_ISDIR(st.st_mode))) {
            size_t slash = dir.find_last_of('/');
            dir = slash == std::string::npos ? std::string(".") : dir.substr(0, slash);
        }
        std::string candidate = (dir.empty() ? std::string("") : dir) + "/.htpasswd";
        if (::stat(candidate.c_str(), &st) == 0) {
            configured = true;
            fp = std::fopen(candidate.c_str(), "re");
        }
    }
    if (!configured)
        return 1;
    if (!fp)
        return 0;
    int ok = match_password_file(conn, fp);
    std::fclose(fp);
    return ok;
}

int is_put_authorized(client_connection *conn)
{
    std::string file = option_text(conn->ctx, AUTH_PUT);
    FILE *fp = std::fopen(file.c_str(), "re");
    if (!fp)
        return 0;
    int ok = match_password_file(conn, fp);
    std::fclose(fp);
    return ok;
}

void ask_for_credentials(client_connection *conn)
{
    conn->req.status_code = 401;
    std::string realm = option_text(conn->ctx, AUTH_REALM);
    std::string nonce = issue_nonce(conn->ctx, conn->client.peer_ip, nonce_clock());
    ws_print(conn,
             "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest qop=\"auth\", realm=\"%s\", nonce=\"%s\"%s\r\n"
             "Content-Length: 0\r\nConnection: close\r\n\r\n",
             realm.c_str(), nonce.c_str(), conn->nonce_stale ? ", stale=true" : "");
}

} // namespace ws
