// The response writer's bytes on the wire: whole and chunked bodies, an
// unframed body before a close, sorted headers, cookies, redirects, the base
// handler's 501, nothing after the last part, and a body handed over as a
// source (a file sent by the kernel, or any other device read in parts).
#include "httptestutil.h"
#include "testenv.h"
#include "web/http/httprequest.h"
#include "web/qtserver/httprequesthandler.h"
#include "web/qtserver/httpresponsewriter.h"

#include <QBuffer>
#include <QFile>
#include <QtTest>

#include <functional>
#include <memory>

using httptest::SocketPair;

namespace {

struct Case
{
    const char *name;
    std::function<void(HttpResponseWriter &)> fill;
    QByteArray wire;
};

const QList<Case> &cases()
{
    static const QList<Case> list = {
        {"whole body",
         [](HttpResponseWriter &w) { w.write("hello", true); },
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"},
        {"chunked body",
         [](HttpResponseWriter &w) {
             w.write("abc");
             w.write(QByteArray(20, 'z'));
             w.write(QByteArray(), true);
         },
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n14\r\nzzzzzzzzzzzzzzzzzzzz\r\n0\r\n\r\n"},
        {"empty last part after data ends the chunks",
         [](HttpResponseWriter &w) {
             w.write(QByteArray());
             w.write("x", true);
         },
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n\r\n"},
        {"close leaves the body unframed",
         [](HttpResponseWriter &w) {
             w.setHeader("Connection", "Close");
             w.write("ab");
             w.write("cd", true);
         },
         "HTTP/1.1 200 OK\r\nConnection: Close\r\n\r\nabcd"},
        {"headers sorted by name",
         [](HttpResponseWriter &w) {
             w.setHeader("Content-Type", "text/plain");
             w.setHeader("Connection", "keep-alive");
             w.setHeader("Cache-Control", "max-age=60");
             w.setHeader("X-Number", 42);
             w.setHeader("Cache-Control", "no-store"); // replaces
             w.write("x", true);
         },
         "HTTP/1.1 200 OK\r\nCache-Control: no-store\r\nConnection: keep-alive\r\nContent-Length: 1\r\n"
         "Content-Type: text/plain\r\nX-Number: 42\r\n\r\nx"},
        {"status and cookies",
         [](HttpResponseWriter &w) {
             w.setStatus(404, "not found");
             w.setCookie(HttpCookie("b", "1", 10));
             w.setCookie(HttpCookie("a", "old", 0));
             w.setCookie(HttpCookie("a", "new", 5, "/"));
             w.setCookie(HttpCookie("", "nameless", 0));
             w.write(QByteArray(), true);
         },
         "HTTP/1.1 404 not found\r\nContent-Length: 0\r\nSet-Cookie: a=new; Max-Age=5; Path=/; Version=1\r\n"
         "Set-Cookie: b=1; Max-Age=10; Version=1\r\n\r\n"},
        {"redirect",
         [](HttpResponseWriter &w) { w.redirect("/elsewhere"); },
         "HTTP/1.1 303 See Other\r\nContent-Length: 8\r\nLocation: /elsewhere\r\n\r\nRedirect"},
        {"nothing after the last part",
         [](HttpResponseWriter &w) {
             w.write("a", true);
             w.write("b");
             w.write("c", true);
         },
         "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\na"},
    };
    return list;
}

} // namespace

class TestHttpResponseWriter : public QObject
{
    Q_OBJECT

private slots:
    void wire_data()
    {
        QTest::addColumn<int>("index");
        for (int i = 0; i < cases().size(); ++i)
            QTest::newRow(cases().at(i).name) << i;
    }
    void wire()
    {
        QFETCH(int, index);
        const Case &c = cases().at(index);
        SocketPair pair;
        QVERIFY(pair.open());
        HttpResponseWriter writer(pair.near);
        c.fill(writer);
        QVERIFY(writer.lastPartSent());
        QVERIFY(writer.sendSucceeded());
        QCOMPARE(pair.closeAndCollect(), c.wire);
    }

    void baseHandlerAnswers501()
    {
        SocketPair pair;
        QVERIFY(pair.open());
        QVERIFY(pair.deliver("GET / HTTP/1.1\r\n\r\n"));
        HttpRequest request(nullptr);
        while (pair.near->bytesAvailable() && request.getStatus() != HttpRequest::complete)
            request.readFromSocket(pair.near);
        HttpRequestHandler handler;
        HttpResponseWriter writer(pair.near);
        handler.handleRequest(request, writer);
        QCOMPARE(pair.closeAndCollect(),
                 QByteArray("HTTP/1.1 501 not implemented\r\nContent-Length: 19\r\n\r\n501 not implemented"));
    }

    // A source gives the same bytes as writing its parts: 64 KiB chunks and a
    // short last one, framed or (before a close) unframed, in order with
    // what was written around it; an empty source leaves a Content-Length of 0.
    void fromSource_data()
    {
        QTest::addColumn<bool>("fromFile"); // a file (sent by the kernel) or a buffer (read here)
        QTest::addColumn<int>("size");
        QTest::addColumn<bool>("close");
        QTest::addColumn<bool>("around"); // a part written before and after it
        for (const bool fromFile : {true, false}) {
            const char *kind = fromFile ? "file" : "buffer";
            QTest::addRow("%s, 2.3 parts, chunked", kind) << fromFile << 150000 << false << false;
            QTest::addRow("%s, exactly 2 parts, chunked", kind) << fromFile << 131072 << false << false;
            QTest::addRow("%s, 2.3 parts, unframed", kind) << fromFile << 150000 << true << false;
            QTest::addRow("%s, between two writes", kind) << fromFile << 70000 << false << true;
            QTest::addRow("%s, empty", kind) << fromFile << 0 << false << false;
        }
    }
    void fromSource()
    {
        QFETCH(bool, fromFile);
        QFETCH(int, size);
        QFETCH(bool, close);
        QFETCH(bool, around);
        QByteArray bytes(size, Qt::Uninitialized);
        for (int i = 0; i < size; ++i)
            bytes[i] = char(i * 7 + i / 1000);
        std::unique_ptr<QIODevice> source;
        if (fromFile) {
            auto *file = new QFile(testenv::tmpDir() + "/source.bin");
            source.reset(file);
            QVERIFY(file->open(QIODevice::WriteOnly | QIODevice::Truncate));
            QCOMPARE(file->write(bytes), qint64(size));
            file->close();
            QVERIFY(file->open(QIODevice::ReadOnly));
        } else {
            auto *buffer = new QBuffer;
            source.reset(buffer);
            buffer->setData(bytes);
            QVERIFY(buffer->open(QIODevice::ReadOnly));
        }

        SocketPair pair;
        QVERIFY(pair.open());
        HttpResponseWriter writer(pair.near);
        if (close)
            writer.setHeader("Connection", "close");
        if (around)
            writer.write("before");
        writer.writeFrom(std::move(source), 65536);
        QVERIFY(writer.hasPending());
        if (around)
            writer.write("after");
        writer.write(QByteArray(), true);
        QVERIFY(!writer.hasPending());
        QVERIFY(writer.sendSucceeded());
        const QByteArray wire = pair.closeAndCollect();

        QByteArray body = bytes;
        if (around)
            body = "before" + bytes + "after";
        const httptest::Response r = httptest::parseResponse(wire, true);
        QVERIFY(r.complete);
        QCOMPARE(r.consumed, wire.size());
        QVERIFY(r.body == body);
        if (size == 0) {
            QCOMPARE(wire, QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
        } else if (close) {
            QVERIFY(!r.hasHeader("Transfer-Encoding"));
            QVERIFY(!r.hasHeader("Content-Length"));
        } else {
            QList<int> parts;
            if (around)
                parts << 6;
            for (int left = size; left > 0; left -= 65536)
                parts << qMin(left, 65536);
            if (around)
                parts << 5;
            QCOMPARE(r.chunkSizes, parts);
        }
    }

    // A socket that is gone cuts the response short without harm.
    void closedSocket()
    {
        SocketPair pair;
        QVERIFY(pair.open());
        pair.near->abort();
        HttpResponseWriter writer(pair.near);
        QVERIFY(!writer.isConnected());
        writer.write("data");
        writer.write("more", true);
        QVERIFY(writer.lastPartSent());
    }
};

QTEST_GUILESS_MAIN(TestHttpResponseWriter)
#include "tst_httpresponsewriter.moc"
