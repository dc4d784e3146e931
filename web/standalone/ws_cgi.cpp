// CGI/1.1 programs and server-side includes: the pages that are made instead
// of sent.
#include "web/standalone/ws_internal.h"
#include "platform/childprocess.h"
#include "platform/netsocket.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace ws {

namespace {

// Both limits are applied in cgi_env::add. A text counts with its terminator and two bytes stay in
// reserve, so the first entry may have at most 4093 characters: 4093 + 1 is not more than 4096 - 0
// - 2.
constexpr int kEnvBytes = 4096;
constexpr int kEnvEntries = 62;
constexpr int kCgiSilenceSeconds = 60; // a program that writes nothing for this long is given up

struct cgi_env
{
    // Each element is one NAME=value text. There is no search for an earlier entry of the same
    // name, so a repeated name stays in the list twice.
    std::vector<std::string> entries;
    int used = 0;

    void add(const char *fmt, ...) __attribute__((format(printf, 2, 3)))
    {
        char buf[kEnvBytes];
        va_list ap;
        va_start(ap, fmt);
        // vsnprintf returns the length the whole text would have had, even when buf cut it off. A
        // cut text therefore gives n of 4096 or more and fails the size test below.
        int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
        va_end(ap);
        // Entries that do not fit are left out whole, never cut.
        if (n <= 0 || n + 1 > kEnvBytes - used - 2 || int(entries.size()) >= kEnvEntries)
            return;
        entries.emplace_back(buf, size_t(n));
        used += n + 1;
    }
};

// Splits at runs of white space and knows no quoting, so an interpreter path with a space in it
// falls into two words. Empty or blank text gives an empty vector, which spawn_process takes as
// "no interpreter".
std::vector<std::string> split_words(const std::string &s)
{
    std::vector<std::string> out;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i])))
            ++i;
        size_t j = i;
        while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j])))
            ++j;
        if (j > i)
            out.push_back(s.substr(i, j - i));
        i = j;
    }
    return out;
}

// Finds the command line that runs the program. The cgi_interp option, when set, applies to all
// programs and the file is not opened; otherwise the file's "#!" line is used. An empty result,
// also given when the file cannot be opened, makes spawn_process start the program directly.
std::string interpreter_for(client_connection *conn, const std::string &folder, const std::string &prog)
{
    std::string interp;
    if (option_present(conn->ctx, CGI_INTERP, &interp))
        return interp;
    std::string file = (folder.empty() ? std::string(".") : folder) + "/" + prog;
    FILE *fp = std::fopen(file.c_str(), "re");
    if (!fp)
        return "";
    char line[kMaxPath + 1] = "";
    if (!std::fgets(line, sizeof line, fp))
        line[0] = '\0';
    std::fclose(fp);
    if (line[0] != '#' || line[1] != '!')
        return "";
    // Skips the two characters "#!" and trims the line end, so "#!/usr/bin/perl -w\n" becomes
    // "/usr/bin/perl -w". A carriage return before the newline goes too, as it would otherwise
    // become part of the last word.
    std::string s(line + 2);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
        s.pop_back();
    return s;
}

// Builds the argument list and starts the child with in and out as its ends of the caller's pipes.
// With the interpreter line "/usr/bin/perl -w" and the program a.pl, argv is "/usr/bin/perl",
// "-w", "a.pl". The caller still owns both descriptors afterwards and gets a negative pid on
// failure, which has been logged by then.
pid_t spawn_process(client_connection *conn, const std::string &prog, const std::vector<std::string> &env, int in,
                    int out, const std::string &folder)
{
    std::string interp = interpreter_for(conn, folder, prog);
    std::vector<std::string> argv = split_words(interp);
    // Without an interpreter the program itself runs; "./" keeps it from being looked up in PATH.
    argv.push_back(argv.empty() ? "./" + prog : prog);
    int err = 0;
    pid_t pid = platform::childProcesses().spawn(argv, env, folder, in, out, &err);
    if (pid < 0) {
        std::string line;
        for (const std::string &a : argv)
            line += (line.empty() ? "" : " ") + a;
        log_error(conn, "%s: CreateProcess(%s): %d", "spawn_process", line.c_str(), err);
    }
    return pid;
}

// Reads the child's output with waits of a second, so that a stop of the server
// is seen, while watching the client: once it has closed (or reset) the
// connection nobody wants the output, and -1 tells the caller to end the
// program. -2 only after the child has been silent too long.
ssize_t read_child(client_connection *conn, int fd, char *buf, size_t len)
{
    platform::NetSockets &net = platform::netSockets();
    // The count starts at 0 in each call, so output from the child renews the full allowance for
    // the next read.
    for (int waited = 0; waited < kCgiSilenceSeconds; ++waited) {
        if (conn->ctx->stop_flag)
            return -1;
        int fds[2] = {fd, conn->client.sock};
        bool ready[2] = {false, false};
        if (net.waitReadable(fds, ready, 2, 1000) < 0)
            return -1;
        // Output is looked at before the client: when both are ready, the data is returned and the
        // client's state waits for a later round. Callers go on only while the result is above
        // zero.
        if (ready[0])
            return platform::childProcesses().readPipe(fd, buf, len, 0);
        // The request has been read whole: whatever else the client sends is dropped.
        if (ready[1] && net.dropReceived(conn->client.sock, 65536) < 0)
            return -1;
    }
    return -2;
}

void ssi_include(client_connection *conn, const char *page, const char *tag, int depth);
void ssi_exec(client_connection *conn, const char *tag);

// Copies the page to the client and runs the tags it meets. buf holds either plain text waiting to
// be sent or the start of a possible tag, and inTag tells which. The caller keeps ownership of fp
// and closes it.
void expand_ssi(client_connection *conn, const char *path, FILE *fp, int depth)
{
    // Stops pages that include each other in a circle. send_ssi_page starts at depth 0 and
    // ssi_include adds 1, so depths 0 to 10 are expanded and the eleventh nested include is
    // refused.
    if (depth > 10) {
        log_error(conn, "SSI #include level is too deep (%s)", path);
        return;
    }
    char buf[512];
    int len = 0;
    bool inTag = false;
    int ch;
    auto flush = [&] {
        if (len > 0)
            conn->num_bytes_sent += send_all(conn, buf, size_t(len));
        len = 0;
    };
    while ((ch = std::fgetc(fp)) != EOF) {
        if (inTag) {
            buf[len++] = char(ch);
            // The test is made once, at the fifth character. "<table" is given up at "<tabl", and
            // those five characters stay in buf as the start of plain text, so nothing is lost.
            if (len == 5 && std::memcmp(buf, "<!--#", 5) != 0) {
                inTag = false; // ordinary text after all; keep collecting it
            } else if (ch == '>') {
                // There is room for the terminator: a tag that reaches 510 characters without '>'
                // is dropped below, so len is at most 510 here and buf has 512 bytes.
                buf[len] = '\0';
                // The offsets skip "<!--#" (5) and the command word: 5 + 7 = 12 for include, 5 + 4
                // = 9 for exec. For <!--#include "a.html"--> the handler gets the text from the
                // blank before the quote onward.
                if (len > 5 && std::memcmp(buf, "<!--#", 5) == 0) {
                    if (std::strncmp(buf + 5, "include", 7) == 0)
                        ssi_include(conn, path, buf + 12, depth);
                    else if (std::strncmp(buf + 5, "exec", 4) == 0)
                        ssi_exec(conn, buf + 9);
                    else
                        log_error(conn, "%s: unknown SSI command: \"%s\"", path, buf);
                    len = 0;
                } else {
                    // A short element such as "<b>" closes before the fifth character and goes out
                    // as ordinary text.
                    flush();
                }
                inTag = false;
            } else if (len >= 510) {
                log_error(conn, "%s: SSI tag is too large", path);
                len = 0;
                inTag = false;
            }
            continue;
        }
        if (ch == '<') {
            // Pending text must leave first, both to keep the page's order and because the tag
            // tests compare from the start of buf.
            flush();
            inTag = true;
            buf[len++] = char(ch);
            continue;
        }
        buf[len++] = char(ch);
        if (len == int(sizeof buf))
            flush();
    }
    flush();
}

// Turns the three forms of the tag into a file name. virtual= is put under the web root, file= is
// taken as written, and a bare name is looked for beside the including page: "b.html" in
// /www/a/p.shtml gives /www/a/b.html.
void ssi_include(client_connection *conn, const char *page, const char *tag, int depth)
{
    // The formats below store up to 259 characters and a terminator, so kMaxPath must not fall
    // below 259 unless their widths are changed with it.
    char name[kMaxPath + 1];
    std::string file;
    if (std::sscanf(tag, " virtual=\"%259[^\"]\"", name) == 1) {
        file = option_text(conn->ctx, ROOT) + "/" + name;
    } else if (std::sscanf(tag, " file=\"%259[^\"]\"", name) == 1) {
        file = name;
    } else if (std::sscanf(tag, " \"%259[^\"]\"", name) == 1) {
        std::string p(page);
        size_t slash = p.find_last_of('/');
        file = (slash == std::string::npos ? std::string() : p.substr(0, slash + 1)) + name;
    } else {
        log_error(conn, "Bad SSI #include: [%s]", tag);
        return;
    }
    FILE *fp = std::fopen(file.c_str(), "rbe");
    if (!fp) {
        log_error(conn, "Cannot open SSI #include: [%s]: fopen(%s): %s", tag, file.c_str(), error_text(errno).c_str());
        return;
    }
    std::string ssiExt;
    option_present(conn->ctx, SSI_EXT, &ssiExt);
    if (matches_extension(file.c_str(), ssiExt)) {
        // The included file's own path is handed on, so bare names inside it are resolved against
        // its folder and not against the outer page's.
        expand_ssi(conn, file.c_str(), fp, depth + 1);
    } else {
        char buf[8192];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, fp)) > 0) {
            size_t sent = send_all(conn, buf, n);
            conn->num_bytes_sent += sent;
            // A short send means the client can take no more, so the rest of the file is not read.
            if (sent != n)
                break;
        }
    }
    std::fclose(fp);
}

// Runs the command in the tag and copies its output into the page as it arrives. A failure is only
// logged, since the page's status line has already been sent by then.
void ssi_exec(client_connection *conn, const char *tag)
{
    char cmd[512];
    if (std::sscanf(tag, " \"%511[^\"]\"", cmd) != 1) {
        log_error(conn, "Bad SSI #exec: [%s]", tag);
        return;
    }
    platform::ChildProcesses &cp = platform::childProcesses();
    int out[2];
    int err = 0;
    // The command gets /dev/null as its input, so one that reads finds the end at once instead of
    // waiting.
    int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_t pid = -1;
    if (devnull >= 0 && cp.makePipe(out, &err)) {
        // The page's own command, run by the command interpreter as the page asks.
        pid = cp.spawn({"/bin/sh", "-c", cmd}, {"PATH=/usr/local/bin:/usr/bin:/bin"}, "", devnull, out[1], &err);
        // The parent's copy of the write end must go. While it stayed open, the read end would not
        // report the end of the output after the command had exited.
        cp.closeFd(out[1]);
        if (pid < 0)
            cp.closeFd(out[0]);
    } else if (devnull < 0) {
        // The condition above stops at the failed open, so errno still belongs to that call.
        err = errno;
    }
    if (devnull >= 0)
        ::close(devnull);
    if (pid < 0) {
        log_error(conn, "Cannot SSI #exec: [%s]: %s", cmd, error_text(err).c_str());
        return;
    }
    char buf[8192];
    ssize_t n;
    while ((n = read_child(conn, out[0], buf, sizeof buf)) > 0) {
        size_t sent = send_all(conn, buf, size_t(n));
        conn->num_bytes_sent += sent;
        if (sent != size_t(n))
            break;
    }
    // Reached after the output has ended as well as after a client has gone or the command fell
    // silent, so the pipe and the process are given up on each of these ways out.
    cp.closeFd(out[0]);
    cp.terminate(pid);
}

} // namespace

// Collects the variables for one program. Since cgi_env leaves out what no longer fits, order is
// priority: the server's own variables come first, then the client's headers, then the cgi_env
// option. A later short entry can still get in after a long one was refused.
std::vector<std::string> build_cgi_environment(client_connection *conn, const char *path)
{
    cgi_env env;
    const request_info &ri = conn->req;
    std::string root = option_text(conn->ctx, ROOT);
    env.add("SERVER_NAME=%s", option_text(conn->ctx, AUTH_REALM).c_str());
    env.add("GATEWAY_INTERFACE=CGI/1.1");
    env.add("SERVER_PROTOCOL=HTTP/1.1");
    // php-cgi, in its usual forced-redirect setting, refuses to run without this variable.
    env.add("REDIRECT_STATUS=200");
    env.add("SERVER_PORT=%d", conn->client.local_port);
    env.add("SERVER_ROOT=%s", root.c_str());
    env.add("DOCUMENT_ROOT=%s", root.c_str());
    env.add("REQUEST_METHOD=%s", ri.request_method);
    env.add("REMOTE_ADDR=%s", dotted(conn->client.peer_ip).c_str());
    env.add("REMOTE_PORT=%d", ri.remote_port);
    env.add("REQUEST_URI=%s", ri.uri);
    // Cuts the web root off the front: with root /www the path /www/cgi/a.pl gives /cgi/a.pl. A
    // path shorter than the root is used whole, so the pointer cannot pass its end.
    size_t rootLen = root.size() <= std::strlen(path) ? root.size() : 0;
    env.add("SCRIPT_NAME=%s", path + rootLen);
    const char *slash = std::strrchr(path, '/');
    env.add("SCRIPT_FILENAME=%s", slash ? slash + 1 : path);
    env.add("PATH_TRANSLATED=%s", path);
    env.add("HTTPS=%s", conn->ssl ? "on" : "off");
    if (const char *s = ws_header_value(conn, "Content-Type"))
        env.add("CONTENT_TYPE=%s", s);
    if (ri.query_string)
        env.add("QUERY_STRING=%s", ri.query_string);
    if (const char *s = ws_header_value(conn, "Content-Length"))
        env.add("CONTENT_LENGTH=%s", s);
    for (const char *name : {"PATH", "COMSPEC", "SYSTEMROOT", "PERLLIB"})
        if (const char *s = std::getenv(name))
            env.add("%s=%s", name, s);
    if (ri.remote_user) {
        env.add("REMOTE_USER=%s", ri.remote_user);
        env.add("AUTH_TYPE=Digest");
    }
    for (int i = 0; i < ri.num_headers; ++i) {
        std::string name = ri.http_headers[i].name;
        // "User-Agent" becomes USER_AGENT and then HTTP_USER_AGENT. Content-Type and
        // Content-Length pass here too, so they appear with the HTTP_ prefix besides their plain
        // forms above.
        for (char &c : name)
            c = c == '-' ? '_' : char(std::toupper(static_cast<unsigned char>(c)));
        // A client's "Proxy" header must not become the program's HTTP_PROXY
        // setting (it would send the program's own requests through the client's host).
        if (name == "PROXY")
            continue;
        env.add("HTTP_%s=%s", name.c_str(), ri.http_headers[i].value);
    }
    std::string extra;
    if (option_present(conn->ctx, CGI_ENV, &extra)) {
        const char *list = extra.c_str();
        std::string item;
        // The item goes in as an argument and not as the format, so a percent sign in it stays
        // plain text.
        while (next_list_item(list, item))
            env.add("%.*s", int(item.size()), item.c_str());
    }
    return env.entries;
}

// Runs one program from request to reply: check the body, make two pipes, start the child, feed it
// the body, collect its head, then rewrite the head and relay the rest. Once the child runs, each
// way out goes through finish, which closes the pipes and ends the process.
void run_cgi(client_connection *conn, const char *path)
{
    // A body that will not be taken starts no program.
    const bool post = std::strcmp(conn->req.request_method, "POST") == 0;
    if (post && !body_length_acceptable(conn, false))
        return;
    platform::ChildProcesses &cp = platform::childProcesses();
    std::vector<std::string> env = build_cgi_environment(conn, path);
    std::string p(path), folder, prog;
    size_t slash = p.find_last_of('/');
    if (slash == std::string::npos) {
        prog = p;
    } else {
        // "/www/cgi/a.pl" gives the folder /www/cgi and the program a.pl; "/a.pl" keeps "/" as its
        // folder, since an empty one would mean that the path had no folder.
        folder = slash == 0 ? "/" : p.substr(0, slash);
        prog = p.substr(slash + 1);
    }
    // The program reads from in[0] and writes to out[1]; the server keeps in[1] and out[0]. The -1
    // marks an end that is not open, and closeFd is called with it on some paths.
    int in[2] = {-1, -1}, out[2] = {-1, -1};
    int err = 0;
    if (!cp.makePipe(in, &err) || !cp.makePipe(out, &err)) {
        cp.closeFd(in[0]);
        cp.closeFd(in[1]);
        send_error_page(conn, 500, "Internal Server Error", "Cannot create CGI pipe: %s", error_text(err).c_str());
        return;
    }
    pid_t pid = spawn_process(conn, prog, env, in[0], out[1], folder);
    // The child has its own copies. Keeping out[1] open here would hide the end of the program's
    // output from read_child.
    cp.closeFd(in[0]);
    cp.closeFd(out[1]);
    if (pid < 0) {
        cp.closeFd(in[1]);
        cp.closeFd(out[0]);
        send_error_page(conn, 500, "Internal Server Error", "%s", "Cannot start CGI program");
        return;
    }
    auto finish = [&] {
        cp.closeFd(in[1]);
        cp.closeFd(out[0]);
        cp.terminate(pid);
    };
    if (post && !read_request_body(conn, in[1], true)) {
        finish();
        return;
    }
    // Closing the write end is how the program sees the end of its input; without a POST body it
    // sees that at once. The -1 then keeps finish from closing a number that another thread may
    // have been given meanwhile.
    cp.closeFd(in[1]);
    in[1] = -1;

    std::vector<char> buf(kRequestBuffer + 1);
    int len = 0, head = 0;
    // The head may come in pieces, so the whole buffer is tested again after each read. A program
    // that ends, falls silent or fills kRequestBuffer before its head is complete gets the error
    // page below.
    while (len < kRequestBuffer) {
        ssize_t n = read_child(conn, out[0], buf.data() + len, size_t(kRequestBuffer - len));
        if (n <= 0)
            break;
        len += int(n);
        head = request_head_length(buf.data(), len);
        if (head > 0)
            break;
    }
    if (head <= 0) {
        send_error_page(conn, 500, "Internal Server Error", "CGI program sent malformed HTTP headers: [%.*s]", len,
                        buf.data());
        finish();
        return;
    }
    // Header lines of the program's head, up to 64.
    std::string headText(buf.data(), size_t(head));
    std::vector<std::pair<std::string, std::string>> headers;
    int status = 200;
    bool hasConnection = false;
    size_t pos = 0;
    while (pos < headText.size() && headers.size() < 64) {
        size_t end = headText.find('\n', pos);
        if (end == std::string::npos)
            end = headText.size();
        std::string line = headText.substr(pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty())
            break;
        // Name and value part at the first colon or blank: "Status: 404 Not Found" gives "Status"
        // and "404 Not Found", of which atoi takes 404. A line without a separator becomes a name
        // with an empty value.
        size_t sep = line.find_first_of(": ");
        std::string name = line.substr(0, sep);
        size_t vstart = sep == std::string::npos ? line.size() : line.find_first_not_of(": ", sep);
        std::string value = vstart == std::string::npos ? std::string() : line.substr(vstart);
        if (strcasecmp(name.c_str(), "Status") == 0)
            status = std::atoi(value.c_str());
        if (strcasecmp(name.c_str(), "Connection") == 0)
            hasConnection = true;
        headers.emplace_back(name, value);
    }
    conn->req.status_code = status;
    std::string out_head = "HTTP/1.1 " + std::to_string(status) + " OK\r\n";
    for (const auto &h : headers)
        out_head += h.first + ": " + h.second + "\r\n";
    // The program need not state a length, so the closing of the connection marks the end of the
    // body unless it sent its own Connection line.
    if (!hasConnection)
        out_head += "Connection: close\r\n";
    out_head += "\r\n";
    bool ok = send_all(conn, out_head.data(), out_head.size()) == out_head.size();
    // The read that completed the head may have brought body bytes along: with len 300 and head
    // 120, 180 bytes go out here before more is read. num_bytes_sent counts these but not the
    // head.
    if (ok && len > head) {
        size_t sent = send_all(conn, buf.data() + head, size_t(len - head));
        conn->num_bytes_sent += sent;
        ok = sent == size_t(len - head);
    }
    while (ok) {
        ssize_t n = read_child(conn, out[0], buf.data(), size_t(kRequestBuffer));
        if (n <= 0)
            break;
        size_t sent = send_all(conn, buf.data(), size_t(n));
        conn->num_bytes_sent += sent;
        ok = sent == size_t(n);
    }
    finish();
}

// Sends the head before expansion starts, as the final length is not known by then; the closed
// connection ends the page. The status is therefore fixed at 200, and trouble inside the page goes
// to the error log.
void send_ssi_page(client_connection *conn, const char *path)
{
    FILE *fp = std::fopen(path, "rbe");
    if (!fp) {
        send_error_page(conn, 500, "Internal Server Error", "fopen(%s): %s", path, error_text(errno).c_str());
        return;
    }
    conn->req.status_code = 200;
    ws_print(conn, "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n");
    expand_ssi(conn, path, fp, 0);
    std::fclose(fp);
}

} // namespace ws
