// CGI programs in /bin/sh and python3 (status, headers, environment, POST
// body, interpreters, failures, children reaped, programs ended when their
// client leaves) and server-side includes
// (include forms, exec, nesting to depth 10) on a server on 127.0.0.1.
#include "wstestutil.h"
#include "platform/fake/fake_webserver_services.h"

#include <QtTest>

#include <cerrno>
#include <sys/wait.h>

using namespace wstest;

namespace {

// Each header line in extra carries its own CRLF, and the CRLF added at the end is the empty line
// that closes the head. With no extra, the target /x is sent as "GET /x HTTP/1.1", "Host: x" and
// an empty line.
QByteArray get(int port, const QByteArray &target, const QByteArray &extra = QByteArray(), const QByteArray &method = "GET")
{
    return exchange(port, method + " " + target + " HTTP/1.1\r\nHost: x\r\n" + extra + "\r\n", 10000);
}

// A process that still runs: neither gone nor a zombie waiting for its parent.
bool running(const QByteArray &pid)
{
    QFile stat("/proc/" + pid.trimmed() + "/stat");
    // An empty pid must be refused before opening: the path would become /proc//stat, which is the
    // system-wide /proc/stat, and that opens.
    if (pid.trimmed().isEmpty() || !stat.open(QIODevice::ReadOnly))
        return false;
    QByteArray text = stat.readAll();
    // The state letter follows the parenthesis closing the command name. The name may itself
    // contain parentheses, so the last one is taken: in "42 (a) b) S 1" two characters past it is
    // the S.
    return text.mid(text.lastIndexOf(')') + 2, 1) != "Z";
}

QByteArray readText(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// waitpid gives 0 while a child still runs and a pid when it finds a zombie, so only -1 with
// ECHILD means no child at all. It looks at the whole test process, and a zombie it finds is
// reaped by the look itself, so a second call could answer differently.
bool noChildrenLeft()
{
    int status;
    return ::waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
}

} // namespace

// QtTest runs the private slots in the order they are declared, with initTestCase first. All of
// them talk to the same server, so a test that changes an option or a backend has to put it back.
class TestWsCgi : public QObject
{
    Q_OBJECT

private:
    Server s;

private slots:
    void initTestCase()
    {
        QVERIFY(s.start({{"cgi_env", "TELVANO_EXTRA=yes"}}));
        writeFile(s.root() + "/status.cgi", "#!/bin/sh\nprintf 'Status: 404\\r\\nContent-Type: text/plain\\r\\n\\r\\nnot here'\n");
        writeFile(s.root() + "/env.cgi", "#!/bin/sh\nprintf 'Content-Type: text/plain\\n\\n'\nenv\n");
        // The first line gives the interpreter an option, and the program returns its own $0 in a
        // header so the test can see which name it was started under.
        writeFile(s.root() + "/arg.cgi", "#!/bin/sh -e\nprintf 'X-Zero: %s\\n\\n' \"$0\"\n");
        // Exactly CONTENT_LENGTH characters are read before anything is written, so the program
        // answers only once the whole body has come through its standard input.
        writeFile(s.root() + "/post.cgi",
                  "#!/usr/bin/env python3\nimport os, sys\nn = int(os.environ['CONTENT_LENGTH'])\ndata = sys.stdin.read(n)\n"
                  "sys.stdout.write('Content-Type: text/plain\\r\\n\\r\\n' + data.upper() + '|' + os.environ['CONTENT_TYPE'])\n");
        writeFile(s.root() + "/bad.cgi", "#!/bin/sh\necho no empty line after this\n");
        // There is no #! line here, so nothing in the file names an interpreter. failures() and
        // interpreterOption() use it without and with the cgi_interp option.
        writeFile(s.root() + "/noexec.cgi", "printf 'Content-Type: text/plain\\n\\n'\n");
        writeFile(s.root() + "/sub/x.txt", "X-TEXT");
        writeFile(s.root() + "/top.txt", "TOP");
        // One directive of each form stands between single letters, so the expected text shows
        // exactly where each one's output lands and which ones leave nothing.
        writeFile(s.root() + "/sub/page.shtml",
                  "a<!-- plain comment -->b<!--#include file=\"" + QFile::encodeName(s.root()) + "/sub/x.txt\" -->c"
                  "<!--#include virtual=\"top.txt\" -->d<!--#include \"x.txt\" -->e<!--#exec \"echo hi\" -->f"
                  "<!--#bogus -->g<!--#include nothing -->h<i>");
        // n0 includes n1 and so on up to n10, which includes n11. The last page includes nothing,
        // so the chain is one step longer than the server is expected to follow.
        for (int i = 0; i <= 11; ++i)
            writeFile(s.root() + QString("/n%1.shtml").arg(i),
                      "L" + QByteArray::number(i) + (i < 11 ? "<!--#include \"n" + QByteArray::number(i + 1) + ".shtml\" -->" : ""));
    }
    void cleanupTestCase() { s.stop(); }
    void init() { clearErrors(); }

    void statusFromTheProgram()
    {
        // The code in the status line comes from the program's Status header, the reason text
        // stays OK, and the Status header itself is still passed on to the client.
        QCOMPARE(get(s.port, "/status.cgi"),
                 QByteArray("HTTP/1.1 404 OK\r\nStatus: 404\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\nnot here"));
    }

    void environment()
    {
        // The query keeps its %20 undecoded in QUERY_STRING, while REQUEST_URI is expected without
        // the query. The Proxy header is sent to check that it does not reach the program.
        QByteArray got = body(get(s.port, "/env.cgi?a=1&b=%20", "Accept-Language: de\r\nProxy: http://evil.example:8080\r\n"));
        QList<QByteArray> lines = got.split('\n');
        // This compares whole lines, so a longer value does not pass for the expected one. The two
        // absence checks search the raw text instead and fail if the name occurs anywhere in it.
        auto has = [&](const QByteArray &line) { return lines.contains(line); };
        QVERIFY2(has("GATEWAY_INTERFACE=CGI/1.1"), got.constData());
        QVERIFY(has("SERVER_PROTOCOL=HTTP/1.1"));
        QVERIFY(has("REQUEST_METHOD=GET"));
        QVERIFY(has("QUERY_STRING=a=1&b=%20"));
        QVERIFY(has("REQUEST_URI=/env.cgi"));
        QVERIFY(has("REMOTE_ADDR=127.0.0.1"));
        QVERIFY(has("SERVER_PORT=" + QByteArray::number(s.port)));
        QVERIFY(has("SCRIPT_NAME=/env.cgi"));
        QVERIFY(has("SCRIPT_FILENAME=env.cgi"));
        QVERIFY(has("PATH_TRANSLATED=" + QFile::encodeName(s.root()) + "/env.cgi"));
        QVERIFY(has("DOCUMENT_ROOT=" + QFile::encodeName(s.root())));
        QVERIFY(has("HTTPS=off"));
        QVERIFY(has("HTTP_ACCEPT_LANGUAGE=de"));
        QVERIFY(has("HTTP_HOST=x"));
        QVERIFY(has("TELVANO_EXTRA=yes"));
        // Request headers become HTTP_ variables, but many programs take HTTP_PROXY as their own
        // proxy setting, so a client must not be able to set it.
        QVERIFY(!got.contains("HTTP_PROXY"));
        QVERIFY(!got.contains("CONTENT_LENGTH"));
    }

    void interpreterLineWithOption()
    {
        QByteArray got = get(s.port, "/arg.cgi");
        // The -e must be handed to the shell as an option and not taken for the script's name. The
        // program ends its header with a bare LF, and the client still gets CRLF.
        QVERIFY2(got.contains("\r\nX-Zero: arg.cgi\r\n"), got.constData());
    }

    void postBodyReachesThePython()
    {
        // The body travels inside extra after its own empty line, so get() adds a CRLF behind it.
        // Content-Length 11 covers just "hello world", and those two further bytes must not show
        // up in the answer.
        QByteArray got = get(s.port, "/post.cgi", "Content-Type: text/x-test\r\nContent-Length: 11\r\n\r\nhello world", "POST");
        QVERIFY2(got.startsWith("HTTP/1.1 200 OK\r\n"), got.constData());
        QCOMPARE(body(got), QByteArray("HELLO WORLD|text/x-test"));
        // A body bigger than a pipe holds, arriving in pieces.
        QByteArray big(300000, 'q');
        got = get(s.port, "/post.cgi", "Content-Type: a/b\r\nContent-Length: 300000\r\nExpect: 100-continue\r\n\r\n" + big, "POST");
        QVERIFY(got.startsWith("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n"));
        // The interim response "HTTP/1.1 100 Continue" is 21 characters, and two CRLFs make 25.
        // Skipping them leaves body() with the final response only.
        QCOMPARE(body(got.mid(25)), big.toUpper() + "|a/b");
    }

    void failures_data()
    {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QByteArray>("target");
        QTest::addColumn<QByteArray>("start");
        // The detail is compared with the end of the body, so an empty one accepts any body.
        QTest::addColumn<QByteArray>("detail");
        QTest::newRow("malformed head") << QByteArray("GET") << QByteArray("/bad.cgi") << QByteArray("HTTP/1.1 500 Internal Server Error\r\n")
                                        << QByteArray("CGI program sent malformed HTTP headers: [no empty line after this\n]");
        QTest::newRow("not executable") << QByteArray("GET") << QByteArray("/noexec.cgi")
                                        << QByteArray("HTTP/1.1 500 Internal Server Error\r\n") << QByteArray("Cannot start CGI program");
        QTest::newRow("head") << QByteArray("HEAD") << QByteArray("/env.cgi") << QByteArray("HTTP/1.1 501 Not Implemented\r\n")
                              << QByteArray("Method HEAD is not implemented");
        // A PUT to a program's path is refused for lack of authorization before the CGI code can
        // answer it with 501, as it does for HEAD.
        QTest::newRow("put follows the put rules") << QByteArray("PUT") << QByteArray("/env.cgi")
                                                   << QByteArray("HTTP/1.1 401 Unauthorized\r\n") << QByteArray();
    }
    void failures()
    {
        QFETCH(QByteArray, method);
        QFETCH(QByteArray, target);
        QFETCH(QByteArray, start);
        QFETCH(QByteArray, detail);
        QByteArray got = get(s.port, target, method == "PUT" ? "Content-Length: 0\r\n" : "", method);
        QVERIFY2(got.startsWith(start), got.constData());
        QVERIFY(body(got).endsWith(detail));
    }

    void interpreterOption()
    {
        QCOMPARE(ws_set_option(s.ctx, "cgi_interp", "/bin/sh"), 1);
        QByteArray got = get(s.port, "/noexec.cgi");
        // The option is reset before the answer is compared, because a failing QCOMPARE leaves the
        // function at once and later tests would run with /bin/sh as interpreter.
        QCOMPARE(ws_set_option(s.ctx, "cgi_interp", nullptr), 1);
        QCOMPARE(got, QByteArray("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n"));
    }

    void spawnAndPipeFailures()
    {
        // The server runs inside this process, so replacing the backend here reaches its threads
        // too. The fake is declared first and therefore outlives the scoped object that points to
        // it.
        platform::FakeChildProcesses fake;
        platform::ScopedBackend<platform::ChildProcesses> use(&fake);
        fake.failSpawn = true;
        QVERIFY(get(s.port, "/env.cgi").startsWith("HTTP/1.1 500 Internal Server Error\r\n"));
        QVERIFY2(hasError("spawn_process: CreateProcess(/bin/sh env.cgi): 8"), qPrintable(errorsText()));
        // Spawning is allowed again so that the second request can fail only because of the pipe.
        fake.failSpawn = false;
        fake.failPipe = true;
        QVERIFY(body(get(s.port, "/env.cgi")).endsWith("Cannot create CGI pipe: Too many open files"));
    }

    void programEndsWhenTheClientLeaves()
    {
        // A program that says nothing for long, with a child of its own in its group.
        const QString pids = s.dir.path() + "/pids";
        // The shell writes its own pid and that of the background sleep to a temporary file and
        // then renames it, so the test never reads a half-written list. The wait keeps the shell
        // alive beside its child.
        writeFile(s.root() + "/quiet.cgi", "#!/bin/sh\nsleep 300 &\necho \"$$ $!\" > '" + QFile::encodeName(pids) + ".tmp'\nmv '"
                                                + QFile::encodeName(pids) + ".tmp' '" + QFile::encodeName(pids) + "'\nwait\n");
        int fd = connectTo(s.port);
        QVERIFY(fd >= 0);
        ::send(fd, "GET /quiet.cgi HTTP/1.1\r\n\r\n", 27, MSG_NOSIGNAL);
        // The client may leave only once the program is known to run, otherwise the test could
        // pass without any program having been started.
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(pids), 10000);
        const QList<QByteArray> both = readText(pids).trimmed().split(' ');
        QCOMPARE(both.size(), 2);
        QVERIFY(running(both[0]) && running(both[1]));
        ::close(fd);
        // Both must go: ending just the shell would leave the sleep behind. The limit of 15
        // seconds is far below the sleep's 300, so a natural end cannot satisfy this.
        QTRY_VERIFY_WITH_TIMEOUT(!running(both[0]) && !running(both[1]), 15000);
        QFile::remove(pids);
    }

    void childrenAreReaped()
    {
        for (int i = 0; i < 3; ++i)
            get(s.port, "/status.cgi");
        QVERIFY(noChildrenLeft());
    }

    void includes()
    {
        QByteArray got = get(s.port, "/sub/page.shtml");
        QVERIFY(got.startsWith("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n"));
        // file= takes an absolute path, virtual= starts at the web root, and the bare form starts
        // at the page's own folder. The echo contributes "hi" with its newline, and the two bad
        // directives vanish between f, g and h.
        QCOMPARE(body(got), QByteArray("a<!-- plain comment -->bX-TEXTcTOPdX-TEXTehi\nfgh<i>"));
        QVERIFY(hasError("unknown SSI command: \"<!--#bogus -->\""));
        QVERIFY(hasError("Bad SSI #include: [ nothing -->]"));
        // The shell started for #exec is a child as well and has to be reaped like a CGI program.
        QVERIFY(noChildrenLeft());
    }

    void includesStopAtDepthTen()
    {
        // n0 is depth 0, so n10 is still sent, and its include of n11 is dropped with a logged
        // error while the text before it is kept.
        QCOMPARE(body(get(s.port, "/n0.shtml")), QByteArray("L0L1L2L3L4L5L6L7L8L9L10"));
        QVERIFY(hasError("SSI #include level is too deep"));
    }
};

QTEST_GUILESS_MAIN(TestWsCgi)
#include "tst_wscgi.moc"
