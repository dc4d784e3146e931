// The response writer's bytes on the wire: whole and chunked bodies, an
// unframed body before a close, sorted headers, cookies, redirects, the base
// handler's 501, and nothing after the last part.
#include "httptestutil.h"
#include "web/http/httprequest.h"
#include "web/qtserver/httprequesthandler.h"
#include "web/qtserver/httpresponsewriter.h"

#include <QtTest>

#include <functional>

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
