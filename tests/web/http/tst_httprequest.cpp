// The request parser fed through a real socket: whole messages and messages
// cut at every point (a CR and its LF in different reads are one line end, a
// bare CR is malformed wherever it falls), part and file caps of multipart bodies,
// RTSP replies, case-blind header names, cookies, parameters, multipart
// bodies, and the size limits (each byte counted once, however it arrives).
#include "httptestutil.h"
#include "piecedevice.h"
#include "web/http/httprequest.h"

#include <QtTest>

#include <memory>

using httptest::SocketPair;

namespace {

// These two states end a parse. In any other state the parser still wants bytes.
bool isFinal(const HttpRequest &r)
{
    return r.getStatus() == HttpRequest::complete || r.getStatus() == HttpRequest::abort;
}

// Runs the parser as the connection handler does: while bytes remain and it is not done.
void run(HttpRequest &r, QTcpSocket *socket)
{
    // One read need not take everything that has arrived, hence the loop. It relies on each call
    // either consuming bytes or reaching a final state; a call that did neither would spin here
    // forever.
    while (socket->bytesAvailable() > 0 && !isFinal(r))
        r.readFromSocket(socket);
}

// Delivers the pieces one after another, running the parser after each.
std::unique_ptr<HttpRequest> parsePieces(SocketPair &pair, const QList<QByteArray> &pieces)
{
    // A new parser for each message, so no state carries over from an earlier parse on the same
    // sockets.
    std::unique_ptr<HttpRequest> r(new HttpRequest(nullptr));
    for (const QByteArray &piece : pieces) {
        // A null result means that the sockets failed, not the parser. Callers check it with
        // QVERIFY before they touch the request.
        if (!pair.deliver(piece))
            return nullptr;
        // Once the parse is final this reads nothing more, so later pieces just pile up in the
        // socket until the drain below.
        run(*r, pair.near);
    }
    // The pair is shared by all tests: bytes left after an abort would otherwise be taken for the
    // start of the next message.
    pair.near->readAll(); // whatever the message left belongs to no one here
    return r;
}

std::unique_ptr<HttpRequest> parseWhole(SocketPair &pair, const QByteArray &bytes)
{
    return parsePieces(pair, {bytes});
}

// The last piece may be shorter: 7 bytes in pieces of 3 give 3, 3 and 1. The size must be above 0,
// or the loop never advances.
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
    // Two parses count as equal when these texts are equal, so a result left out here is not
    // compared by the split tests. Uploaded files are not included.
    QByteArray d;
    d += "status=" + QByteArray::number(r.getStatus()) + "\nmethod=" + r.getMethod() + "\npath=" + r.getPath()
         + "\nversion=" + r.getVersion() + "\nbody=" + r.getBody() + "\n";
    const auto headers = r.getAllHeaders();
    for (auto it = headers.begin(); it != headers.end(); ++it)
        d += "header " + it.key() + "=" + it.value() + "\n";
    const auto params = r.getAllParameters();
    for (auto it = params.begin(); it != params.end(); ++it)
        d += "param " + it.key() + "=" + it.value() + "\n";
    // Cookies are asked for by name, so only these three, the ones kRequest sends, can show a
    // difference.
    for (const QByteArray name : {"a", "b", "c"})
        d += "cookie " + name + "=" + r.getCookie(name) + "\n";
    return d;
}

// One message that exercises many paths at once: an escaped path, a parameter without a value, a
// folded header, a quoted ';' in a cookie and a form body. Content-Length has to match "q=3&r=4",
// which is 7 bytes.
const QByteArray kRequest = "GET /a%20b?x=1&y HTTP/1.1\r\n"
                            "Host: h\r\n"
                            "X-A: 1\r\n"
                            "  2\r\n"
                            "Cookie: a=1; b=\"x;y\"; c\r\n"
                            "Content-Type: application/x-www-form-urlencoded\r\n"
                            "Content-Length: 7\r\n"
                            "\r\n"
                            "q=3&r=4";

// The body holds a line end of its own, 5 + 2 + 5 = 12 bytes, so it shows that body bytes are not
// taken apart as lines.
const QByteArray kRtspReply = "RTSP/1.0 200 OK\r\n"
                              "CSeq: 2\r\n"
                              "Content-Length: 12\r\n"
                              "\r\n"
                              "hello\r\nworld";

// Each part must bring its own headers, the empty line and the content. The line end added after a
// part belongs to the next boundary, not to the content. An empty list gives just the closing
// boundary.
QByteArray multipart(const QByteArray &boundary, const QList<QByteArray> &parts)
{
    QByteArray body;
    for (const QByteArray &part : parts)
        body += "--" + boundary + "\r\n" + part + "\r\n";
    body += "--" + boundary + "--\r\n";
    return body;
}

// The length is computed from the body, so a truncated body still makes a complete request.
QByteArray multipartRequest(const QByteArray &body, const QByteArray &contentType)
{
    return "POST /upload HTTP/1.1\r\nContent-Type: " + contentType + "\r\nContent-Length: "
           + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}


// Rows live in plain structs so that the test of their results and the test that cuts them at
// every byte use the same messages.
struct FirstLineRow
{
    const char *name;
    QByteArray message;
    int status;
    QByteArray method;
    QByteArray path;
};

QList<FirstLineRow> firstLineRows()
{
    // Taken as int because the status column of the tables is int.
    const int complete = HttpRequest::complete, abort = HttpRequest::abort;
    // Empty lines before the first line are skipped, and a lone LF ends a line. Two blanks in a
    // row enclose an empty part, so that line is refused rather than squeezed. Refused rows expect
    // method and path to stay empty.
    return {
        {"plain", "GET / HTTP/1.1\r\n\r\n", complete, "GET", "/"},
        {"empty lines first", "\r\n\n\r\nPUT /x HTTP/1.0\r\n\r\n", complete, "PUT", "/x"},
        {"LF line ends", "GET /y HTTP/1.1\nHost: h\n\n", complete, "GET", "/y"},
        {"two blanks in a row", "GET  / HTTP/1.1\r\n\r\n", abort, {}, {}},
        {"two parts", "GET /\r\n\r\n", abort, {}, {}},
        {"four parts", "GET / HTTP/1.1 x\r\n\r\n", abort, {}, {}},
    };
}

struct ParameterRow
{
    const char *name;
    QByteArray message;
    // Each pair as name=value followed by ';', in the order in which getAllParameters lists them.
    QByteArray expected;
};

QList<ParameterRow> parameterRows()
{
    // A body without a content type is read as a form, a text/plain one is not. In "a=%41+b&&c"
    // the escape gives 'A', the plus a blank, the empty part is skipped and "c" gets an empty
    // value. Repeated names come out newest first.
    return {
        {"body without content type", "POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\na=1", "a=1;"},
        {"plain text body is no form", "POST / HTTP/1.1\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n\r\na=1",
         ""},
        {"query and body", "POST /p?x=1 HTTP/1.1\r\nContent-Length: 3\r\n\r\ny=2", "x=1;y=2;"},
        {"decoded, empty parts skipped", "GET /p?a=%41+b&&c HTTP/1.1\r\n\r\n", "a=A b;c=;"},
        {"repeated names kept", "GET /p?a=1&a=2 HTTP/1.1\r\n\r\n", "a=2;a=1;"},
        {"only the first '?' splits", "GET /p?a=?b HTTP/1.1\r\n\r\n", "a=?b;"},
    };
}

struct SizeLimitRow
{
    const char *name;
    QByteArray message;
    int pieceSize; // 0: in one piece
    int status;
    // Empty when no warning is expected.
    QString warning;
};

QList<SizeLimitRow> sizeLimitRows()
{
    const int complete = HttpRequest::complete, abort = HttpRequest::abort;
    const QByteArray start = "GET / HTTP/1.1\r\n"; // 16 bytes
    // The filler is what remains after 16 bytes of start, 3 of "X: " and 4 for two line ends:
    // 15977 for a total of 16000. A total below 23 would make it negative.
    auto headOf = [&](int total) {
        // start, one filler header, the empty line: exactly total bytes.
        return start + "X: " + QByteArray(total - 16 - 3 - 4, 'x') + "\r\n\r\n";
    };
    const QString tooMany = QStringLiteral("HttpRequest: received too many bytes");
    const QByteArray headStart = "POST / HTTP/1.1\r\nContent-Length: 15990\r\nX: ";
    // headStart is 17 + 23 + 3 = 43 bytes, so 53 bytes of filler and the two line ends bring the
    // head to exactly 100.
    const QByteArray head100 = headStart + QByteArray(100 - headStart.size() - 4, 'x') + "\r\n\r\n";
    QByteArray fits = head100;
    // Both numbers have five digits, so the head stays at 100 bytes and head plus body is exactly
    // 16000. With 15990 the sum is 16090, over the limit.
    fits.replace("15990", "15900");
    // The filler never contains the boundary, and its size is independent of the announced length.
    auto multipartOf = [](int length, const QByteArray &filler) {
        return "POST / HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=XyZ\r\nContent-Length: "
               + QByteArray::number(length) + "\r\n\r\n" + filler;
    };
    // A head of 16000 bytes passes and 16001 fails, in one piece or many. The endless line shows
    // that the limit also stops input that never reaches a line end. A multipart length of 1000001
    // is refused from the header alone; 1000000 passes that check and is stopped while the body is
    // read.
    return {
        {"head at the limit", headOf(16000), 0, complete, {}},
        {"head at the limit in pieces", headOf(16000), 100, complete, {}},
        {"head one over", headOf(16001), 0, abort, tooMany},
        {"head one over in pieces", headOf(16001), 100, abort, tooMany},
        {"one endless line", QByteArray("GET /") + QByteArray(16100, 'a'), 0, abort, tooMany},
        {"body too large", head100 + QByteArray(15990, 'b'), 0, abort,
         QStringLiteral("HttpRequest: expected body is too large")},
        {"body that fits", fits + QByteArray(15900, 'b'), 0, complete, {}},
        {"body that fits in pieces", fits + QByteArray(15900, 'b'), 997, complete, {}},
        {"multipart announced too large", multipartOf(1000001, QByteArray()), 0, abort,
         QStringLiteral("HttpRequest: expected multipart body is too large")},
        {"multipart of exactly the limit", multipartOf(1000000, QByteArray(1000000, 'm')), 0, abort,
         QStringLiteral("HttpRequest: received too many multipart bytes")},
    };
}

// A bare CR is malformed wherever it stands, whichever way the bytes arrive.
QList<QPair<const char *, QByteArray>> bareCrRows()
{
    // In "CR CR LF" the first CR is the bare one, since another CR follows it and not an LF. The
    // second row must not be taken for a line end followed by a Host header.
    return {
        {"bare CR in the first line", "GET / HTTP/1.1\rX\r\n\r\n"},
        {"bare CR ending the first line", "GET / HTTP/1.1\rHost: h\r\n\r\n"},
        {"bare CR in a header", "GET / HTTP/1.1\r\nX: a\rb\r\n\r\n"},
        {"bare CR as the empty line", "GET / HTTP/1.1\r\nHost: h\r\n\r\r\n"},
        {"CR CR LF", "GET / HTTP/1.1\r\r\n\r\n"},
    };
}

// The fields are named f0, f1 and so on, each with the value "v". They carry no filename, so they
// count against the part limit but not the file limit.
QByteArray multipartFields(int count)
{
    QList<QByteArray> parts;
    for (int i = 0; i < count; ++i)
        parts.append("Content-Disposition: form-data; name=\"f" + QByteArray::number(i) + "\"\r\n\r\nv");
    return multipartRequest(multipart("B", parts), "multipart/form-data; boundary=B");
}

// The names f0, f1 and so on are the ones multipartPartLimits looks up afterwards.
QByteArray multipartFiles(int count)
{
    QList<QByteArray> parts;
    for (int i = 0; i < count; ++i)
        parts.append("Content-Disposition: form-data; name=\"f" + QByteArray::number(i) + "\"; filename=\"x"
                     + QByteArray::number(i) + "\"\r\n\r\ndata");
    return multipartRequest(multipart("B", parts), "multipart/form-data; boundary=B");
}

// Everything a parse of the pieces produced, parsed as the connection handler
// runs the parser: while bytes remain and it is not done.
QByteArray parseFed(const QList<QByteArray> &pieces)
{
    // Goes through readFromDevice instead of a socket. Parser and device are both new for each
    // call, so nothing needs draining between parses.
    HttpRequest r(nullptr);
    PieceDevice device;
    for (const QByteArray &piece : pieces) {
        device.feed(piece);
        while (device.bytesAvailable() > 0 && !isFinal(r))
            r.readFromDevice(&device);
    }
    // The reason is added because dump leaves it out: a cut must change neither the outcome nor
    // why a message was refused.
    return dump(r) + "reason=" + QByteArray::number(r.getAbortReason()) + "\n";
}

// Swallows all messages while a test parses input that may warn many times over.
void quietMessages(QtMsgType, const QMessageLogContext &, const QString &) {}
} // namespace

class TestHttpRequest : public QObject
{
    Q_OBJECT

private:
    // Opened once and used by every test that goes through a socket, which is why parsePieces has
    // to leave it empty.
    SocketPair pair;

private slots:
    // If this fails, Qt Test runs none of the other tests.
    void initTestCase() { QVERIFY(pair.open()); }

    void wholeRequest()
    {
        auto r = parseWhole(pair, kRequest);
        QVERIFY(r);
        QCOMPARE(r->getStatus(), HttpRequest::complete);
        QCOMPARE(r->getMethod(), QByteArray("GET"));
        // The query is cut off and "%20" is decoded.
        QCOMPARE(r->getPath(), QByteArray("/a b"));
        QCOMPARE(r->getVersion(), QByteArray("HTTP/1.1"));
        QCOMPARE(r->getParameter("x"), QByteArray("1"));
        // The value of "y" is empty, just as it would be for a missing parameter, so its presence
        // is checked separately.
        QVERIFY(r->getAllParameters().contains("y"));
        QCOMPARE(r->getParameter("y"), QByteArray());
        QCOMPARE(r->getParameter("q"), QByteArray("3"));
        QCOMPARE(r->getParameter("r"), QByteArray("4"));
        QCOMPARE(r->getBody(), QByteArray("q=3&r=4"));
        QCOMPARE(r->getHeader("X-A"), QByteArray("1 2"));
        // A folded line adds the joined value as a new entry and keeps the old one. The newest
        // comes first, and that is the one getHeader returns.
        QCOMPARE(r->getHeaderValues("X-A"), (QList<QByteArray>{"1 2", "1"}));
        QCOMPARE(r->getCookie("a"), QByteArray("1"));
        QCOMPARE(r->getCookie("b"), QByteArray("x;y"));
        QVERIFY(r->getCookie("c").isEmpty());
        // Cookie lines are moved into the cookies and do not stay among the headers.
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
        // The undivided parse is the reference. Its status was checked just before, so the cuts
        // cannot merely agree on a failure.
        const QByteArray expected = dump(*whole);
        // From 1 to size - 1, so both pieces hold at least one byte.
        for (int cut = 1; cut < message.size(); ++cut) {
            auto split = parsePieces(pair, {message.left(cut), message.mid(cut)});
            QVERIFY(split);
            QVERIFY2(dump(*split) == expected, qPrintable(QStringLiteral("cut at %1:\n").arg(cut) + dump(*split)));
        }
        // Here every line end is divided, and the parser has to carry its state across each single
        // byte.
        auto bytewise = parsePieces(pair, inPieces(message, 1));
        QVERIFY(bytewise);
        QCOMPARE(dump(*bytewise), expected);
    }

    // Every message of the tables gives the same result cut at any byte, in
    // two pieces and byte by byte: where TCP cut the bytes never matters.
    // (The megabyte multipart body is cut at every 997th byte.)
    void tablesAtEverySplitPoint_data()
    {
        QTest::addColumn<QByteArray>("message");
        // Distance between two cuts. With 997 they fall after bytes 1, 998, 1995 and so on, about
        // a thousand parses instead of a million.
        QTest::addColumn<int>("step");
        QTest::newRow("request") << kRequest << 1;
        QTest::newRow("rtsp reply") << kRtspReply << 1;
        for (const FirstLineRow &row : firstLineRows())
            QTest::newRow(row.name) << row.message << 1;
        for (const ParameterRow &row : parameterRows())
            QTest::newRow(row.name) << row.message << 1;
        for (const SizeLimitRow &row : sizeLimitRows())
            QTest::newRow(row.name) << row.message << (row.message.size() > 100000 ? 997 : 1);
        for (const auto &row : bareCrRows())
            QTest::newRow(row.first) << row.second << 1;
        QTest::newRow("fields at the part limit") << multipartFields(HttpRequest::maxMultiParts) << 1;
        QTest::newRow("fields over the part limit") << multipartFields(HttpRequest::maxMultiParts + 1) << 1;
        QTest::newRow("files over the file limit") << multipartFiles(HttpRequest::maxUploadedFiles + 1) << 1;
    }
    void tablesAtEverySplitPoint()
    {
        QFETCH(QByteArray, message);
        QFETCH(int, step);
        // ignoreMessage expects a known number of messages, while here the count depends on the
        // number of cuts, so the handler is replaced for the whole run.
        const QtMessageHandler previous = qInstallMessageHandler(quietMessages);
        const QByteArray expected = parseFed({message});
        // Failures are collected, not verified in the loop: QVERIFY2 returns at once and would
        // leave the quiet handler installed.
        QByteArray failure;
        for (int cut = 1; cut < message.size() && failure.isEmpty(); cut += step) {
            const QByteArray got = parseFed({message.left(cut), message.mid(cut)});
            if (got != expected)
                failure = "cut at " + QByteArray::number(cut) + ":\n" + got + "instead of\n" + expected;
        }
        // Long messages are spared this run. The 16000 byte rows still get it, the megabyte body
        // does not.
        if (failure.isEmpty() && message.size() <= 20000) {
            const QByteArray got = parseFed(inPieces(message, 1));
            if (got != expected)
                failure = "byte by byte:\n" + got + "instead of\n" + expected;
        }
        // Restored before the check below, which may leave the function.
        qInstallMessageHandler(previous);
        QVERIFY2(failure.isEmpty(), failure.constData());
    }

    void bareCrIsBadRequest_data()
    {
        QTest::addColumn<QByteArray>("message");
        for (const auto &row : bareCrRows())
            QTest::newRow(row.first) << row.second;
    }
    void bareCrIsBadRequest()
    {
        QFETCH(QByteArray, message);
        // The warning is required as well as tolerated: without it the test fails.
        QTest::ignoreMessage(QtWarningMsg, "HttpRequest: received broken HTTP request, bare CR");
        auto r = parseWhole(pair, message);
        QVERIFY(r);
        QCOMPARE(r->getStatus(), HttpRequest::abort);
        // Malformed input has to stay distinct from the size and count limits, which report
        // tooLarge.
        QCOMPARE(r->getAbortReason(), HttpRequest::badRequest);
    }

    // Each part costs memory and each file an open descriptor: both are capped.
    void multipartPartLimits_data()
    {
        QTest::addColumn<QByteArray>("message");
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("files");
        QTest::newRow("fields at the limit") << multipartFields(HttpRequest::maxMultiParts) << int(HttpRequest::complete)
                                             << 0;
        QTest::newRow("one field over") << multipartFields(HttpRequest::maxMultiParts + 1) << int(HttpRequest::abort)
                                        << 0;
        QTest::newRow("files at the limit") << multipartFiles(HttpRequest::maxUploadedFiles)
                                            << int(HttpRequest::complete) << HttpRequest::maxUploadedFiles;
        QTest::newRow("one file over") << multipartFiles(HttpRequest::maxUploadedFiles + 1) << int(HttpRequest::abort)
                                       << 0;
        // This body has about 926000 bytes, less than the 1000000 allowed for multipart, so its
        // announced length does not get it refused; the file cap has to.
        QTest::newRow("twelve thousand files") << multipartFiles(12000) << int(HttpRequest::abort) << 0;
    }
    void multipartPartLimits()
    {
        QFETCH(QByteArray, message);
        QFETCH(int, status);
        QFETCH(int, files);
        const QtMessageHandler previous = qInstallMessageHandler(quietMessages);
        // Pieces of 60000 bytes make the largest message arrive in 16 reads, so the caps are also
        // tested in the middle of a body.
        auto r = parsePieces(pair, inPieces(message, 60000));
        // Restored before the first QVERIFY, which would return without doing it.
        qInstallMessageHandler(previous);
        QVERIFY(r);
        QCOMPARE(int(r->getStatus()), status);
        if (status == HttpRequest::abort)
            QCOMPARE(r->getAbortReason(), HttpRequest::tooLarge);
        int found = 0;
        // Asks for one name more than expected, so a surplus file would be counted. For aborted
        // rows that means f0: a refused request must not hand out even its first file.
        for (int i = 0; i < files + 1; ++i)
            found += r->getUploadedFile("f" + QByteArray::number(i)) ? 1 : 0;
        QCOMPARE(found, files);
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

        // A reason phrase may hold blanks; a request line still may not.
        auto spaced = parseWhole(pair, "RTSP/1.0 200 OK Fine\r\nContent-Length: 2\r\n\r\nab");
        QVERIFY(spaced);
        QCOMPARE(spaced->getStatus(), HttpRequest::complete);
        QCOMPARE(spaced->getPath(), QByteArray("200"));
        QCOMPARE(spaced->getVersion(), QByteArray("OK Fine"));
        QCOMPARE(spaced->getBody(), QByteArray("ab"));
        // This line has four parts like the reply above, but it does not start as a reply, so the
        // extra blank is an error.
        QTest::ignoreMessage(QtWarningMsg, "HttpRequest: received broken HTTP request, invalid first line");
        auto request = parseWhole(pair, "GET /a b HTTP/1.1\r\n\r\n");
        QVERIFY(request);
        QCOMPARE(request->getStatus(), HttpRequest::abort);
    }

    void firstLine_data()
    {
        QTest::addColumn<QByteArray>("message");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QByteArray>("path");
        for (const FirstLineRow &row : firstLineRows())
            QTest::newRow(row.name) << row.message << row.status << row.method << row.path;
    }
    void firstLine()
    {
        QFETCH(QByteArray, message);
        QFETCH(int, status);
        QFETCH(QByteArray, method);
        QFETCH(QByteArray, path);
        // Only refused rows warn. An expected message that never came would fail the others.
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
        // After the last CR the parser cannot tell an empty line from a bare CR, so it has to keep
        // that CR and wait.
        QVERIFY(pair.deliver("GET / HTTP/1.1\r\nHost: h\r\n\r"));
        run(*r, pair.near);
        QCOMPARE(r->getStatus(), HttpRequest::waitForHeader);
        // The LF completes the pair begun in the previous read, and with it the head.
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
        // Both spellings go into one list, newest first.
        QCOMPARE(r->getHeaderValues("X-B"), (QList<QByteArray>{"2", "1"}));
        // Stored as received.
        QVERIFY(r->getAllHeaders().contains("content-length"));
        // Unlike getHeader, the returned container compares names exactly.
        QVERIFY(!r->getAllHeaders().contains("Content-Length"));

        auto cookie = parseWhole(pair, "GET / HTTP/1.1\r\ncookie: a=7\r\n\r\n");
        QVERIFY(cookie);
        QCOMPARE(cookie->getCookie("a"), QByteArray("7"));
        // The lower case name is recognized as well, so the line goes to the cookies and no header
        // is left.
        QVERIFY(cookie->getAllHeaders().isEmpty());
    }

    void continuationLines()
    {
        // A folded line before any header has nothing to continue.
        auto r = parseWhole(pair, "GET / HTTP/1.1\r\n  stray\r\nX-A: 1\r\n\t2\r\n :3\r\n\r\n");
        QVERIFY(r);
        QCOMPARE(r->getStatus(), HttpRequest::complete);
        // The stray line is dropped. "X-A: 1" gives "1", the tab line makes "1 2", and " :3" makes
        // "1 2 :3": a leading blank decides, so the colon does not start a new header. Each step
        // leaves its own entry.
        QCOMPARE(r->getHeaderValues("X-A"), (QList<QByteArray>{"1 2 :3", "1 2", "1"}));
        QCOMPARE(r->getAllHeaders().size(), 3);
    }

    void urlDecode_data()
    {
        QTest::addColumn<QByteArray>("source");
        QTest::addColumn<QByteArray>("decoded");
        // Decoding is a single pass: "%25" becomes '%', and the "41" after it is not read again as
        // an escape. The invalid "%zz" is kept as it stands.
        QTest::newRow("decoded percent stays") << QByteArray("%41%2541+%zz") << QByteArray("A%41 %zz");
        QTest::newRow("lone percent") << QByteArray("%") << QByteArray("%");
        QTest::newRow("one digit at end") << QByteArray("a%4") << QByteArray("a%4");
        // A lenient number parser would accept "+1" as a value. Here the '%' stays, and the plus
        // then becomes a blank.
        QTest::newRow("sign is not a digit") << QByteArray("%+1") << QByteArray("% 1");
        QTest::newRow("utf-8") << QByteArray("%E6%97%a5") << QByteArray("\xe6\x97\xa5");
        // The expected value needs its length of 3, or the array would end at the zero byte.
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
        for (const ParameterRow &row : parameterRows())
            QTest::newRow(row.name) << row.message << row.expected;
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

    // The request is complete right after its head and waits for no body.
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

        for (const SizeLimitRow &row : sizeLimitRows())
            QTest::newRow(row.name) << row.message << row.pieceSize << row.status << row.warning;
    }
    void sizeLimits()
    {
        QFETCH(QByteArray, message);
        QFETCH(int, pieceSize);
        QFETCH(int, status);
        QFETCH(QString, warning);
        if (!warning.isEmpty())
            QTest::ignoreMessage(QtWarningMsg, qPrintable(warning));
        // Size 0 must not reach inPieces, whose loop would then never end.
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
        // The header gives the boundary in quotes, which are not part of it. The big file alone is
        // 120000 bytes, so it is spread over several pieces of 40000.
        auto r = parsePieces(pair, inPieces(multipartRequest(body, "multipart/form-data; boundary=\"b0und\""), 40000));
        QVERIFY(r);
        QCOMPARE(r->getStatus(), HttpRequest::complete);
        QCOMPARE(r->getParameter("t"), QByteArray("hello"));
        // For a file part the parameter holds the file name; the content is reached through
        // getUploadedFile.
        QCOMPARE(r->getParameter("f"), QByteArray("a.txt"));
        QCOMPARE(r->getParameter("big"), QByteArray("big.bin"));
        QCOMPARE(r->getParameter("empty"), QByteArray("e.txt"));
        QVERIFY(!r->getAllParameters().contains("x"));
        // Multipart content goes to parameters and files and is not kept as a body.
        QVERIFY(r->getBody().isEmpty());

        QTemporaryFile *f = r->getUploadedFile("f");
        QVERIFY(f);
        QVERIFY(f->isOpen());
        // The file is handed out rewound, so a reader gets the content without seeking first.
        QCOMPARE(f->pos(), qint64(0));
        QCOMPARE(f->readAll(), QByteArray("abc"));

        QTemporaryFile *b = r->getUploadedFile("big");
        QVERIFY(b);
        QCOMPARE(b->readAll(), big);

        QTemporaryFile *e = r->getUploadedFile("empty");
        // An empty upload still has a file, which sets it apart from a name that was never sent.
        QVERIFY(e);
        QCOMPARE(e->size(), qint64(0));

        QVERIFY(!r->getUploadedFile("t"));

        // Fetched before the reset, because the file object goes away with the request and f must
        // not be used after it.
        const QString onDisk = f->fileName();
        QVERIFY(QFile::exists(onDisk));
        // Destroying the request removes its temporary files, so whoever wants to keep one has to
        // copy it earlier.
        r.reset();
        QVERIFY(!QFile::exists(onDisk));
    }

    // A body that ends before its closing boundary keeps what was complete.
    void truncatedMultipart()
    {
        // Content-Length matches this cut text, so the request itself is complete. Part "a" is
        // closed by the next boundary; "f" is never closed and is dropped although three of its
        // bytes arrived.
        const QByteArray body = "--zz\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n"
                                "--zz\r\nContent-Disposition: form-data; name=\"f\"; filename=\"f.bin\"\r\n\r\nabc";
        auto r = parseWhole(pair, multipartRequest(body, "multipart/form-data; boundary=zz"));
        QVERIFY(r);
        QCOMPARE(r->getStatus(), HttpRequest::complete);
        QCOMPARE(r->getParameter("a"), QByteArray("1"));
        QVERIFY(!r->getUploadedFile("f"));
    }
};

// Runs the tests under a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestHttpRequest)
#include "tst_httprequest.moc"
