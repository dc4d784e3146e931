// The server on 127.0.0.1 against real clients: exact status texts and head
// limits over raw sockets; files, ranges, resume and HEAD with curl; listings
// and redirects (escaped); Digest with a password file made by the editor,
// protected folders however spelled, counters that must rise (a refused one of
// a right password answered as stale), nonces that floods of challenges or of
// another account's answers leave alone; writes that stay inside the root and make
// nothing runnable; header hygiene; TLS; the access list and the allow-list;
// symbolic links out of the root; slow and greedy clients, slow handshakes and
// bodies, bodies too long, slow legal bodies from a few addresses beside
// another client; 25 clients at once; shutdown during a download; a
// sparse 3 GiB file; failing accepts and thread starts.
#include "testenv.h"
#include "wstestutil.h"
#include "web/standalone/ws_internal.h"
#include "platform/fake/fake_webserver_services.h"

#include <QDirIterator>
#include <QElapsedTimer>
#include <QtTest>

#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

using namespace wstest;

namespace {

// Builds the whole response for an error, so the rows can compare byte for byte. The length covers
// the line "Error N: reason", its line feed and the detail: for 404 with "File not found" that is
// 20 + 1 + 14 = 35. An empty detail still leaves the line feed in the body.
QByteArray errorPage(int status, const QByteArray &reason, const QByteArray &detail)
{
    QByteArray body = "Error " + QByteArray::number(status) + ": " + reason + "\n" + detail;
    return "HTTP/1.1 " + QByteArray::number(status) + " " + reason + "\r\nContent-Type: text/plain\r\nContent-Length: "
        + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// Handler bound to /echo. A form value that was not sent comes back null and is printed as "-", so
// a test can tell a missing value from an empty one. The strings belong to the caller and go back
// through ws_release.
void echoForm(client_connection *conn, const request_info *, void *)
{
    char *x = ws_form_value(conn, "x");
    char *y = ws_form_value(conn, "y");
    ws_print(conn, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nx=[%s] y=[%s]", x ? x : "-", y ? y : "-");
    ws_release(x);
    ws_release(y);
}

// Value of the first header of that name, whatever its case, or an empty array when there is none.
// The colon is part of the match, so a name that merely begins another one does not match it. Only
// the first head is searched: of a curl -i output holding a challenge and then the answer, that is
// the challenge.
QByteArray header(const QByteArray &response, const QByteArray &name)
{
    for (const QByteArray &line : response.left(response.indexOf("\r\n\r\n")).split('\n'))
        if (line.toLower().startsWith(name.toLower() + ":"))
            return line.mid(name.size() + 1).trimmed();
    return QByteArray();
}

// Test data whose letters tell where they came from. The term i / 251 moves the alphabet on by one
// letter in each block of 251: index 0 gives 'a', 1 gives 'h', and 251 gives 'q' ((1757 + 1) % 26
// = 16) instead of 'p'. Without it the data would repeat every 26 bytes, and a range that started
// 26 bytes off would compare equal.
QByteArray pattern(int size)
{
    QByteArray data(size, '\0');
    for (int i = 0; i < size; ++i)
        data[i] = char('a' + (i * 7 + i / 251) % 26);
    return data;
}

// Answers in place of the built-in error page. It prints the pointer given at binding and the
// status the server had chosen, so a test sees that both reach the handler.
void custom404(client_connection *conn, const request_info *ri, void *data)
{
    ws_print(conn, "HTTP/1.1 404 Gone Fishing\r\nConnection: close\r\n\r\n%s %d", static_cast<const char *>(data), ri->status_code);
}

// Takes the text between the quotes after nonce=, whose seven characters are skipped by the + 7.
// The response passed in has to hold a challenge; there is no result that means "none found".
QByteArray nonceOf(const QByteArray &challenge)
{
    QByteArray nonce = challenge.mid(challenge.indexOf("nonce=\"") + 7);
    return nonce.left(nonce.indexOf('"'));
}

// The Authorization header alice (or another user) of realm telvano.test sends for the request.
QByteArray digestHeader(const QByteArray &method, const QByteArray &uriField, const QByteArray &nonce,
                        const QByteArray &nc = "00000001", const QByteArray &user = "alice",
                        const QByteArray &password = "s3cret")
{
    // Room for 32 hexadecimal digits and the final zero. The three digests follow the scheme with
    // qop=auth: one over user, realm and password, one over method and URI, and the response over
    // both of them with nonce, counter and client nonce. The nullptr ends each variable argument
    // list and must stay.
    char ha1[33], ha2[33], resp[33];
    ws_md5_hex(ha1, user.constData(), ":", "telvano.test", ":", password.constData(), nullptr);
    ws_md5_hex(ha2, method.constData(), ":", uriField.constData(), nullptr);
    ws_md5_hex(resp, ha1, ":", nonce.constData(), ":", nc.constData(), ":", "abc", ":", "auth", ":", ha2, nullptr);
    // The response goes out in capitals, so a server that accepts these headers has to compare
    // hexadecimal digits without regard to case. The text ends with its own line break, and
    // callers add further headers or the empty line straight after it. The client nonce is the
    // same each time, which leaves nonce and nc as what sets two answers apart.
    return "Authorization: Digest username=\"" + user + "\", realm=\"telvano.test\", nonce=\"" + nonce + "\", uri=\"" + uriField
        + "\", qop=auth, nc=" + nc + ", cnonce=\"abc\", response=\"" + QByteArray(resp).toUpper() + "\"\r\n";
}

// A request with alice's answer to a challenge fetched just before.
QByteArray withDigest(int port, const QByteArray &method, const QByteArray &target, const QByteArray &body = QByteArray())
{
    // The first request carries no credentials and no body; its only use is the nonce in the 401.
    // Each call therefore starts with a fresh nonce, for which the default counter 00000001 is the
    // first and acceptable one.
    QByteArray nonce = nonceOf(exchange(port, method + " " + target + " HTTP/1.1\r\nContent-Length: 0\r\n\r\n"));
    return exchange(port, method + " " + target + " HTTP/1.1\r\n" + digestHeader(method, target, nonce)
                              + "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body);
}

// Every name below a folder with what it holds (a link: where it leads), links not followed.
QMap<QString, QByteArray> snapshot(const QString &dir)
{
    // Comparing two of these maps shows a file or folder that was added, removed or rewritten, and
    // a link that was pointed elsewhere. The names are full paths, so both maps must be taken of
    // the same folder.
    QMap<QString, QByteArray> all;
    // Hidden brings in names that begin with a dot, and System brings in links that lead nowhere,
    // which Qt otherwise leaves out.
    QDirIterator it(dir, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFileInfo fi(it.next());
        QFile f(fi.filePath());
        // The link test has to come first, since isDir() and open() would follow the link and
        // record what lies behind it. A file that cannot be read is entered as "?", so it still
        // counts as present.
        all[fi.filePath()] = fi.isSymLink() ? fi.symLinkTarget().toUtf8()
            : fi.isDir()                    ? QByteArray("dir")
            : f.open(QIODevice::ReadOnly)   ? f.readAll()
                                            : QByteArray("?");
    }
    return all;
}

QString makePem(const QString &dir)
{
    QString pem = dir + "/server.pem", key = dir + "/key.pem", cert = dir + "/cert.pem";
    if (testenv::runProgram("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert, "-days",
                                        "1", "-subj", "/CN=127.0.0.1"})
        != 0)
        return QString();
    QFile k(key), c(cert), p(pem);
    if (!k.open(QIODevice::ReadOnly) || !c.open(QIODevice::ReadOnly) || !p.open(QIODevice::WriteOnly))
        return QString();
    p.write(c.readAll() + k.readAll());
    return pem;
}

// Starts the server in realm telvano.test with alice (password s3cret) in a
// password file; the file's name, for the options that take one (empty when
// the server did not start).
QByteArray startWithAlice(Server &s, const QList<QPair<const char *, QByteArray>> &options = {})
{
    // The file lies beside the document root, not in it. The realm is set at the start, before the
    // user is added, because the stored digest is made over user, realm and password and has to
    // match what digestHeader computes.
    const QByteArray pw = QFile::encodeName(s.dir.path() + "/users.htpasswd");
    if (!s.start(QList<QPair<const char *, QByteArray>>{{"auth_realm", "telvano.test"}} + options))
        return QByteArray();
    ws_edit_password_file(s.ctx, pw.constData(), "alice", "s3cret");
    return pw;
}


// A connection from another loopback address; -1 when it cannot be made.
int connectFrom(const char *source, int port)
{
    // Closed on exec, so that curl or a CGI program started meanwhile does not inherit the socket
    // and keep the connection open after the test has closed it.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{}, to{};
    from.sin_family = to.sin_family = AF_INET;
    inet_pton(AF_INET, source, &from.sin_addr);
    to.sin_port = htons(uint16_t(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0
        || ::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// exchange() from another loopback address (127.0.0.0/8 is all this machine's).
QByteArray exchangeFrom(const char *source, int port, const QByteArray &request)
{
    const int fd = connectFrom(source, port);
    // An empty result stands both for a connection that could not be made and for one closed
    // without an answer, so callers check for the content they expect.
    if (fd < 0)
        return QByteArray();
    ::send(fd, request.constData(), size_t(request.size()), MSG_NOSIGNAL);
    const QByteArray got = readAll(fd);
    ::close(fd);
    return got;
}

// Authorization handler for a URI pattern: a request with an X-Pass header is let through by
// ws_grant_access, and any other gets a complete response from here. The odd reason "Gate" shows
// the test that this handler refused it, not the server's own 403.
void gate(client_connection *conn, const request_info *, void *)
{
    if (ws_header_value(conn, "x-pass"))
        ws_grant_access(conn);
    else
        ws_print(conn, "HTTP/1.1 403 Gate\r\nConnection: close\r\n\r\n");
}

} // namespace

// Each test starts its own Server on its own folder, so tests and data rows share no files, nonces
// or counters. A slot ending in _data fills the rows for the slot of the same name, which then
// runs once for each row.
class TestWsRequests : public QObject
{
    Q_OBJECT

private slots:
    // Runs before each test and each data row, so hasError() finds only messages logged since the
    // row began.
    void init() { clearErrors(); }

    void statusTexts_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<QByteArray>("expected");
        // For a head that cannot be parsed the detail repeats the request as received, line breaks
        // included, so the expected text is built from the same bytes.
        QTest::newRow("unknown method") << QByteArray("OPTIONS / HTTP/1.1\r\n\r\n")
                                        << errorPage(400, "Bad Request", "Can not parse request: [OPTIONS / HTTP/1.1\r\n\r\n]");
        QTest::newRow("uri without slash") << QByteArray("GET x HTTP/1.1\r\n\r\n")
                                           << errorPage(400, "Bad Request", "Can not parse request: [GET x HTTP/1.1\r\n\r\n]");
        QTest::newRow("http 2.0") << QByteArray("GET / HTTP/2.0\r\n\r\n")
                                  << errorPage(505, "HTTP version not supported", "Weird HTTP version");
        QTest::newRow("missing") << QByteArray("GET /missing.txt HTTP/1.1\r\n\r\n") << errorPage(404, "Not Found", "File not found");
        // /a.txt exists in this test. A name with a dot or a space added must not be taken for it.
        QTest::newRow("name ends with a dot") << QByteArray("GET /a.txt. HTTP/1.1\r\n\r\n") << errorPage(404, "Not Found", "File not found");
        QTest::newRow("name ends with a space") << QByteArray("GET /a.txt%20 HTTP/1.1\r\n\r\n") << errorPage(404, "Not Found", "File not found");
        QTest::newRow("name ends non-ascii") << QByteArray("GET /caf%C3%A9 HTTP/1.1\r\n\r\n") << errorPage(404, "Not Found", "File not found");
        // The file exists, and ".htpasswd" stands in the middle of its name: the text is refused
        // anywhere in the name, and with 403, not 404.
        QTest::newRow("password file") << QByteArray("GET /x.htpasswd.bak HTTP/1.1\r\n\r\n") << errorPage(403, "Forbidden", "Access Forbidden");
        QTest::newRow("no length") << QByteArray("POST /echo HTTP/1.1\r\n\r\n") << errorPage(411, "Length Required", "");
        QTest::newRow("odd expectation") << QByteArray("POST /echo HTTP/1.1\r\nContent-Length: 1\r\nExpect: 200-ok\r\n\r\n")
                                         << errorPage(417, "Expectation Failed", "");
        QTest::newRow("bad length") << QByteArray("POST /echo HTTP/1.1\r\nContent-Length: -5\r\n\r\n")
                                    << errorPage(400, "Bad Request", "Bad Content-Length");
        // Decoded, the zero byte would end a C string after "/a.txt" while the URI seems to end in
        // .cgi, so two checks could judge two different names. The request is refused before that
        // can happen.
        QTest::newRow("zero byte") << QByteArray("GET /a.txt%00.cgi HTTP/1.1\r\n\r\n") << errorPage(400, "Bad Request", "Zero byte in the URI");
        QTest::newRow("too long") << QByteArray("GET /" + QByteArray(300, 'p') + " HTTP/1.1\r\n\r\n")
                                  << errorPage(414, "Request-URI Too Large", "Path too long");
        // The file holds five bytes, offsets 0 to 4, so a range from 5 starts just past the end.
        // The response is written out here because errorPage has no place for Content-Range; its
        // 43 bytes are 11 for "Error 416: ", 31 for the reason and 1 for the line feed.
        QTest::newRow("unsatisfiable range")
            << QByteArray("GET /a.txt HTTP/1.1\r\nRange: bytes=5-\r\n\r\n")
            << QByteArray("HTTP/1.1 416 Requested Range Not Satisfiable\r\nContent-Range: bytes */5\r\nContent-Type: "
                          "text/plain\r\nContent-Length: 43\r\nConnection: close\r\n\r\nError 416: Requested Range Not Satisfiable\n");
        // This text ends in a single line break, which makes statusTexts compare only the
        // beginning: the rest of a 401 holds a nonce that differs from run to run.
        QTest::newRow("put without auth_PUT")
            << QByteArray("PUT /new.txt HTTP/1.1\r\nContent-Length: 1\r\n\r\nx") << QByteArray("HTTP/1.1 401 Unauthorized\r\n");
        QTest::newRow("listing denied") << QByteArray("GET /closed/ HTTP/1.1\r\n\r\n")
                                        << errorPage(403, "Directory Listing Denied", "Directory listing denied");
        // The folder's name really contains a line break followed by "X: y". Copied raw into
        // Location it would start a header line of its own, so it must go out percent-encoded,
        // with the slash added behind it.
        QTest::newRow("redirect escaped") << QByteArray("GET /a%20b%3C%0D%0AX:%20y HTTP/1.1\r\n\r\n")
                                          << QByteArray("HTTP/1.1 301 Moved Permanently\r\nLocation: /a%20b%3C%0D%0AX:%20y/\r\n"
                                                        "Content-Length: 0\r\nConnection: close\r\n\r\n");
        // y is given twice, as q in the query and as %41bc in the body, and the body wins. A plus
        // sign becomes a space and %41 becomes A. The body is exactly 13 bytes long.
        QTest::newRow("form values") << QByteArray("POST /echo?y=q HTTP/1.1\r\nContent-Length: 13\r\n\r\nx=1+2&y=%41bc")
                                     << QByteArray("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nx=[1 2] y=[Abc]");
        QTest::newRow("form from the query") << QByteArray("GET /echo?x=%3Cq%3E HTTP/1.1\r\n\r\n")
                                             << QByteArray("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nx=[<q>] y=[-]");
        // Header lines that two parties could read two ways.
        const QList<QPair<const char *, QByteArray>> badLines = {
            {"name holding =", "Proxy=evil.example: 3128"}, {"name holding (", "X(y): 1"},
            {"space before the colon", "Host : x"},         {"no colon", "Host x"},
            {"empty name", ": x"},                          {"obs-fold", "X: a\r\n b\r\nHost: x"},
            {"obs-fold with a tab", "X: a\r\n\tb"}};
        // These rows share one expected answer, a 400 that repeats the request. Each name ends up
        // as the row's name, so a new line needs a name not yet used.
        for (const auto &bad : badLines) {
            const QByteArray request = "GET /a.txt HTTP/1.1\r\n" + bad.second + "\r\n\r\n";
            QTest::newRow(bad.first) << request << errorPage(400, "Bad Request", "Can not parse request: [" + request + "]");
        }
        // Either header alone would say where the body ends, and the two disagree. Picking one
        // could make the server and a proxy before it see different requests.
        QTest::newRow("length and transfer-encoding")
            << QByteArray("POST /echo HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\nx=1")
            << errorPage(400, "Bad Request", "Both Content-Length and Transfer-Encoding");
        // The second name is in small letters, so the check has to find repeated headers without
        // regard to case. The two values differ and neither may be preferred.
        QTest::newRow("two lengths") << QByteArray("POST /echo HTTP/1.1\r\nContent-Length: 3\r\ncontent-length: 4\r\n\r\nx=12")
                                     << errorPage(400, "Bad Request", "Conflicting Content-Length headers");
        // Repeating the same length is harmless and accepted, even with a space behind the second
        // value. The three bytes x=1 are then read as the form.
        QTest::newRow("the same length twice")
            << QByteArray("POST /echo HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 3 \r\n\r\nx=1")
            << QByteArray("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nx=[1] y=[-]");
    }
    void statusTexts()
    {
        QFETCH(QByteArray, request);
        QFETCH(QByteArray, expected);
        Server s;
        QVERIFY(s.start());
        writeFile(s.root() + "/a.txt", "hello");
        writeFile(s.root() + "/x.htpasswd.bak", "x");
        writeFile(s.root() + "/closed/index.txt", "x");
        // The folder for the redirect row. Its name holds a real carriage return and line feed,
        // which a Unix file system permits.
        QDir().mkpath(s.root() + "/a b<\r\nX: y");
        ws_bind_uri_handler(s.ctx, "/echo", echoForm, nullptr);
        // Set for this one row only; the option changes what the server does with a folder that
        // has no index page.
        if (QByteArray(QTest::currentDataTag()) == "listing denied")
            QCOMPARE(ws_set_option(s.ctx, "dir_list", "no"), 1);
        QByteArray got = exchange(s.port, request);
        // An expected text that ends in one line break is a prefix; anything else must match to
        // the last byte. "HTTP/1.1 401 Unauthorized\r\n" is thus a prefix, while the redirect,
        // ending in an empty line, is compared whole.
        if (expected.endsWith("\r\n") && !expected.endsWith("\r\n\r\n"))
            QVERIFY2(got.startsWith(expected), got.constData());
        else
            QCOMPARE(got, expected);
    }

    // The same answers read by Python's http.client, which has to accept the status line and
    // headers as an ordinary client would, not just as bytes that match.
    void pythonClientStatuses()
    {
        Server s;
        QVERIFY(s.start());
        writeFile(s.root() + "/a.txt", "hello");
        writeFile(s.root() + "/x.cgi", "#!/bin/sh\n");
        // The digest in this file belongs to no known password. That is enough, as the request
        // sends no credentials and the mere presence of the file must lead to a 401.
        writeFile(s.root() + "/locked/.htpasswd", "u:r:0123456789abcdef0123456789abcdef\n");
        writeFile(s.root() + "/locked/f.txt", "x");
        writeFile(s.root() + "/y.htpasswd.txt", "x");
        ws_bind_uri_handler(s.ctx, "/echo", echoForm, nullptr);
        // Each line: method, path, extra header or "-", then the status and reason http.client read.
        const char *script = R"(
import http.client, sys
port = int(sys.argv[1])
cases = [("GET", "/a.txt", None), ("GET", "/nope", None), ("GET", "/y.htpasswd.txt", None),
         ("GET", "/locked/f.txt", None), ("POST", "/echo", None), ("POST", "/echo", ("Expect", "later")),
         ("GET", "/a.txt", ("Range", "bytes=99-")), ("HEAD", "/x.cgi", None)]
for method, path, header in cases:
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    c.putrequest(method, path, skip_accept_encoding=True)
    if header:
        c.putheader(*header)
    if method == "POST" and header:
        c.putheader("Content-Length", "1")
    c.endheaders()
    r = c.getresponse()
    r.read()
    print(r.status, r.reason)
    c.close()
)";
        // The script stops with a nonzero status if a response cannot be parsed. In the case with
        // an Expect header it announces one byte of body and never sends it, so the 417 has to
        // come from the head alone.
        QByteArray out;
        QCOMPARE(testenv::runProgram(testenv::python(), {"-c", script, QString::number(s.port)}, &out), 0);
        // One line for each case, in the order of the list in the script. A range from 99 lies
        // beyond the five bytes of a.txt and gives 416, and HEAD on a CGI program gives 501.
        QCOMPARE(out, QByteArray("200 OK\n404 Not Found\n403 Forbidden\n401 Unauthorized\n411 Length Required\n"
                                 "417 Expectation Failed\n416 Requested Range Not Satisfiable\n501 Not Implemented\n"));
    }

    void headLimits_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<bool>("answered");
        // There is no empty line in these more than 8200 bytes, so the head is never complete.
        // Such a client gets its connection closed and not a single byte of answer.
        QTest::newRow("too large without an end") << QByteArray("GET /a.txt HTTP/1.1\r\nX: " + QByteArray(8200, 'x')) << false;
        QTest::newRow("tab in an unfinished head") << QByteArray("GET /a.txt HTTP/1.1\r\nX:\ty\r\n") << false;
        // Differs from the row before only in the empty line: once the head is finished, a tab in
        // front of the value is allowed.
        QTest::newRow("tab in a finished head") << QByteArray("GET /a.txt HTTP/1.1\r\nX:\ty\r\n\r\n") << true;
        QTest::newRow("high bytes allowed") << QByteArray("GET /a.txt HTTP/1.1\r\nX: \xc3\xa9\r\n\r\n") << true;
        QTest::newRow("bare line feeds") << QByteArray("GET /a.txt HTTP/1.1\nHost: x\n\n") << true;
        // Eighty header lines are more than the 64 in the row's name. The surplus must not cost
        // the request its answer.
        QTest::newRow("64 headers and more") << QByteArray("GET /a.txt HTTP/1.1\r\n" + QByteArray("A: b\r\n").repeated(80) + "\r\n") << true;
    }
    void headLimits()
    {
        QFETCH(QByteArray, request);
        QFETCH(bool, answered);
        Server s;
        // Two seconds is less than the five that exchange() waits below, so a connection with an
        // unfinished head is closed by the server while the test is still watching.
        QVERIFY(s.start({{"idle_time", "2"}}));
        writeFile(s.root() + "/a.txt", "hello");
        bool closed = false;
        QByteArray got = exchange(s.port, request, 5000, &closed);
        // Tells a connection that the server closed from one where the wait simply ran out; both
        // could otherwise show the same empty answer.
        QVERIFY(closed);
        if (answered)
            QVERIFY2(got.startsWith("HTTP/1.1 200 OK\r\n") && got.endsWith("hello"), got.constData());
        else
            QCOMPARE(got, QByteArray());
    }

    void fileHeadAndRanges_data()
    {
        QTest::addColumn<QStringList>("args");
        // The answer's body must be the slice of the 5000 bytes that starts at from and has this
        // length. An empty contentRange marks the rows where the Range header is ignored and a
        // plain 200 with the whole file is due.
        QTest::addColumn<int>("from");
        QTest::addColumn<int>("length");
        QTest::addColumn<QByteArray>("contentRange");
        QTest::newRow("whole") << QStringList{} << 0 << 5000 << QByteArray();
        QTest::newRow("from 1000") << QStringList{"-r", "1000-"} << 1000 << 4000 << QByteArray("bytes 1000-4999/5000");
        QTest::newRow("one byte") << QStringList{"-r", "0-0"} << 0 << 1 << QByteArray("bytes 0-0/5000");
        // The end is cut to the last offset, 4999, which leaves 4999 - 4000 + 1 = 1000 bytes.
        QTest::newRow("end clamped") << QStringList{"-r", "4000-9999"} << 4000 << 1000 << QByteArray("bytes 4000-4999/5000");
        QTest::newRow("suffix") << QStringList{"-r", "-100"} << 4900 << 100 << QByteArray("bytes 4900-4999/5000");
        // A suffix of 9000 starts at 0, not at 5000 - 9000. The answer is still a 206 with its
        // Content-Range, though it carries the whole file.
        QTest::newRow("suffix longer than the file") << QStringList{"-r", "-9000"} << 0 << 5000 << QByteArray("bytes 0-4999/5000");
        // Only the first range of a list is served, as an ordinary single range of ten bytes.
        QTest::newRow("first of a list") << QStringList{"-r", "10-19,30-39"} << 10 << 10 << QByteArray("bytes 10-19/5000");
        QTest::newRow("reversed is ignored") << QStringList{"-H", "Range: bytes=20-10"} << 0 << 5000 << QByteArray();
        QTest::newRow("not bytes is ignored") << QStringList{"-H", "Range: lines=1-2"} << 0 << 5000 << QByteArray();
    }
    void fileHeadAndRanges()
    {
        QFETCH(QStringList, args);
        QFETCH(int, from);
        QFETCH(int, length);
        QFETCH(QByteArray, contentRange);
        Server s;
        QVERIFY(s.start());
        QByteArray data = pattern(5000);
        writeFile(s.root() + "/f.bin", data);
        int code = -1;
        QByteArray got = curl(QStringList{"-i"} + args + QStringList{s.url("/f.bin")}, &code);
        QCOMPARE(code, 0);
        QCOMPARE(body(got), data.mid(from, length));
        QCOMPARE(header(got, "Content-Range"), contentRange);
        QCOMPARE(header(got, "Content-Length"), QByteArray::number(length));
        QVERIFY(got.startsWith(contentRange.isEmpty() ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 206 Partial Content\r\n"));
        QCOMPARE(header(got, "Accept-Ranges"), QByteArray("bytes"));
        QCOMPARE(header(got, "Content-Type"), QByteArray("text/plain"));
        QVERIFY(header(got, "Date").endsWith(" GMT"));
        QFileInfo fi(s.root() + "/f.bin");
        QCOMPARE(header(got, "Last-Modified"),
                 fi.lastModified().toUTC().toString("ddd, dd MMM yyyy hh:mm:ss").toUtf8() + " GMT");
        // The tag is the modification time in seconds and the size, both in hexadecimal with a dot
        // between them; 5000 is 0x1388. It changes when either of them does.
        QCOMPARE(header(got, "Etag"), QByteArray("\"") + QByteArray::number(uint(fi.lastModified().toSecsSinceEpoch()), 16) + ".1388\"");
    }

    void headAndResume()
    {
        Server s;
        QVERIFY(s.start());
        QByteArray data = pattern(200000);
        writeFile(s.root() + "/movie.mp4", data);
        int code = -1;
        QByteArray head = curl({"-I", s.url("/movie.mp4")}, &code);
        QCOMPARE(code, 0);
        QVERIFY(head.startsWith("HTTP/1.1 200 OK\r\n"));
        QCOMPARE(header(head, "Content-Length"), QByteArray("200000"));
        // The response ends with the empty line even though Content-Length speaks of 200000 bytes,
        // since HEAD describes the body without sending it.
        QVERIFY(head.endsWith("\r\n\r\n")); // no body

        QString part = s.dir.path() + "/part.mp4";
        // A download broken off after 12345 bytes. With "-C -" curl takes the offset from the size
        // of this file and asks for the remaining 187655 bytes, so the comparison below fails if
        // the server starts at another place.
        writeFile(part, data.left(12345));
        curl({"-C", "-", "-o", part, s.url("/movie.mp4")}, &code);
        QCOMPARE(code, 0);
        QFile f(part);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), data);
    }

    void ifModifiedSince_data()
    {
        QTest::addColumn<QByteArray>("date");
        QTest::addColumn<bool>("notModified");
        // The file is written during the test, so its time lies between the years 2000 and 2100
        // whatever the clock says. A date that cannot be read counts as no condition, and the file
        // is sent.
        QTest::newRow("later") << QByteArray("Fri, 01 Jan 2100 00:00:00 GMT") << true;
        QTest::newRow("earlier") << QByteArray("Sat, 01 Jan 2000 00:00:00 GMT") << false;
        QTest::newRow("unreadable") << QByteArray("soon") << false;
    }
    void ifModifiedSince()
    {
        QFETCH(QByteArray, date);
        QFETCH(bool, notModified);
        Server s;
        QVERIFY(s.start());
        writeFile(s.root() + "/a.txt", "hello");
        QByteArray got = exchange(s.port, "GET /a.txt HTTP/1.1\r\nIf-Modified-Since: " + date + "\r\n\r\n");
        if (notModified)
            QCOMPARE(got, QByteArray("HTTP/1.1 304 Not Modified\r\nContent-Type: text/plain\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"));
        else
            QVERIFY(got.startsWith("HTTP/1.1 200 OK\r\n") && got.endsWith("hello"));
    }

    void pathsAndRoot()
    {
        Server s;
        QVERIFY(s.start());
        writeFile(s.root() + "/a b.txt", "space");
        // In a path a plus sign is just a plus sign. Only form values turn it into a space, and
        // with both files present a mix-up would return the wrong text.
        writeFile(s.root() + "/a+b.txt", "plus");
        writeFile(s.root() + "/d/b.txt", "inner");
        writeFile(s.root() + "/d/index.html", "<p>index</p>");
        writeFile(s.dir.path() + "/outside.txt", "outside");
        QVERIFY(QFile::link(s.dir.path() + "/outside.txt", s.root() + "/escape.txt"));
        QVERIFY(QFile::link(s.root() + "/a b.txt", s.root() + "/inside.txt"));
        QCOMPARE(body(exchange(s.port, "GET /a%20b.txt HTTP/1.1\r\n\r\n")), QByteArray("space"));
        QCOMPARE(body(exchange(s.port, "GET /a+b.txt HTTP/1.1\r\n\r\n")), QByteArray("plus"));
        // ".." is dropped, not followed: /d/../b.txt names d/b.txt.
        QCOMPARE(body(exchange(s.port, "GET /d/../b.txt HTTP/1.1\r\n\r\n")), QByteArray("inner"));
        // The slashes are encoded, so the dots become path parts only after decoding. The decoded
        // name must lose its ".." too, which leaves /outside.txt, a name that does not exist
        // inside the root. Fifteen characters suffice to recognize the 404 page.
        QCOMPARE(body(exchange(s.port, "GET /..%2f..%2foutside.txt HTTP/1.1\r\n\r\n")).left(15), QByteArray("Error 404: Not "));
        QCOMPARE(body(exchange(s.port, "GET /d/ HTTP/1.1\r\n\r\n")), QByteArray("<p>index</p>"));
        QVERIFY(exchange(s.port, "GET /d/ HTTP/1.1\r\n\r\n").contains("Content-Type: text/html\r\n"));
        // A link that leads out of the root is not followed; one that stays inside is.
        QVERIFY(exchange(s.port, "GET /escape.txt HTTP/1.1\r\n\r\n").startsWith("HTTP/1.1 404 Not Found"));
        QCOMPARE(body(exchange(s.port, "GET /inside.txt HTTP/1.1\r\n\r\n")), QByteArray("space"));

        // The empty root: the URI is an absolute path of the file system.
        QCOMPARE(ws_set_option(s.ctx, "root", ""), 1);
        // The slashes are kept as they are and the rest is encoded as needed, so the path of the
        // temporary folder goes through unchanged. The same file was out of reach while a root was
        // set.
        QByteArray abs = QUrl::toPercentEncoding(s.dir.path() + "/outside.txt", "/");
        QCOMPARE(body(exchange(s.port, "GET " + abs + " HTTP/1.1\r\n\r\n")), QByteArray("outside"));
    }

    void allowListOnly()
    {
        Server s;
        QVERIFY(s.start());
        // With an empty root, URIs name absolute paths, which is the form the allow-list takes;
        // the relative name below is refused with 0.
        QCOMPARE(ws_set_option(s.ctx, "root", ""), 1);
        QString pushed = s.dir.path() + "/pushed video.mp4";
        writeFile(pushed, "pushed");
        writeFile(s.dir.path() + "/other.txt", "other");
        ws_serve_only_allowed(s.ctx);
        QCOMPARE(ws_allow_path(s.ctx, "relative.txt"), 0);
        QCOMPARE(ws_allow_path(s.ctx, QFile::encodeName(pushed).constData()), 1);
        auto get = [&](const QString &path) {
            return exchange(s.port, "GET " + QUrl::toPercentEncoding(path, "/") + " HTTP/1.1\r\n\r\n");
        };
        QCOMPARE(body(get(pushed)), QByteArray("pushed"));
        QVERIFY(get(s.dir.path() + "/other.txt").startsWith("HTTP/1.1 404 Not Found"));
        // The folder around the allowed file answers 404 as well, so no listing gives away the
        // names of its neighbours.
        QVERIFY(get(s.dir.path() + "/").startsWith("HTTP/1.1 404 Not Found"));
        QVERIFY(get("/etc/passwd").startsWith("HTTP/1.1 404 Not Found"));
        ws_clear_allowed_paths(s.ctx);
        // Clearing empties the list but does not switch it off: with nothing on it, even the file
        // that was served a moment ago is not found.
        QVERIFY(get(pushed).startsWith("HTTP/1.1 404 Not Found"));
    }

    void listing()
    {
        Server s;
        QVERIFY(s.start());
        writeFile(s.root() + "/l/small", QByteArray(10, 'x'));
        writeFile(s.root() + "/l/large", QByteArray(3000, 'x'));
        // The name holds characters that are special in HTML and in URLs, so it needs one escaping
        // as visible text and another as a link.
        writeFile(s.root() + "/l/<b>&\"q.txt", "x");
        QDir().mkpath(s.root() + "/l/zdir");
        QDir().mkpath(s.root() + "/l/adir");
        ws_set_option(s.ctx, "auth_gpass", nullptr);
        // The query picks the order: s for size and n for name, followed by a for ascending or d
        // for descending. The column links on the page lead to the orders to switch to, which is
        // why this page, sorted by ?sd, offers ?sa for the size.
        QByteArray page = body(exchange(s.port, "GET /l/?sd HTTP/1.1\r\n\r\n"));
        QVERIFY2(page.contains("<title>Index of /l/</title>"), page.constData());
        QVERIFY(page.contains("<a href=\"?na\">Name</a>"));
        QVERIFY(page.contains("<a href=\"?sa\">Size</a>"));
        QVERIFY(page.contains("&lt;b&gt;&amp;&quot;q.txt</a>"));
        // The link is escaped twice over: angle brackets and the quote are percent-encoded for the
        // URL, while the ampersand may stay in a path and is then written as &amp;amp; for the
        // HTML attribute.
        QVERIFY(page.contains("href=\"/l/%3Cb%3E&amp;%22q.txt\""));
        // 3000 / 1024 is 2.93, shown with one decimal.
        QVERIFY(page.contains("<td>&nbsp;&nbsp;2.9k</td>"));
        QVERIFY(page.contains("<a href=\"/l/..\">Parent directory</a>"));
        QStringList order;
        for (const char *n : {"zdir/<", "adir/<", ">large<", ">small<", "q.txt<"})
            order << QString::number(page.indexOf(n));
        QCOMPARE(page.indexOf("zdir/<") < page.indexOf("adir/<"), true);   // directories first, descending
        QCOMPARE(page.indexOf("adir/<") < page.indexOf(">large<"), true);
        QCOMPARE(page.indexOf(">large<") < page.indexOf(">small<"), true); // then larger before smaller
        QCOMPARE(page.indexOf(">small<") < page.indexOf("q.txt<"), true);
        // Without a query the order is by name, ascending, so the name link now offers the
        // reverse, ?nd.
        QByteArray byName = body(exchange(s.port, "GET /l/ HTTP/1.1\r\n\r\n"));
        QVERIFY(byName.indexOf("adir/<") < byName.indexOf("zdir/<"));
        QVERIFY(byName.contains("<a href=\"?nd\">Name</a>"));
    }

    void handlersAndAdminPage()
    {
        Server s;
        QVERIFY(s.start({{"admin_uri", "/admin"}}));
        writeFile(s.root() + "/g/a.txt", "behind the gate");
        // The server hands this pointer to custom404 each time a 404 arises, long after the
        // binding call, so it must outlive that call; a static array does.
        static char tag[] = "custom";
        ws_bind_error_handler(s.ctx, 404, custom404, tag);
        ws_bind_auth_handler(s.ctx, "/g/*", gate, nullptr);
        QCOMPARE(exchange(s.port, "GET /nothing HTTP/1.1\r\n\r\n"), QByteArray("HTTP/1.1 404 Gone Fishing\r\nConnection: close\r\n\r\ncustom 404"));
        QCOMPARE(exchange(s.port, "GET /g/a.txt HTTP/1.1\r\n\r\n"), QByteArray("HTTP/1.1 403 Gate\r\nConnection: close\r\n\r\n"));
        QCOMPARE(exchange(s.port, "GET /./g/a.txt HTTP/1.1\r\n\r\n"), QByteArray("HTTP/1.1 403 Gate\r\nConnection: close\r\n\r\n"));
        QCOMPARE(body(exchange(s.port, "GET /g/a.txt HTTP/1.1\r\nX-Pass: 1\r\n\r\n")), QByteArray("behind the gate"));
        // Binding a null handler to the same pattern removes the gate; the request without X-Pass
        // is now served.
        ws_bind_auth_handler(s.ctx, "/g/*", nullptr, nullptr);
        QCOMPARE(body(exchange(s.port, "GET /g/a.txt HTTP/1.1\r\n\r\n")), QByteArray("behind the gate"));

        QByteArray page = exchange(s.port, "GET /admin HTTP/1.1\r\n\r\n");
        QVERIFY(page.startsWith("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n"));
        QVERIFY(page.contains("v. 2.8"));
        QVERIFY(page.contains("<td>idle_time</td><td>Time in seconds connection stays idle</td><input type=hidden name=o "
                              "value='idle_time'><td><input type=text name=v value='10'>"));
        // The form is 21 bytes: 11 for o=idle_time, 1 for the ampersand and 9 for the encoded
        // value. The page must show the brackets escaped, while the option itself keeps them raw,
        // as the next check reads back.
        QByteArray saved = exchange(s.port, "POST /admin HTTP/1.1\r\nContent-Length: 21\r\n\r\no=idle_time&v=%3C5%3E");
        QVERIFY2(saved.contains("<p style=\"color: green\">Saved: idle_time=&lt;5&gt;</p>"), saved.constData());
        char *v = ws_read_option(s.ctx, "idle_time");
        QCOMPARE(QByteArray(v), QByteArray("<5>"));
        ws_release(v);
        // An unknown option name, and a v with no equals sign, must end in the error line on the
        // page.
        QVERIFY(exchange(s.port, "POST /admin HTTP/1.1\r\nContent-Length: 9\r\n\r\no=bogus&v")
                    .contains("<p style=\"background: red\">Error setting option \"bogus\"</p>"));
    }

    void digest()
    {
        Server s;
        const QByteArray pw = startWithAlice(s);
        QVERIFY(!pw.isEmpty());
        // The value names a URI prefix and, after the equals sign, the password file that guards
        // it. The same file is then set for auth_PUT, which covers both PUT and DELETE.
        QCOMPARE(ws_set_option(s.ctx, "protect", ("/private=" + pw).constData()), 1);
        QCOMPARE(ws_set_option(s.ctx, "auth_PUT", pw.constData()), 1);
        writeFile(s.root() + "/private/doc.txt", "secret doc");
        writeFile(s.root() + "/public.txt", "open");

        int code = -1;
        QCOMPARE(curl({s.url("/public.txt")}, &code), QByteArray("open"));
        QCOMPARE(curl({"--digest", "-u", "alice:s3cret", s.url("/private/doc.txt")}, &code), QByteArray("secret doc"));
        QCOMPARE(code, 0);
        QByteArray wrong = curl({"-i", "--digest", "-u", "alice:nope", s.url("/private/doc.txt")}, &code);
        QVERIFY2(wrong.contains("HTTP/1.1 401 Unauthorized\r\n"), wrong.constData());
        QVERIFY(!wrong.contains("secret doc"));
        // A client told "stale" may repeat the request with the same password without asking the
        // user. After a wrong password that would be misleading, so the word must be absent.
        QVERIFY(!wrong.contains("stale"));

        // The challenge, and hand-made answers to it.
        QByteArray challenge = exchange(s.port, "GET /private/doc.txt HTTP/1.1\r\n\r\n");
        QVERIFY(challenge.startsWith("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest qop=\"auth\", realm=\"telvano.test\", nonce=\""));
        QByteArray nonce = nonceOf(challenge);
        // Takes the requested target and the uri field of the credentials apart, so that a
        // mismatch can be sent. The response is computed over the uri field and is correct in
        // itself; only the comparison with the target can refuse it.
        auto answer = [&](const QByteArray &method, const QByteArray &target, const QByteArray &uriField,
                          const QByteArray &useNonce) {
            return exchange(s.port, method + " " + target + " HTTP/1.1\r\n" + digestHeader(method, uriField, useNonce) + "\r\n");
        };
        QCOMPARE(body(answer("GET", "/private/doc.txt", "/private/doc.txt", nonce)), QByteArray("secret doc"));
        // Credentials made for another URI, or under a nonce this server never issued, open nothing.
        QVERIFY(answer("GET", "/private/doc.txt", "/public.txt", nonce).startsWith("HTTP/1.1 401"));
        QVERIFY(answer("GET", "/private/doc.txt", "/private/doc.txt", QByteArray::number(QDateTime::currentSecsSinceEpoch()))
                    .startsWith("HTTP/1.1 401"));
        // Replaces the part of a genuine nonce before the dot and keeps the rest. The pieces no
        // longer belong together, so the server has to treat it as foreign: 401 and no hint of
        // staleness, which is reserved for nonces of its own.
        const QByteArray moved = answer("GET", "/private/doc.txt", "/private/doc.txt", "1000." + nonce.mid(nonce.indexOf('.') + 1));
        QVERIFY(moved.startsWith("HTTP/1.1 401") && !moved.contains("stale"));

        // PUT and DELETE under the auth_PUT file.
        QString upload = s.dir.path() + "/up.txt";
        writeFile(upload, "uploaded");
        // Neither /new nor /new/dir exists yet, so the upload has to make the folders. The first
        // PUT answers 201, the second one, over the existing file, 200.
        QByteArray put = curl({"-i", "--digest", "-u", "alice:s3cret", "-T", upload, s.url("/new/dir/up.txt")}, &code);
        QVERIFY2(put.contains("HTTP/1.1 201 OK"), put.constData());
        QFile stored(s.root() + "/new/dir/up.txt");
        QVERIFY(stored.open(QIODevice::ReadOnly));
        QCOMPARE(stored.readAll(), QByteArray("uploaded"));
        QVERIFY(curl({"-i", "--digest", "-u", "alice:s3cret", "-T", upload, s.url("/new/dir/up.txt")}, &code).contains("HTTP/1.1 200 OK"));
        QVERIFY(curl({"-i", "--digest", "-u", "alice:s3cret", "-X", "DELETE", s.url("/new/dir/up.txt")}, &code).contains("HTTP/1.1 200 OK"));
        QVERIFY(!QFile::exists(s.root() + "/new/dir/up.txt"));
        // The same DELETE without credentials is refused, and the check below makes sure that the
        // refusal came before anything was removed.
        QVERIFY(curl({"-i", "-X", "DELETE", s.url("/public.txt")}, &code).contains("HTTP/1.1 401"));
        QVERIFY(QFile::exists(s.root() + "/public.txt"));
    }

    void htpasswdInFolder()
    {
        Server s;
        QVERIFY(s.start({{"auth_realm", "r"}}));
        // No protect option is set here: a .htpasswd inside a folder guards that folder by itself.
        // The folder is made first because the password file is written into it.
        QByteArray pw = QFile::encodeName(s.root() + "/locked/.htpasswd");
        QDir().mkpath(s.root() + "/locked");
        ws_edit_password_file(s.ctx, pw.constData(), "bob", "pw");
        writeFile(s.root() + "/locked/f.txt", "locked file");
        int code;
        QVERIFY(exchange(s.port, "GET /locked/f.txt HTTP/1.1\r\n\r\n").startsWith("HTTP/1.1 401 Unauthorized\r\n"));
        QCOMPARE(curl({"--digest", "-u", "bob:pw", s.url("/locked/f.txt")}, &code), QByteArray("locked file"));
        // Even a user with the right password may not fetch the password file, and the listing
        // further down leaves its name out.
        QVERIFY(curl({"-i", "--digest", "-u", "bob:pw", s.url("/locked/.htpasswd")}, &code).contains("HTTP/1.1 403 Forbidden"));
        QByteArray listing = curl({"--digest", "-u", "bob:pw", s.url("/locked/")}, &code);
        QVERIFY2(listing.contains(">f.txt</a>") && !listing.contains(".htpasswd"), listing.constData());
    }

    void protectedSpellings_data()
    {
        QTest::addColumn<QByteArray>("target");
        // Each spelling leads to dir/index.html once escapes are decoded, backslashes taken as
        // slashes, doubled slashes merged and dot parts dropped. If the protect prefix were
        // compared with the raw URI, one of these would slip past it and still open the page.
        for (const char *t : {"/dir/index.html", "/./dir/index.html", "/%2e/dir/index.html", "/.%2fdir/index.html",
                              "/.\\dir\\index.html", "/.%5cdir%5cindex.html", "//dir/index.html", "/%2Fdir/index.html",
                              "/..%2fdir/index.html", "/dir/", "/./dir/./"})
            QTest::newRow(t) << QByteArray(t);
    }
    void protectedSpellings()
    {
        QFETCH(QByteArray, target);
        Server s;
        QString pw = s.dir.path() + "/users.htpasswd";
        QVERIFY(s.start({{"auth_realm", "telvano.test"}}));
        ws_edit_password_file(s.ctx, QFile::encodeName(pw).constData(), "alice", "s3cret");
        QCOMPARE(ws_set_option(s.ctx, "protect", QByteArray("/dir=" + QFile::encodeName(pw)).constData()), 1);
        writeFile(s.root() + "/dir/index.html", "protected page");
        // No credentials are sent, so the only right answer is the 401. A 404 would also fail the
        // test, since these names do lead to the page.
        QByteArray got = exchange(s.port, "GET " + target + " HTTP/1.1\r\n\r\n");
        QVERIFY2(got.startsWith("HTTP/1.1 401 Unauthorized\r\n"), got.constData());
        QVERIFY(!got.contains("protected page"));
    }

    void writesStayInside_data()
    {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QByteArray>("target");
        QTest::addColumn<int>("status");
        QTest::newRow("put through a linked folder") << QByteArray("PUT") << QByteArray("/out/x.txt") << 403;
        QTest::newRow("folders made through a link") << QByteArray("PUT") << QByteArray("/out/new/x.txt") << 403;
        QTest::newRow("delete through a linked folder") << QByteArray("DELETE") << QByteArray("/out/victim.txt") << 403;
        QTest::newRow("put over a link to a file outside") << QByteArray("PUT") << QByteArray("/victim-link.txt") << 403;
        // The alias al stands for ".../aliased/". Pasted together with the rest of this URI it
        // gives ".../aliased/../x.txt", a file beside the aliased folder and outside it.
        QTest::newRow("alias climbs out") << QByteArray("PUT") << QByteArray("/al../x.txt") << 403;
        QTest::newRow("alias climbs out to delete") << QByteArray("DELETE") << QByteArray("/al../keep.txt") << 403;
        // The server runs files of such names, so storing one would let an upload become a
        // program. The rows below cover capitals, an index page, server-side includes and a folder
        // with such a name.
        QTest::newRow("cgi name") << QByteArray("PUT") << QByteArray("/run.cgi") << 403;
        QTest::newRow("cgi name in capitals") << QByteArray("PUT") << QByteArray("/RUN.PL") << 403;
        QTest::newRow("index program") << QByteArray("PUT") << QByteArray("/d/index.cgi") << 403;
        QTest::newRow("ssi name") << QByteArray("PUT") << QByteArray("/page.shtml") << 403;
        QTest::newRow("folder with a cgi name") << QByteArray("PUT") << QByteArray("/x.cgi/a.txt") << 403;
        QTest::newRow("into the root") << QByteArray("PUT") << QByteArray("/new/ok.txt") << 201;
        QTest::newRow("into an alias") << QByteArray("PUT") << QByteArray("/al/x.txt") << 201;
        QTest::newRow("delete inside") << QByteArray("DELETE") << QByteArray("/mine.txt") << 200;
    }
    void writesStayInside()
    {
        QFETCH(QByteArray, method);
        QFETCH(QByteArray, target);
        QFETCH(int, status);
        Server s;
        QString pw = s.dir.path() + "/users.htpasswd";
        QDir().mkpath(s.dir.path() + "/aliased");
        QVERIFY(s.start({{"auth_realm", "telvano.test"}, {"aliases", QFile::encodeName("al=" + s.dir.path() + "/aliased/")}}));
        ws_edit_password_file(s.ctx, QFile::encodeName(pw).constData(), "alice", "s3cret");
        QCOMPARE(ws_set_option(s.ctx, "auth_PUT", QFile::encodeName(pw).constData()), 1);
        writeFile(s.dir.path() + "/outside/victim.txt", "victim");
        writeFile(s.dir.path() + "/keep.txt", "keep");
        writeFile(s.root() + "/mine.txt", "mine");
        QDir().mkpath(s.root() + "/d");
        QVERIFY(QFile::link(s.dir.path() + "/outside", s.root() + "/out"));
        QVERIFY(QFile::link(s.dir.path() + "/outside/victim.txt", s.root() + "/victim-link.txt"));
        // Covers the root and what lies beside it, and is taken after the password file and links
        // are in place, so any difference comes from the one request that follows.
        const QMap<QString, QByteArray> before = snapshot(s.dir.path());
        // The password is right in each row, so a 403 is due to the target and not to the
        // credentials.
        QByteArray got = withDigest(s.port, method, target, "uploaded");
        QVERIFY2(got.startsWith("HTTP/1.1 " + QByteArray::number(status) + " "), got.constData());
        // The two sides are compared as truth values: a refused request must leave the tree
        // exactly as it was, and an accepted one must have changed something.
        QCOMPARE(snapshot(s.dir.path()) == before, status == 403);
    }

    void digestCounterMustRise()
    {
        Server s;
        const QByteArray pw = startWithAlice(s);
        QVERIFY(!pw.isEmpty());
        QCOMPARE(ws_set_option(s.ctx, "auth_PUT", pw.constData()), 1);
        // One nonce serves the whole series, so that only the counter decides about each step.
        QByteArray nonce = nonceOf(exchange(s.port, "PUT /f.txt HTTP/1.1\r\nContent-Length: 0\r\n\r\n"));
        struct Step
        {
            QByteArray nc, content;
            QByteArray status;
            QByteArray stored;
        };
        // A captured header sent again with other content, or an older counter, writes nothing.
        const Step steps[] = {{"00000001", "first", "201", "first"},   {"00000001", "replayed", "401", "first"},
                              {"00000002", "second", "200", "second"}, {"00000001", "older", "401", "second"},
                              {"00000002", "again", "401", "second"},  {"0000000a", "tenth", "200", "tenth"}};
        // The steps build on each other and must stay in order. Counter 1 is taken, then 1 again
        // is refused, 2 is taken, and 1 and 2 are refused. Then 0000000a, which is 10, is taken:
        // counters may skip values but not repeat or fall. Each refused step is checked against
        // the content left by the last accepted one.
        for (const Step &step : steps) {
            QByteArray got = exchange(s.port, "PUT /f.txt HTTP/1.1\r\n" + digestHeader("PUT", "/f.txt", nonce, step.nc)
                                                  + "Content-Length: " + QByteArray::number(step.content.size()) + "\r\n\r\n"
                                                  + step.content);
            QVERIFY2(got.startsWith("HTTP/1.1 " + step.status + " "), (step.nc + ": " + got).constData());
            if (step.status == "401") { // with a fresh nonce to go on with, and word that the password was right
                QVERIFY(!nonceOf(got).isEmpty() && nonceOf(got) != nonce);
                QVERIFY2(got.contains(", stale=true\r\n"), got.constData());
            }
            QFile f(s.root() + "/f.txt");
            QVERIFY(f.open(QIODevice::ReadOnly));
            QCOMPARE(f.readAll(), step.stored);
        }
    }

    // Floods from another address, of challenges alone or answered by another
    // account, take from a user neither the nonce she answered (its next
    // counter) nor the challenge she has yet to answer.
    void floodsLeaveOthersNonces_data()
    {
        QTest::addColumn<bool>("answered");
        QTest::newRow("challenges to another peer") << false;
        QTest::newRow("another account answering each") << true;
    }
    void floodsLeaveOthersNonces()
    {
        QFETCH(bool, answered);
        Server s;
        const QByteArray pw = startWithAlice(s);
        QVERIFY(!pw.isEmpty());
        ws_edit_password_file(s.ctx, pw.constData(), "bob", "b0b");
        QCOMPARE(ws_set_option(s.ctx, "protect", ("/private=" + pw).constData()), 1);
        writeFile(s.root() + "/private/doc.txt", "secret doc");
        const QByteArray uri = "/private/doc.txt";
        const QByteArray get = "GET " + uri + " HTTP/1.1\r\n";
        // This nonce is answered once with counter 1, so the server has a count to remember for
        // it. The one in pending stays unanswered through the flood.
        const QByteArray used = nonceOf(exchange(s.port, get + "\r\n"));
        QCOMPARE(body(exchange(s.port, get + digestHeader("GET", uri, used) + "\r\n")), QByteArray("secret doc"));
        const QByteArray pending = nonceOf(exchange(s.port, get + "\r\n"));
        // More than any table of counters holds.
        for (size_t i = 0; i < ws::kMaxNonces + 76; ++i) {
            const QByteArray challenge = exchangeFrom("127.0.0.2", s.port, get + "\r\n");
            QVERIFY(challenge.startsWith("HTTP/1.1 401 "));
            // bob is a real user of the same file, so his answers are accepted and each leaves a
            // used nonce behind, which presses harder on the table than challenges alone.
            if (answered)
                QVERIFY(body(exchangeFrom("127.0.0.2", s.port,
                                          get + digestHeader("GET", uri, nonceOf(challenge), "00000001", "bob", "b0b")
                                              + "\r\n"))
                        == "secret doc");
        }
        // If the flood had pushed out the entry for this nonce, alice would be refused here
        // although her counter rose from 1 to 2.
        QCOMPARE(body(exchange(s.port, get + digestHeader("GET", uri, used, "00000002") + "\r\n")),
                 QByteArray("secret doc"));
        QCOMPARE(body(exchange(s.port, get + digestHeader("GET", uri, pending) + "\r\n")), QByteArray("secret doc"));
    }

    void bodyLimits()
    {
        // Declared before the servers so that it is destroyed after them: a server that is still
        // stopping must not lose the backend it uses. The fake also counts the programs started.
        platform::FakeChildProcesses programs;
        platform::ScopedBackend<platform::ChildProcesses> use(&programs);
        Server bounded, standard;
        const QByteArray passwords[] = {startWithAlice(bounded, {{"max_body_size", "1000"}}), startWithAlice(standard)};
        const char *program = "#!/bin/sh\ncat >/dev/null\nprintf 'Content-Type: text/plain\\n\\nread'\n";
        for (Server *s : {&bounded, &standard}) {
            const QByteArray &pw = passwords[s == &bounded ? 0 : 1];
            QVERIFY(!pw.isEmpty());
            QCOMPARE(ws_set_option(s->ctx, "auth_PUT", pw.constData()), 1);
            writeFile(s->root() + "/mark.cgi", program);
            QFile::setPermissions(s->root() + "/mark.cgi", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
            writeFile(s->root() + "/kept.txt", "kept");
        }
        // The limit is inclusive: 1000 bytes pass and 1001 do not. The second server has no
        // max_body_size set, so its rows test the bound that holds by default.
        const struct
        {
            const char *what;
            Server *server;
            QByteArray method, target;
            qint64 length;
            bool taken;
        } cases[] = {{"a program's body at the bound", &bounded, "POST", "/mark.cgi", 1000, true},
                     {"a program's body beyond it", &bounded, "POST", "/mark.cgi", 1001, false},
                     {"a file's body at the bound", &bounded, "PUT", "/kept.txt", 1000, true},
                     {"a file's body beyond it", &bounded, "PUT", "/kept.txt", 1001, false},
                     {"10^11 bytes for a program by default", &standard, "POST", "/mark.cgi", 100000000000LL, false},
                     {"10^11 bytes for a file by default", &standard, "PUT", "/kept.txt", 100000000000LL, false}};
        for (const auto &c : cases) {
            Server &s = *c.server;
            const int spawnedBefore = programs.spawned;
            QFile file(s.root() + "/kept.txt");
            QVERIFY(file.open(QIODevice::ReadOnly));
            const QByteArray before = file.readAll();
            file.close();
            QByteArray head = c.method + " " + c.target + " HTTP/1.1\r\n";
            // Each PUT needs a nonce of its own, as the counter is 1 each time. The request for it
            // has no Content-Length and relies on the server asking for the password before it
            // asks for a length.
            if (c.method == "PUT")
                head += digestHeader("PUT", c.target, nonceOf(exchange(s.port, "PUT " + c.target + " HTTP/1.1\r\n\r\n")));
            head += "Content-Length: " + QByteArray::number(c.length) + "\r\n\r\n";
            // A refused body is refused at once, before it is sent.
            const QByteArray bodyBytes = c.taken ? pattern(int(c.length)) : QByteArray();
            const QByteArray got = exchange(s.port, head + bodyBytes);
            // kept.txt exists already, so an accepted PUT replaces it and answers 200, not 201.
            const QByteArray status = c.taken ? "200" : "413";
            QVERIFY2(got.startsWith("HTTP/1.1 " + status + " "), (QByteArray(c.what) + ": " + got).constData());
            // A refused body must not even start the program; one start is due only for a POST
            // that is accepted.
            QVERIFY2(programs.spawned - spawnedBefore == (c.taken && c.method == "POST" ? 1 : 0), c.what);
            QVERIFY(file.open(QIODevice::ReadOnly));
            // A refused PUT has to leave the old content whole, so the length must be checked
            // before the file is opened for writing and truncated.
            QVERIFY2(file.readAll() == (c.taken && c.method == "PUT" ? bodyBytes : before), c.what);
            file.close();
        }
    }

    void slowBodiesAreCut_data()
    {
        QTest::addColumn<int>("burst");    // bytes sent at once first
        QTest::addColumn<int>("perTick");  // then this many every 100 ms
        QTest::addColumn<bool>("cut");
        QTest::newRow("a byte now and then") << 0 << 1 << true;
        // The two million bytes at the start must not count as credit for later: a client that was
        // fast once and then trickles is still cut.
        QTest::newRow("a burst, then a byte now and then") << 2000000 << 1 << true;
        // Half the floor rate in each tick of 100 ms makes five times the floor in a second.
        QTest::newRow("steady at five times the floor") << 0 << int(ws::kMinBodyRate / 2) << false;
    }
    void slowBodiesAreCut()
    {
        QFETCH(int, burst);
        QFETCH(int, perTick);
        QFETCH(bool, cut);
        Server s;
        QVERIFY(s.start({{"idle_time", "2"}}));
        writeFile(s.root() + "/read.cgi", "#!/bin/sh\ncat >/dev/null\nprintf 'Content-Type: text/plain\\n\\nread'\n");
        QFile::setPermissions(s.root() + "/read.cgi", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        // Announced: far more than either sends, well within the bound on bodies.
        const int steadyLength = 40 * perTick;
        // The steady client announces exactly 40 ticks, about four seconds of sending. That spans
        // more than one idle time of 2 s, so surviving shows that the rate is what counts, not the
        // total time.
        const qint64 length = cut ? 100000000 : steadyLength;
        int fd = connectTo(s.port);
        QVERIFY(fd >= 0);
        const QByteArray head = "POST /read.cgi HTTP/1.1\r\nContent-Length: " + QByteArray::number(length) + "\r\n\r\n";
        QByteArray start = head + pattern(burst);
        QCOMPARE(::send(fd, start.constData(), size_t(start.size()), MSG_NOSIGNAL), ssize_t(start.size()));
        // From the first slow piece on, at most two stretches of the idle time
        // pass before the server gives up (scaled for the sanitized build).
        const qint64 bound = kSanitized ? 20000 : 10000;
        QElapsedTimer sinceTrickle;
        // Started after the burst has been handed over, so the time taken to send it does not
        // count against the server.
        sinceTrickle.start();
        const QByteArray piece = pattern(perTick);
        bool closed = false;
        QByteArray got;
        qint64 sent = 0;
        // The two extra seconds let a late close be seen and reported by the checks below; they
        // also end the loop if the server never closes.
        while (!closed && sinceTrickle.elapsed() < bound + 2000) {
            if (sent < length) {
                ::send(fd, piece.constData(), size_t(piece.size()), MSG_NOSIGNAL);
                sent += piece.size();
            }
            // Collects any answer and, by waiting up to 100 ms, sets the pace of the sending loop.
            got += readAll(fd, 100, &closed);
        }
        const qint64 took = sinceTrickle.elapsed();
        ::close(fd);
        QVERIFY2(closed, got.constData());
        if (cut) {
            QVERIFY2(got.startsWith("HTTP/1.1 577 "), got.constData());
            QVERIFY2(took < bound, qPrintable(QString::number(took)));
        } else {
            QVERIFY2(got.startsWith("HTTP/1.1 200 ") && got.endsWith("read"), got.constData());
        }
    }

    void slowPeersMeetDeadlines_data()
    {
        QTest::addColumn<bool>("tls");
        // The TLS row passes its length of 5 explicitly, because the last byte of the record
        // header is zero and would otherwise be taken for the end of the string.
        QTest::addColumn<QByteArray>("start");
        // A TLS record header that announces 512 bytes, which then come one by one.
        QTest::newRow("tls handshake") << true << QByteArray("\x16\x03\x01\x02\x00", 5);
        QTest::newRow("body to a cgi program") << false << QByteArray("POST /read.cgi HTTP/1.1\r\nContent-Length: 1000\r\n\r\n");
        QTest::newRow("body to a handler") << false << QByteArray("POST /echo HTTP/1.1\r\nContent-Length: 1000\r\n\r\n");
    }
    void slowPeersMeetDeadlines()
    {
        QFETCH(bool, tls);
        QFETCH(QByteArray, start);
        Server s;
        QString pem = tls ? makePem(s.dir.path()) : QString();
        QVERIFY(!tls || !pem.isEmpty());
        QVERIFY(s.start({{"idle_time", "1"}, {"ssl_cert", tls ? QFile::encodeName(pem) : QByteArray()}}));
        // The "s" after the port marks it as TLS, and port 0 lets the system choose. Setting the
        // option opens new listeners, so the port has to be asked for again below; the one from
        // the start is no longer the right one.
        if (tls)
            QCOMPARE(ws_set_option(s.ctx, "ports", "127.0.0.1:0s"), 1);
        writeFile(s.root() + "/read.cgi", "#!/bin/sh\ncat >/dev/null\nprintf 'Content-Type: text/plain\\n\\nread'\n");
        ws_bind_uri_handler(s.ctx, "/echo", echoForm, nullptr);
        // Each byte comes well within the idle time, but the whole never would:
        // the handshake's deadline, or the body's floor rate, ends the connection.
        int fd = connectTo(ws_listening_port(s.ctx, 0));
        QVERIFY(fd >= 0);
        ::send(fd, start.constData(), size_t(start.size()), MSG_NOSIGNAL);
        bool closed = false;
        // Forty rounds of up to 250 ms are about ten seconds. At four bytes a second the 1000
        // bytes of body would need some 250 seconds, so a connection that ends in time was ended
        // by the server.
        for (int i = 0; i < 40 && !closed; ++i) {
            ::send(fd, "x", 1, MSG_NOSIGNAL);
            readAll(fd, 250, &closed);
        }
        ::close(fd);
        QVERIFY(closed);
    }

    void tls()
    {
        Server s;
        QString pem = makePem(s.dir.path());
        QVERIFY(!pem.isEmpty());
        QVERIFY(s.start({{"ssl_cert", QFile::encodeName(pem)}}));
        QCOMPARE(ws_set_option(s.ctx, "ports", "127.0.0.1:0s"), 1);
        int port = ws_listening_port(s.ctx, 0);
        QByteArray data = pattern(300000);
        writeFile(s.root() + "/t.bin", data);
        int code = -1;
        // The certificate is signed by itself, hence -k. At 300000 bytes the file is far larger
        // than one TLS record, which holds at most 16 KiB, so the reply has to be split and joined
        // again correctly.
        QCOMPARE(curl({"-k", QString("https://127.0.0.1:%1/t.bin").arg(port)}, &code), data);
        QCOMPARE(code, 0);
        QCOMPARE(curl({"-k", "-r", "299990-", QString("https://127.0.0.1:%1/t.bin").arg(port)}, &code), data.mid(299990));
        // Plain HTTP on the TLS port gets no answer.
        QCOMPARE(exchange(port, "GET /t.bin HTTP/1.1\r\n\r\n", 3000), QByteArray());
    }

    void accessList()
    {
        Server s;
        QVERIFY(s.start({{"access_log", QFile::encodeName(QDir::tempPath() + "/ws-access.log")}}));
        writeFile(s.root() + "/a.txt", "hello");
        QCOMPARE(ws_set_option(s.ctx, "acl", "-0.0.0.0/0,+10.9.9.9"), 1);
        bool closed = false;
        QCOMPARE(exchange(s.port, "GET /a.txt HTTP/1.1\r\n\r\n", 3000, &closed), QByteArray());
        QVERIFY(closed);
        QVERIFY(hasError("accept_new_connection: 127.0.0.1 is not allowed to connect"));
        int code = -1;
        curl({s.url("/a.txt")}, &code);
        QVERIFY(code != 0);
        // Replaces the list set above, so the same client address now gets in without a restart.
        QCOMPARE(ws_allow_only_peer(s.ctx, "127.0.0.1"), 1);
        QCOMPARE(curl({"-A", "tester", s.url("/a.txt")}, &code), QByteArray("hello"));
        exchange(s.port, "GET /x%0D%0A1.2.3.4%20-%20-%20forged HTTP/1.1\r\n\r\n");
        s.stop(); // flushes and closes the access log
        QFile log(QDir::tempPath() + "/ws-access.log");
        QVERIFY(log.open(QIODevice::ReadOnly));
        QByteArray line = log.readAll();
        QVERIFY2(line.startsWith("127.0.0.1 - - ["), line.constData());
        QVERIFY(line.contains("] \"GET /a.txt HTTP/1.1\" 200 5 - \"tester\"\n"));
        QVERIFY2(line.contains("\"GET /x??1.2.3.4 - - forged HTTP/1.1\" 404 "), line.constData());
        // Two served requests make two lines. The two refused connections left none, and the
        // forged text did not add a third.
        QCOMPARE(line.count('\n'), 2);
    }

    void slowClientsCannotHoldWorkers()
    {
        Server s;
        QVERIFY(s.start({{"idle_time", "1"}}));
        writeFile(s.root() + "/a.txt", "hello");
        // A head that trickles in never completes within the deadline.
        int fd = connectTo(s.port);
        QElapsedTimer t;
        t.start();
        bool closed = false;
        QByteArray got;
        // Forty rounds of 100 ms last about four seconds, while the server has to give up in less
        // than three. Each byte arrives well within the idle time, so a limit that started afresh
        // with each byte would never close this connection.
        for (int i = 0; i < 40 && !closed; ++i) {
            ::send(fd, "X", 1, MSG_NOSIGNAL);
            got += readAll(fd, 100, &closed);
        }
        QVERIFY(closed);
        QVERIFY2(t.elapsed() < 3000, qPrintable(QString::number(t.elapsed())));
        ::close(fd);

        // One peer holds at most its share of connections; the next is closed at once, others still served.
        QList<int> idle;
        // Opens exactly the share one address may hold of the default 100 workers. The connections
        // send nothing and just occupy their places.
        for (int i = 0; i < ws::peer_share(100); ++i)
            idle << connectTo(s.port);
        // Gives the server time to accept and count them; the log is then cleared, so the message
        // looked for below belongs to the next connection.
        QTest::qWait(200);
        clearErrors();
        QCOMPARE(exchange(s.port, "GET /a.txt HTTP/1.1\r\n\r\n", 3000, &closed), QByteArray());
        QVERIFY(closed);
        QVERIFY(hasError("127.0.0.1 holds too many connections"));
        for (int f : idle)
            ::close(f);
        // The server notices the closed sockets only after a while, so the request is repeated
        // until the count for this address has dropped and it is let in again.
        QTRY_COMPARE_WITH_TIMEOUT(body(exchange(s.port, "GET /a.txt HTTP/1.1\r\n\r\n")), QByteArray("hello"), 5000);
    }

    // Bodies of 10^9 bytes (within the bound) that keep ahead of the floor
    // rate, from a few addresses, as many connections as they can get: a client
    // of another address is still answered at once, since no address gets more
    // than its share and the last workers are kept for peers that hold none.
    void fewAddressesCannotTakeEveryWorker_data()
    {
        QTest::addColumn<int>("addresses"); // 127.0.0.10, .11, ...
        QTest::addColumn<int>("each");
        QTest::newRow("two addresses, 50 bodies each") << 2 << 50;
        QTest::newRow("twelve addresses, ten bodies each") << 12 << 10;
    }
    void fewAddressesCannotTakeEveryWorker()
    {
        QFETCH(int, addresses);
        QFETCH(int, each);
        rlimit files = {};
        QCOMPARE(getrlimit(RLIMIT_NOFILE, &files), 0);
        // Client and server run in this one process, so each connection costs it at least two
        // descriptors, and the programs need pipes besides. The soft limit is set to 4096, or to
        // the hard limit where that is lower.
        files.rlim_cur = qMin<rlim_t>(files.rlim_max, 4096);
        QCOMPARE(setrlimit(RLIMIT_NOFILE, &files), 0);
        Server s;
        QVERIFY(s.start()); // 100 workers, 10 s stretches for a body
        writeFile(s.root() + "/a.txt", "hello");
        writeFile(s.root() + "/sink.cgi", "#!/bin/sh\ncat >/dev/null\nprintf 'Content-Type: text/plain\\n\\nok'\n");
        QFile::setPermissions(s.root() + "/sink.cgi", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        // Each sends its head and the first stretch's worth of body at once, so
        // none is cut for slowness while the client asks.
        const QByteArray start = "POST /sink.cgi HTTP/1.1\r\nContent-Length: 1000000000\r\n\r\n"
            + pattern(int(2 * 10 * ws::kMinBodyRate));
        // One connection and how much of start it has sent; -1 means that the server closed it.
        struct Sender
        {
            int fd;
            int sent;
        };
        QList<Sender> senders;
        // Closes the sockets on any way out, including a failed check, which returns from the
        // middle of the test. It runs before the server is destroyed, so the server does not have
        // to wait for these bodies.
        const auto closeAll = qScopeGuard([&senders] {
            for (const Sender &c : qAsConst(senders))
                ::close(c.fd);
        });
        for (int a = 0; a < addresses; ++a) {
            for (int i = 0; i < each; ++i) {
                const int fd = connectFrom(qPrintable(QStringLiteral("127.0.0.%1").arg(10 + a)), s.port);
                QVERIFY(fd >= 0);
                ::fcntl(fd, F_SETFL, O_NONBLOCK);
                senders.append({fd, 0});
            }
        }
        // Until every one has sent all of it, or been closed by the server.
        QElapsedTimer pumping;
        pumping.start();
        int busy = senders.size();
        // Sends to all connections in turn without blocking, since the server reads only those it
        // has a worker for. A full socket buffer (EAGAIN) leaves a connection for the next round;
        // another error means that the server closed it.
        while (busy > 0 && pumping.elapsed() < (kSanitized ? 40000 : 20000)) {
            busy = 0;
            for (Sender &c : senders) {
                if (c.sent < 0 || c.sent == start.size())
                    continue;
                const ssize_t n = ::send(c.fd, start.constData() + c.sent, size_t(start.size() - c.sent), MSG_NOSIGNAL);
                if (n > 0)
                    c.sent += int(n);
                else if (errno != EAGAIN && errno != EWOULDBLOCK)
                    c.sent = -1;
                busy += c.sent >= 0 && c.sent < start.size();
            }
            QTest::qWait(5);
        }
        QCOMPARE(busy, 0);
        // Settled: each one is held by the server (queued or in service) or closed by it.
        const auto settled = [&] {
            int closed = 0;
            for (const Sender &c : qAsConst(senders)) {
                pollfd p{c.fd, POLLIN, 0};
                // None of these requests is complete, so the server has no result to send yet. A
                // socket that becomes readable here has therefore been closed by it.
                closed += ::poll(&p, 1, 0) == 1;
            }
            int held = 0;
            // per_peer is changed by the server's threads and may be read only under this mutex.
            std::lock_guard<std::mutex> lock(s.ctx->thread_mutex);
            for (const auto &peer : s.ctx->per_peer)
                held += peer.second;
            return held + closed == senders.size();
        };
        QTRY_VERIFY_WITH_TIMEOUT(settled(), kSanitized ? 40000 : 20000);
        // From the client's connect to the whole answer (scaled for the sanitized build).
        const qint64 bound = kSanitized ? 2000 : 1000;
        // More than one round, so that the worker kept free must become free again after serving
        // the client.
        for (int round = 0; round < 3; ++round) {
            QElapsedTimer asked;
            asked.start();
            const int fd = connectFrom("127.0.0.99", s.port);
            QVERIFY(fd >= 0);
            ::send(fd, "GET /a.txt HTTP/1.1\r\n\r\n", 24, MSG_NOSIGNAL);
            bool closed = false;
            const QByteArray got = readAll(fd, int(bound), &closed);
            const qint64 took = asked.elapsed();
            ::close(fd);
            QVERIFY2(closed && body(got) == "hello", qPrintable(QStringLiteral("round %1 after %2 ms: %3")
                                                                   .arg(round)
                                                                   .arg(took)
                                                                   .arg(QString::fromLatin1(got.left(40)))));
        }
    }

    void concurrentClients()
    {
        Server s;
        QVERIFY(s.start());
        QByteArray data = pattern(1 << 20);
        writeFile(s.root() + "/big.bin", data);
        QList<QProcess *> clients;
        // At 2 MB a second each download of 1 MiB takes about half a second, long enough for the
        // 25 to overlap. The processes have this object as parent, so those left over after a
        // failed check are still freed.
        for (int i = 0; i < 25; ++i) {
            auto *p = new QProcess(this);
            p->start("curl", {"-s", "--noproxy", "*", "--limit-rate", "2M", s.url("/big.bin")});
            clients << p;
        }
        for (QProcess *p : clients) {
            QVERIFY(p->waitForFinished(30000));
            QCOMPARE(p->exitCode(), 0);
            QCOMPARE(p->readAllStandardOutput(), data);
            delete p;
        }
    }

    void oneWorkerServesEveryQueuedSocket()
    {
        Server s;
        QVERIFY(s.start({{"max_threads", "1"}}));
        writeFile(s.root() + "/a.txt", "hello");
        // From as many addresses: one worker leaves no room for a second connection of any.
        QList<int> fds;
        // All eight requests are sent before the first answer is read, so most of them must wait
        // in the queue while the single worker is busy.
        for (int i = 0; i < 8; ++i) {
            fds << connectFrom(qPrintable(QStringLiteral("127.0.0.%1").arg(20 + i)), s.port);
            ::send(fds.last(), "GET /a.txt HTTP/1.1\r\n\r\n", 24, MSG_NOSIGNAL);
        }
        for (int fd : fds) {
            QVERIFY(readAll(fd).endsWith("hello"));
            ::close(fd);
        }
        std::lock_guard<std::mutex> lock(s.ctx->thread_mutex);
        // All were served by the same worker: no second one was started, and the first did not end
        // after its first connection.
        QCOMPARE(s.ctx->num_threads, 1);
    }

    void shutdownDuringTransfer()
    {
        Server s;
        QVERIFY(s.start());
        QString big = s.root() + "/huge.bin";
        {
            QFile f(big);
            QVERIFY(f.open(QIODevice::WriteOnly));
            // One GiB without using the disk space. The transfer cannot be over after the 300 ms
            // of reading below, so stop() meets a worker in the middle of it.
            QVERIFY(f.resize(qint64(1) << 30)); // sparse
        }
        int fd = connectTo(s.port);
        ::send(fd, "GET /huge.bin HTTP/1.1\r\n\r\n", 26, MSG_NOSIGNAL);
        QByteArray first = readAll(fd, 300);
        QVERIFY(first.startsWith("HTTP/1.1 200 OK"));
        // The client stops reading; the server is blocked in its send.
        QElapsedTimer t;
        t.start();
        s.stop();
        // The worker is stuck in a send that the client will never let finish, so stop() must
        // break it off and not wait for the transfer.
        QVERIFY2(t.elapsed() < 3000, qPrintable(QString::number(t.elapsed())));
        bool closed = false;
        // Drains what was already in the socket buffers until the end of the connection shows up.
        readAll(fd, 10000, &closed);
        QVERIFY(closed);
        ::close(fd);
    }

    void clientsThatLeaveMidBody()
    {
        // A peer that resets the connection during a body costs the server that
        // connection and nothing else.
        Server s;
        QVERIFY(s.start());
        QString big = s.root() + "/leave.bin";
        {
            QFile f(big);
            QVERIFY(f.open(QIODevice::WriteOnly));
            // At 64 MiB the file is far larger than the socket buffers, so the server is still
            // sending when the client goes away.
            QVERIFY(f.resize(64 << 20));
        }
        for (int i = 0; i < 5; ++i) {
            int fd = connectTo(s.port);
            ::send(fd, "GET /leave.bin HTTP/1.1\r\n\r\n", 27, MSG_NOSIGNAL);
            QVERIFY(readAll(fd, 200).startsWith("HTTP/1.1 200 OK"));
            // Lingering for zero seconds makes close() send a reset instead of an orderly end, so
            // the server's next send fails. As the server runs in this process, an unhandled
            // SIGPIPE would end the whole test program.
            linger hard{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
            ::close(fd);
        }
        writeFile(s.root() + "/a.txt", "still here");
        QCOMPARE(body(exchange(s.port, "GET /a.txt HTTP/1.1\r\n\r\n")), QByteArray("still here"));
    }

    void sparseFileBeyond2GiB()
    {
        Server s;
        QVERIFY(s.start());
        QString big = s.root() + "/sparse.bin";
        {
            QFile f(big);
            QVERIFY(f.open(QIODevice::WriteOnly));
            QVERIFY(f.resize(qint64(3) << 30));
            // Offset 3000000000 is beyond 2147483647, the largest signed 32-bit number, so an
            // offset or length kept in an int anywhere would show. The ten bytes lie inside the
            // 3221225472 bytes already set, and the size stays as it is.
            QVERIFY(f.seek(3000000000LL));
            f.write("0123456789");
        }
        int code = -1;
        QByteArray got = curl({"-i", "-r", "3000000000-3000000009", s.url("/sparse.bin")}, &code);
        QCOMPARE(code, 0);
        QCOMPARE(body(got), QByteArray("0123456789"));
        QCOMPARE(header(got, "Content-Range"), QByteArray("bytes 3000000000-3000000009/3221225472"));
        QCOMPARE(header(curl({"-I", s.url("/sparse.bin")}, &code), "Content-Length"), QByteArray("3221225472"));
    }

    void idleWorkersEnd()
    {
        Server s;
        QVERIFY(s.start({{"idle_time", "0"}}));
        writeFile(s.root() + "/a.txt", "hello");
        QList<int> open;
        // Three connections are open at once before any sends a request, so more than one worker
        // may be started for them.
        for (int i = 0; i < 3; ++i)
            open << connectTo(s.port);
        for (int fd : open) {
            ::send(fd, "GET /a.txt HTTP/1.1\r\n\r\n", 24, MSG_NOSIGNAL);
            QVERIFY(readAll(fd).endsWith("hello"));
            ::close(fd);
        }
        // Both counts are read under one lock, so the pair belongs to a single moment.
        auto threads = [&] {
            std::lock_guard<std::mutex> lock(s.ctx->thread_mutex);
            return QPair<int, int>(s.ctx->num_threads, s.ctx->num_idle);
        };
        QVERIFY(threads().first >= 1);
        // idle_time + 1 s without a socket ends a worker, and its counts go with it.
        QTRY_COMPARE_WITH_TIMEOUT(threads(), (QPair<int, int>(0, 0)), 4000);
        // With no worker left, a new request has to start one again; the listener must not rely on
        // an idle worker being there.
        QCOMPARE(body(exchange(s.port, "GET /a.txt HTTP/1.1\r\n\r\n")), QByteArray("hello"));
    }

    void failedAcceptAndThreadStart()
    {
        // The fakes are declared before the server, so it is stopped before the real backends
        // return. They pass calls on and fail only as many times as the counters set below ask
        // for.
        platform::FakeNetSockets sockets;
        platform::ScopedBackend<platform::NetSockets> useSockets(&sockets);
        platform::FakeThreads threads;
        platform::ScopedBackend<platform::Threads> useThreads(&threads);
        Server s;
        QVERIFY(s.start());
        writeFile(s.root() + "/a.txt", "hello");
        sockets.failAccepts = 1;
        bool closed = false;
        // The client whose accept failed sees its connection closed without an answer. The next
        // request must be served, which shows that one failure does not end the listening.
        QCOMPARE(exchange(s.port, "GET /a.txt HTTP/1.1\r\n\r\n", 3000, &closed), QByteArray());
        QVERIFY(closed);
        QCOMPARE(body(exchange(s.port, "GET /a.txt HTTP/1.1\r\n\r\n")), QByteArray("hello"));
        s.stop();

        // No worker could be started for a queued socket: it is served all the same.
        Server t;
        QVERIFY(t.start());
        writeFile(t.root() + "/a.txt", "again");
        // Set after start(), so the failure strikes the thread for a worker and not the ones the
        // server needs to come up.
        threads.failStarts = 1;
        QCOMPARE(body(exchange(t.port, "GET /a.txt HTTP/1.1\r\n\r\n", 5000)), QByteArray("again"));
        // The logged message proves that the planned failure took place; the answer alone could
        // also have come from a normally started worker.
        QVERIFY(hasError("Cannot start thread: 11"));
    }
};

// Supplies main() with a QCoreApplication: QProcess and the waiting macros need an event loop, but
// no display. The .moc file is included below because the class with Q_OBJECT is defined in this
// source file and not in a header.
QTEST_GUILESS_MAIN(TestWsRequests)
#include "tst_wsrequests.moc"
