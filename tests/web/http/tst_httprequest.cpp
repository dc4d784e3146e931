// The request parser fed through a real socket: whole messages and messages
// cut at every point (a CR and its LF in different reads are one line end),
// RTSP replies, case-blind header names, cookies, parameters, multipart
// bodies, and the size limits (each byte counted once, however it arrives).
#include "httptestutil.h"
#include "web/http/httprequest.h"

#include <QtTest>

#include <memory>

using httptest::SocketPair;

namespace {

bool isFinal(const HttpRequest &r)
{
    return r.getStatus() == HttpRequest::complete || r.getStatus() == HttpRequest::abort;
}

// Runs the parser as the connection handler does: while bytes remain and it is not done.
void run(HttpRequest &r, QTcpSocket *socket)
{
    while (socket->bytesAvailable() > 0 && !isFinal(r))
        r.readFromSocket(socket);
}

// Delivers the pieces one after another, running the parser after each.
std::unique_ptr<HttpRequest> parsePieces(SocketPair &pair, const QList<QByteArray> &pieces)
{
    std::unique_ptr<HttpRequest> r(new HttpRequest(nullptr));
    for (const QByteArray &piece : pieces) {
        if (!pair.deliver(piece))
            return nullptr;
        run(*r, pair.near);
    }
    pair.near->readAll(); // whatever the message left belongs to no one here
    return r;
}

std::unique_ptr<HttpRequest> parseWhole(SocketPair &pair, const QByteArray &bytes)
{
    return parsePieces(pair, {bytes});
}

QList<QByteArray> inPieces(const QByteArray &bytes, int size)
{
    QList<QByteArray> pieces;
    for (int i = 0; i < bytes.size(); i += size)
        pieces.append(bytes.mid(i, size));
    return pieces;
}

// Everything a parse produced, as one text to compare.
QByteArray dump(const HttpRequest &r)
{
    QByteArray d;
    d += "status=" + QByteArray::number(r.getStatus()) + "\nmethod=" + r.getMethod() + "\npath=" + r.getPath()
         + "\nversion=" + r.getVersion() + "\nbody=" + r.getBody() + "\n";
    const auto headers = r.getAllHeaders();
    for (auto it = headers.begin(); it != headers.end(); ++it)
        d += "header " + it.key() + "=" + it.value() + "\n";
    const auto params = r.getAllParameters();
    for (auto it = params.begin(); it != params.end(); ++it)
        d += "param " + it.key() + "=" + it.value() + "\n";
    for (const QByteArray name : {"a", "b", "c"})
        d += "cookie " + name + "=" + r.getCookie(name) + "\n";
    return d;
}

const QByteArray kRequest = "GET /a%20b?x=1&y HTTP/1.1\r\n"
                            "Host: h\r\n"
                            "X-A: 1\r\n"
                            "  2\r\n"
                            "Cookie: a=1; b=\"x;y\"; c\r\n"
                            "Content-Type: application/x-www-form-urlencoded\r\n"
                            "Content-Length: 7\r\n"
                            "\r\n"
                            "q=3&r=4";

const QByteArray kRtspReply = "RTSP/1.0 200 OK\r\n"
                              "CSeq: 2\r\n"
                              "Content-Length: 12\r\n"
                              "\r\n"
                              "hello\r\nworld";

QByteArray multipart(const QByteArray &boundary, const QList<QByteArray> &parts)
{
    QByteArray body;
    for (const QByteArray &part : parts)
        body += "--" + boundary + "\r\n" + part + "\r\n";
    body += "--" + boundary + "--\r\n";
    return body;
}

QByteArray multipartRequest(const QByteArray &body, const QByteArray &contentType)
{
    return "POST /upload HTTP/1.1\r\nContent-Type: " + contentType + "\r\nContent-Length: "
           + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

} // namespace

class TestHttpRequest : public QObject
{
    Q_OBJECT

private:
    SocketPair pair;

private slots:
    void initTestCase() { QVERIFY(pair.open()); }

    void wholeRequest()
    {
        auto r = parseWhole(pair, kRequest);
        QVERIFY(r);
        QCOMPARE(r->getStatus(), HttpRequest::complete);
        QCOMPARE(r->getMethod(), QByteArray("GET"));
        QCOMPARE(r->getPath(), QByteArray("/a b"));
        QCOMPARE(r->getVersion(), QByteArray("HTTP/1.1"));
        QCOMPARE(r->getParameter("x"), QByteArray("1"));
        QVERIFY(r->getAllParameters().contains("y"));
        QCOMPARE(r->getParameter("y"), QByteArray());
        QCOMPARE(r->getParameter("q"), QByteArray("3"));
        QCOMPARE(r->getParameter("r"), QByteArray("4"));
        QCOMPARE(r->getBody(), QByteArray("q=3&r=4"));
        QCOMPARE(r->getHeader("X-A"), QByteArray("1 2"));
        QCOMPARE(r->getHeaderValues("X-A"), (QList<QByteArray>{"1 2", "1"}));
        QCOMPARE(r->getCookie("a"), QByteArray("1"));
        QCOMPARE(r->getCookie("b"), QByteArray("x;y"));
        QVERIFY(r->getCookie("c").isEmpty());
        QVERIFY(!r->getAllHeaders().contains("Cookie"));
        QVERIFY(r->getHeader("Cookie").isEmpty());
    }

    // Cut anywhere, including between a CR and its LF, the request parses the same.
    void everySplitPoint_data()
    {
        QTest::addColumn<QByteArray>("message");
        QTest::newRow("request") << kRequest;
        QTest::newRow("rtsp reply") << kRtspReply;
    }
    void everySplitPoint()
    {
        QFETCH(QByteArray, message);
        auto whole = parseWhole(pair, message);
        QVERIFY(whole);
        QCOMPARE(whole->getStatus(), HttpRequest::complete);
        const QByteArray expected = dump(*whole);
        for (int cut = 1; cut < message.size(); ++cut) {
            auto split = parsePieces(pair, {message.left(cut), message.mid(cut)});
            QVERIFY(split);
            QVERIFY2(dump(*split) == expected, qPrintable(QStringLiteral("cut at %1:\n").arg(cut) + dump(*split)));
        }
        auto bytewise = parsePieces(pair, inPieces(message, 1));
        QVERIFY(bytewise);
        QCOMPARE(dump(*bytewise), expected);
    }

    // The stream control reads replies: version, code and reason become method, path and version.
    void rtspReply()
    {
        auto r = parseWhole(pair, kRtspReply);
        QVERIFY(r);
        QCOMPARE(r->getStatus(), HttpRequest::complete);
        QCOMPARE(r->getMethod(), QByteArray("RTSP/1.0"));
        QCOMPARE(r->getPath(), QByteArray("200"));
        QCOMPARE(r->getVersion(), QByteArray("OK"));
        QCOMPARE(r->getHeader("CSeq"), QByteArray("2"));
        QCOMPARE(r->getBody(), QByteArray("hello\r\nworld"));

        QTest::ignoreMessage(QtWarningMsg, "HttpRequest: received broken HTTP request, invalid first line");
        auto spaced = parseWhole(pair, "RTSP/1.0 454 Session Not Found\r\nContent-Length: 2\r\n\r\nab");
        QVERIFY(spaced);
        QCOMPARE(spaced->getStatus(), HttpRequest::abort);
        QVERIFY(spaced->getBody().isEmpty());
    }

    void firstLine_data()
    {
        QTest::addColumn<QByteArray>("message");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QByteArray>("path");
        QTest::newRow("plain") << QByteArray("GET / HTTP/1.1\r\n\r\n") << int(HttpRequest::complete)
                               << QByteArray("GET") << QByteArray("/");
        QTest::newRow("empty lines first") << QByteArray("\r\n\n\r\nPUT /x HTTP/1.0\r\n\r\n")
                                           << int(HttpRequest::complete) << QByteArray("PUT") << QByteArray("/x");
        QTest::newRow("LF line ends") << QByteArray("GET /y HTTP/1.1\nHost: h\n\n") << int(HttpRequest::complete)
                                      << QByteArray("GET") << QByteArray("/y");
        QTest::newRow("two blanks in a row") << QByteArray("GET  / HTTP/1.1\r\n\r\n") << int(HttpRequest::abort)
                                             << QByteArray() << QByteArray();
        QTest::newRow("two parts") << QByteArray("GET /\r\n\r\n") << int(HttpRequest::abort) << QByteArray()
                                   << QByteArray();
        QTest::newRow("four parts") << QByteArray("GET / HTTP/1.1 x\r\n\r\n") << int(HttpRequest::abort)
                                    << QByteArray() << QByteArray();
    }
    void firstLine()
    {
        QFETCH(QByteArray, message);
        QFETCH(int, status);
        QFETCH(QByteArray, method);
        QFETCH(QByteArray, path);
        if (status == HttpRequest::abort)
            QTest::ignoreMessage(QtWarningMsg, "HttpRequest: received broken HTTP request, invalid first line");
        auto r = parseWhole(pair, message);
        QVERIFY(r);
        QCOMPARE(int(r->getStatus()), status);
        QCOMPARE(r->getMethod(), method);
        QCOMPARE(r->getPath(), path);
    }

    // A head without its final line end waits; it is not complete yet.
    void waitsForTheRest()
    {
        std::unique_ptr<HttpRequest> r(new HttpRequest(nullptr));
        QVERIFY(pair.deliver("GET / HTTP/1.1\r\nHost: h\r\n\r"));
        run(*r, pair.near);
        QCOMPARE(r->getStatus(), HttpRequest::waitForHeader);
        QVERIFY(pair.deliver("\n"));
        run(*r, pair.near);
        QCOMPARE(r->getStatus(), HttpRequest::complete);
        QCOMPARE(r->getHeader("Host"), QByteArray("h"));
    }

    void headerNamesIgnoreCase()
    {
        auto r = parseWhole(pair, "POST / HTTP/1.1\r\ncontent-length: 3\r\nX-B: 1\r\nx-b: 2\r\n\r\nabc");
        QVERIFY(r);
        QCOMPARE(r->getStatus(), HttpRequest::complete);
        QCOMPARE(r->getBody(), QByteArray("abc"));
        QCOMPARE(r->getHeader("Content-Length"), QByteArray("3"));
        QCOMPARE(r->getHeader("CONTENT-LENGTH"), QByteArray("3"));
        QCOMPARE(r->getHeaderValues("X-B"), (QList<QByteArray>{"2", "1"}));
        // Stored as received.
        QVERIFY(r->getAllHeaders().contains("content-length"));
        QVERIFY(!r->getAllHeaders().contains("Content-Length"));

        auto cookie = parseWhole(pair, "GET / HTTP/1.1\r\ncookie: a=7\r\n\r\n");
        QVERIFY(cookie);
        QCOMPARE(cookie->getCookie("a"), QByteArray("7"));
        QVERIFY(cookie->getAllHeaders().isEmpty());
    }

    void continuationLines()
    {
        // A folded line before any header has nothing to continue.
        auto r = parseWhole(pair, "GET / HTTP/1.1\r\n  stray\r\nX-A: 1\r\n\t2\r\n :3\r\n\r\n");
        QVERIFY(r);
        QCOMPARE(r->getStatus(), HttpRequest::complete);
        QCOMPARE(r->getHeaderValues("X-A"), (QList<QByteArray>{"1 2 :3", "1 2", "1"}));
        QCOMPARE(r->getAllHeaders().size(), 3);
    }

    void urlDecode_data()
    {
        QTest::addColumn<QByteArray>("source");
        QTest::addColumn<QByteArray>("decoded");
        QTest::newRow("decoded percent stays") << QByteArray("%41%2541+%zz") << QByteArray("A%41 %zz");
        QTest::newRow("lone percent") << QByteArray("%") << QByteArray("%");
        QTest::newRow("one digit at end") << QByteArray("a%4") << QByteArray("a%4");
        QTest::newRow("sign is not a digit") << QByteArray("%+1") << QByteArray("% 1");
        QTest::newRow("utf-8") << QByteArray("%E6%97%a5") << QByteArray("\xe6\x97\xa5");
        QTest::newRow("nul byte") << QByteArray("a%00b") << QByteArray("a\0b", 3);
    }
    void urlDecode()
    {
        QFETCH(QByteArray, source);
        QFETCH(QByteArray, decoded);
        QCOMPARE(HttpRequest::urlDecode(source), decoded);
    }

    void parameters_data()
    {
        QTest::addColumn<QByteArray>("message");
        QTest::addColumn<QByteArray>("expected"); // name=value pairs as getAllParameters lists them
        QTest::newRow("body without content type")
            << QByteArray("POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\na=1") << QByteArray("a=1;");
        QTest::newRow("plain text body is no form")
            << QByteArray("POST / HTTP/1.1\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n\r\na=1")
            << QByteArray("");
        QTest::newRow("query and body")
            << QByteArray("POST /p?x=1 HTTP/1.1\r\nContent-Length: 3\r\n\r\ny=2") << QByteArray("x=1;y=2;");
        QTest::newRow("decoded, empty parts skipped")
            << QByteArray("GET /p?a=%41+b&&c HTTP/1.1\r\n\r\n") << QByteArray("a=A b;c=;");
        QTest::newRow("repeated names kept") << QByteArray("GET /p?a=1&a=2 HTTP/1.1\r\n\r\n")
                                             << QByteArray("a=2;a=1;");
        QTest::newRow("only the first '?' splits") << QByteArray("GET /p?a=?b HTTP/1.1\r\n\r\n")
                                                   << QByteArray("a=?b;");
    }
    void parameters()
    {
        QFETCH(QByteArray, message);
        QFETCH(QByteArray, expected);
        auto r = parseWhole(pair, message);
        QVERIFY(r);
        QCOMPARE(r->getStatus(), HttpRequest::complete);
        QByteArray got;
        const auto all = r->getAllParameters();
        for (auto it = all.begin(); it != all.end(); ++it)
            got += it.key() + "=" + it.value() + ";";
        QCOMPARE(got, expected);
    }

    void negativeLengthHasNoBody()
    {
        auto r = parseWhole(pair, "POST / HTTP/1.1\r\nContent-Length: -5\r\n\r\n");
        QVERIFY(r);
        QCOMPARE(r->getStatus(), HttpRequest::complete);
        QVERIFY(r->getBody().isEmpty());
    }

    // Limits: 16000 bytes for the head and a plain body, counted once per byte.
    void sizeLimits_data()
    {
        QTest::addColumn<QByteArray>("message");
        QTest::addColumn<int>("pieceSize"); // 0: in one piece
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("warning");

        const QByteArray start = "GET / HTTP/1.1\r\n"; // 16 bytes
        auto headOf = [&](int total) {
            // start, one filler header, the empty line: exactly total bytes.
            return start + "X: " + QByteArray(total - 16 - 3 - 4, 'x') + "\r\n\r\n";
        };
        QTest::newRow("head at the limit") << headOf(16000) << 0 << int(HttpRequest::complete) << QString();
        QTest::newRow("head at the limit in pieces")
            << headOf(16000) << 100 << int(HttpRequest::complete) << QString();
        QTest::newRow("head one over") << headOf(16001) << 0 << int(HttpRequest::abort)
                                       << QStringLiteral("HttpRequest: received too many bytes");
        QTest::newRow("head one over in pieces") << headOf(16001) << 100 << int(HttpRequest::abort)
                                                 << QStringLiteral("HttpRequest: received too many bytes");
        QTest::newRow("one endless line") << QByteArray("GET /") + QByteArray(16100, 'a') << 0
                                          << int(HttpRequest::abort)
                                          << QStringLiteral("HttpRequest: received too many bytes");

        const QByteArray headStart = "POST / HTTP/1.1\r\nContent-Length: 15990\r\nX: ";
        const QByteArray head100 = headStart + QByteArray(100 - headStart.size() - 4, 'x') + "\r\n\r\n";
        QCOMPARE(head100.size(), 100);
        QTest::newRow("body too large") << head100 + QByteArray(15990, 'b') << 0 << int(HttpRequest::abort)
                                        << QStringLiteral("HttpRequest: expected body is too large");
        QByteArray fits = head100;
        fits.replace("15990", "15900");
        QTest::newRow("body that fits") << fits + QByteArray(15900, 'b') << 0 << int(HttpRequest::complete)
                                        << QString();
        QTest::newRow("body that fits in pieces") << fits + QByteArray(15900, 'b') << 997
                                                  << int(HttpRequest::complete) << QString();

        auto multipartOf = [](int length, const QByteArray &filler) {
            return "POST / HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=XyZ\r\nContent-Length: "
                   + QByteArray::number(length) + "\r\n\r\n" + filler;
        };
        QTest::newRow("multipart announced too large")
            << multipartOf(1000001, QByteArray()) << 0 << int(HttpRequest::abort)
            << QStringLiteral("HttpRequest: expected multipart body is too large");
        QTest::newRow("multipart of exactly the limit")
            << multipartOf(1000000, QByteArray(1000000, 'm')) << 0 << int(HttpRequest::abort)
            << QStringLiteral("HttpRequest: received too many multipart bytes");
    }
    void sizeLimits()
    {
        QFETCH(QByteArray, message);
        QFETCH(int, pieceSize);
        QFETCH(int, status);
        QFETCH(QString, warning);
        if (!warning.isEmpty())
            QTest::ignoreMessage(QtWarningMsg, qPrintable(warning));
        auto r = pieceSize ? parsePieces(pair, inPieces(message, pieceSize)) : parseWhole(pair, message);
        QVERIFY(r);
        QCOMPARE(int(r->getStatus()), status);
    }

    void multipartBody()
    {
        QByteArray big;
        for (int i = 0; i < 120000; ++i)
            big.append(char((i * 7) % 256)); // every byte value, CR and LF among them
        const QByteArray body = multipart("b0und",
                                          {"Content-Disposition: form-data; name=\"t\"\r\n\r\nhello",
                                           "Content-Disposition: form-data; name=\"f\"; filename=\"a.txt\"\r\n"
                                           "Content-Type: text/plain\r\n\r\nabc",
                                           "Content-Disposition: form-data; name=\"big\"; filename=\"big.bin\"\r\n\r\n"
                                               + big,
                                           "Content-Disposition: form-data; name=\"empty\"; filename=\"e.txt\"\r\n\r\n",
                                           "Content-Disposition: form-data\r\n\r\nnameless",
                                           "Content-Disposition: attachment; name=\"x\"\r\n\r\nignored"});
        QTest::ignoreMessage(QtDebugMsg,
                             "HttpRequest: ignoring unsupported content part Content-Disposition: attachment; name=\"x\"");
        auto r = parsePieces(pair, inPieces(multipartRequest(body, "multipart/form-data; boundary=\"b0und\""), 40000));
        QVERIFY(r);
        QCOMPARE(r->getStatus(), HttpRequest::complete);
        QCOMPARE(r->getParameter("t"), QByteArray("hello"));
        QCOMPARE(r->getParameter("f"), QByteArray("a.txt"));
        QCOMPARE(r->getParameter("big"), QByteArray("big.bin"));
        QCOMPARE(r->getParameter("empty"), QByteArray("e.txt"));
        QVERIFY(!r->getAllParameters().contains("x"));
        QVERIFY(r->getBody().isEmpty());

        QTemporaryFile *f = r->getUploadedFile("f");
        QVERIFY(f);
        QVERIFY(f->isOpen());
        QCOMPARE(f->pos(), qint64(0));
        QCOMPARE(f->readAll(), QByteArray("abc"));

        QTemporaryFile *b = r->getUploadedFile("big");
        QVERIFY(b);
        QCOMPARE(b->readAll(), big);

        QTemporaryFile *e = r->getUploadedFile("empty");
        QVERIFY(e);
        QCOMPARE(e->size(), qint64(0));

        QVERIFY(!r->getUploadedFile("t"));

        const QString onDisk = f->fileName();
        QVERIFY(QFile::exists(onDisk));
        r.reset();
        QVERIFY(!QFile::exists(onDisk));
    }

    // A body that ends before its closing boundary keeps what was complete.
    void truncatedMultipart()
    {
        const QByteArray body = "--zz\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n"
                                "--zz\r\nContent-Disposition: form-data; name=\"f\"; filename=\"f.bin\"\r\n\r\nabc";
        auto r = parseWhole(pair, multipartRequest(body, "multipart/form-data; boundary=zz"));
        QVERIFY(r);
        QCOMPARE(r->getStatus(), HttpRequest::complete);
        QCOMPARE(r->getParameter("a"), QByteArray("1"));
        QVERIFY(!r->getUploadedFile("f"));
    }
};

QTEST_GUILESS_MAIN(TestHttpRequest)
#include "tst_httprequest.moc"
