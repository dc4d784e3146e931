// The whole server on TCP 56000 with raw sockets and curl: the fixed status
// texts byte for byte, keep-alive and "Connection: close", pipelining, the
// idle time-out, the 503 of a full pool, the 403 of a peer that is not
// allowed (both read by the client before a clean close), slow clients from
// many addresses that must not shut others out, which waiting connection gives
// way to a newcomer at once, files and the listing, the
// pool's cleanup, a handler that could
// not adopt its socket, and large files: read slowly with a request queued
// behind, fetched whole by many clients at once, trickled out for longer than
// the drain time-out, and left unread or cut off.
#include "httptestutil.h"
#include "testenv.h"
#include "web/qtserver/httpconnectionhandler.h"
#include "web/qtserver/httpconnectionhandlerpool.h"
#include "web/http/httprequest.h"
#include "web/qtserver/httpresponsewriter.h"
#include "web/qtserver/staticfilecontroller.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QtTest>

#include <cerrno>
#include <memory>
#include <stdexcept>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

using httptest::Client;
using httptest::Response;
using httptest::ServerThread;

namespace {

const QByteArray k413 = "HTTP/1.1 413 entity too large\r\nConnection: close\r\n\r\n413 Entity too large\r\n";
const QByteArray k503 = "HTTP/1.1 503 too many connections\r\nConnection: close\r\n\r\nToo many connections\r\n";
const QByteArray k403Peer = "HTTP/1.1 403 forbidden\r\nConnection: close\r\n\r\n403 forbidden\r\n";
const QByteArray k400 = "HTTP/1.1 400 bad request\r\nConnection: close\r\n\r\n400 Bad request\r\n";

// Raw connections, many of them: each sends a byte and then nothing.
class SlowClients
{
public:
    ~SlowClients()
    {
        for (int fd : fds)
            ::close(fd);
    }
    // Opens count connections from the loopback address source, all at once
    // (a full accept queue delays a connect by a second), and sends each a byte.
    bool open(const char *source, int count)
    {
        QList<int> opening;
        for (int i = 0; i < count; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            if (fd < 0)
                return false;
            fds.append(fd);
            opening.append(fd);
            sockaddr_in from = {};
            from.sin_family = AF_INET;
            inet_pton(AF_INET, source, &from.sin_addr);
            sockaddr_in to = {};
            to.sin_family = AF_INET;
            to.sin_port = htons(56000);
            inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
            if (::bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0)
                return false;
            if (::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0 && errno != EINPROGRESS)
                return false;
        }
        QElapsedTimer waited;
        waited.start();
        while (!opening.isEmpty() && waited.elapsed() < 60000) {
            for (int i = opening.size() - 1; i >= 0; --i) {
                pollfd p = {opening.at(i), POLLOUT, 0};
                if (::poll(&p, 1, 0) == 1) {
                    int error = 0;
                    socklen_t length = sizeof error;
                    getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &error, &length);
                    if (error != 0 || ::send(p.fd, "G", 1, MSG_NOSIGNAL) != 1)
                        return false;
                    opening.removeAt(i);
                }
            }
            QTest::qSleep(10);
        }
        return opening.isEmpty();
    }
    QList<int> fds;
};

// A raw connection with a small receive buffer, so that the server's answer
// waits on how fast the test reads it.
class RawClient
{
public:
    ~RawClient()
    {
        if (fd >= 0)
            ::close(fd);
    }
    bool connectTo(int receiveBuffer, const QString &host = QStringLiteral("127.0.0.1"), const char *source = nullptr)
    {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0)
            return false;
        if (receiveBuffer > 0)
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        if (source) {
            sockaddr_in from = {};
            from.sin_family = AF_INET;
            inet_pton(AF_INET, source, &from.sin_addr);
            if (::bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0)
                return false;
        }
        sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_port = htons(56000);
        inet_pton(AF_INET, qPrintable(host), &to.sin_addr);
        return ::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0;
    }
    bool send(const QByteArray &bytes)
    {
        return ::send(fd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL) == ssize_t(bytes.size());
    }
    // Up to max bytes that arrive within waitMs; -1 once the server closed or reset.
    qint64 readSome(QByteArray *into, qint64 max, int waitMs)
    {
        pollfd p = {fd, POLLIN, 0};
        if (::poll(&p, 1, waitMs) != 1)
            return 0;
        QByteArray piece(int(max), Qt::Uninitialized);
        const ssize_t n = ::recv(fd, piece.data(), size_t(max), 0);
        if (n <= 0)
            return -1;
        into->append(piece.constData(), int(n));
        return n;
    }
    // Everything until the server ends the connection, within waitMs;
    // *reset tells whether it ended with a reset rather than a close.
    QByteArray readToEnd(int waitMs, bool *reset)
    {
        QByteArray got;
        *reset = false;
        QElapsedTimer waited;
        waited.start();
        char piece[4096];
        while (waited.elapsed() < waitMs) {
            pollfd p = {fd, POLLIN, 0};
            if (::poll(&p, 1, 100) != 1)
                continue;
            const ssize_t n = ::recv(fd, piece, sizeof piece, 0);
            if (n > 0) {
                got.append(piece, int(n));
                continue;
            }
            *reset = n < 0 && errno == ECONNRESET;
            break;
        }
        return got;
    }
    int fd = -1;
};

// Keeps the thread of an object (the listener) inside a call until released,
// so that what clients do meanwhile waits for that thread.
class ThreadHold
{
public:
    explicit ThreadHold(QObject *inThread)
    {
        // Shared with the call, which may still be returning when the hold ends.
        auto held = std::make_shared<QSemaphore>();
        auto going = released;
        QMetaObject::invokeMethod(
            inThread,
            [held, going] {
                held->release();
                going->acquire();
            },
            Qt::QueuedConnection);
        held->acquire();
    }
    ~ThreadHold() { release(); }
    void release()
    {
        if (!done) {
            done = true;
            released->release();
        }
    }

private:
    std::shared_ptr<QSemaphore> released = std::make_shared<QSemaphore>();
    bool done = false;
};

// The file controller plus two answers of its own: the serving thread, and a throw.
class TestHandler : public StaticFileController
{
public:
    TestHandler() : StaticFileController(nullptr) {}
    void handleRequest(HttpRequest &request, HttpResponseWriter &response) override
    {
        if (request.getPath() == "/thread") {
            response.write(QByteArray::number(quintptr(QThread::currentThread())), true);
        } else if (request.getPath() == "/throw") {
            throw std::runtime_error("handler failure");
        } else {
            StaticFileController::handleRequest(request, response);
        }
    }
};

// Hands out the descriptors of accepted connections without adopting them.
class DescriptorServer : public QTcpServer
{
public:
    QList<qintptr> descriptors;

protected:
    void incomingConnection(qintptr socketDescriptor) override { descriptors.append(socketDescriptor); }
};

QByteArray get(const QByteArray &path, const QByteArray &extra = QByteArray())
{
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
}

} // namespace

class TestHttpServer : public QObject
{
    Q_OBJECT

private:
    QString root;
    QByteArray bigFile;
    QByteArray largeFile;
    std::unique_ptr<QSettings> settings;
    std::unique_ptr<TestHandler> handler;
    std::unique_ptr<ServerThread> server;

    void writeFile(const QString &name, const QByteArray &bytes)
    {
        QFile f(root + "/" + name);
        QVERIFY(f.open(QIODevice::WriteOnly));
        QCOMPARE(f.write(bytes), qint64(bytes.size()));
    }

    bool startServer()
    {
        server.reset(new ServerThread(settings.get(), handler.get()));
        return server->startServer();
    }

    int poolSize() const
    {
        HttpListener *listener = server->listener();
        return listener && listener->handlerPool() ? listener->handlerPool()->size() : -1;
    }

private slots:
    void initTestCase()
    {
        root = QStandardPaths::writableLocation(QStandardPaths::DataLocation);
        QVERIFY(QDir().mkpath(root + "/sub"));
        writeFile("small.txt", "hello world");
        bigFile.resize(200000);
        for (int i = 0; i < bigFile.size(); ++i)
            bigFile[i] = char((i * 131) >> 3);
        writeFile("big.bin", bigFile);
        largeFile.resize(2 * 1024 * 1024 + 12345); // many parts, and a short last one
        for (int i = 0; i < largeFile.size(); ++i)
            largeFile[i] = char(i ^ (i >> 9) ^ (i >> 17));
        writeFile("large.bin", largeFile);
        handler.reset(new TestHandler);
        QByteArray huge(8 * 1024 * 1024, 'h');
        QFile f(root + "/huge.bin");
        QVERIFY(f.open(QIODevice::WriteOnly));
        for (int i = 0; i < 5; ++i)
            QCOMPARE(f.write(huge), qint64(huge.size()));
        // A thousand slow connections and the server's own ends share this process.
        rlimit files = {};
        QCOMPARE(getrlimit(RLIMIT_NOFILE, &files), 0);
        files.rlim_cur = qMin<rlim_t>(files.rlim_max, 8192);
        QCOMPARE(setrlimit(RLIMIT_NOFILE, &files), 0);
    }

    void init()
    {
        settings.reset(new QSettings(testenv::tmpDir() + "/webserver.ini", QSettings::IniFormat));
        settings->clear();
        settings->beginGroup("listener");
    }

    void cleanup()
    {
        server.reset();
        settings.reset();
    }

    // Answers whose every byte is fixed; each closes the connection.
    void statusTexts_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<QByteArray>("answer");
        QTest::newRow("413 head too long") << get("/small.txt", "X: " + QByteArray(17000, 'x') + "\r\n") << k413;
        QTest::newRow("413 body too long")
            << QByteArray("POST / HTTP/1.1\r\nContent-Length: 20000\r\n\r\n") << k413;
        QTest::newRow("413 broken first line") << QByteArray("GET  / HTTP/1.1\r\n\r\n") << k413;
        QTest::newRow("400 bare CR in the head") << QByteArray("GET /small.txt HTTP/1.1\rHost: x\r\n\r\n") << k400;
        QTest::newRow("400 bare CR in a header") << get("/small.txt", "X: a\rb\r\n") << k400;
        QTest::newRow("413 too many upload files")
            << [] {
                   QByteArray body;
                   for (int i = 0; i < 12000; ++i)
                       body += "--B\r\nContent-Disposition: form-data; name=\"f" + QByteArray::number(i)
                               + "\"; filename=\"x\"\r\n\r\nd\r\n";
                   body += "--B--\r\n";
                   return "POST / HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=B\r\nContent-Length: "
                          + QByteArray::number(body.size()) + "\r\n\r\n" + body;
               }()
            << k413;
        QTest::newRow("404") << get("/missing.txt", "Connection: close\r\n")
                             << QByteArray("HTTP/1.1 404 not found\r\nConnection: close\r\nContent-Length: 13\r\n\r\n"
                                           "404 not found");
        QTest::newRow("403 path") << get("/sub/../small.txt", "Connection: close\r\n")
                                  << QByteArray("HTTP/1.1 403 forbidden\r\nConnection: close\r\nContent-Length: 13\r\n"
                                                "\r\n403 forbidden");
    }
    void statusTexts()
    {
        QFETCH(QByteArray, request);
        QFETCH(QByteArray, answer);
        QVERIFY(startServer());
        Client c;
        QVERIFY(c.connectTo());
        c.send(request);
        bool closed = false;
        QCOMPARE(c.readUntilClosed(20000, &closed), answer);
        QVERIFY(closed);
    }

    void tooManyConnections()
    {
        settings->setValue("maxThreads", 1);
        QVERIFY(startServer());
        Client holder;
        QVERIFY(holder.connectTo());
        holder.send("GET /small.txt HTTP/1.1\r\n"); // keeps its handler busy
        QTRY_COMPARE_WITH_TIMEOUT(poolSize(), 1, 10000);

        Client refused;
        QVERIFY(refused.connectTo());
        refused.send(get("/small.txt"));
        bool closed = false;
        QCOMPARE(refused.readUntilClosed(20000, &closed), k503);
        QVERIFY(closed);

        holder.send("\r\n");
        const Response r = holder.next();
        QVERIFY(r.complete);
        QCOMPARE(r.body, QByteArray("hello world"));
    }

    // Loopback is always answered; another address only once it is allowed.
    void peerNotAllowed()
    {
        const QString ownAddress = testenv::senderIp();
        if (ownAddress.isEmpty())
            QSKIP("needs the harness's network namespaces");
        QVERIFY(startServer());
        {
            Client c;
            QVERIFY(c.connectTo(ownAddress));
            c.send(get("/small.txt"));
            bool closed = false;
            QCOMPARE(c.readUntilClosed(20000, &closed), k403Peer);
            QVERIFY(closed);
        }
        server->listener()->accessPolicy().setAllowedPeers({QHostAddress(ownAddress)});
        {
            Client c;
            QVERIFY(c.connectTo(ownAddress));
            c.send(get("/small.txt"));
            const Response r = c.next();
            QVERIFY(r.complete);
            QCOMPARE(r.status, 200);
            QCOMPARE(r.body, QByteArray("hello world"));
        }
        server->listener()->accessPolicy().setAllowedPeers({});
        Client again;
        QVERIFY(again.connectTo(ownAddress));
        again.send(get("/small.txt"));
        QCOMPARE(again.readUntilClosed(), k403Peer);
        Client local;
        QVERIFY(local.connectTo());
        local.send(get("/small.txt"));
        QCOMPARE(local.next().body, QByteArray("hello world"));
    }

    // A port already taken is reported and not served; "host" narrows the address.
    void bindFailureAndHost()
    {
        settings->setValue("host", "127.0.0.1");
        QVERIFY(startServer());
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("^HttpListener: Cannot bind on port 56000: "));
        {
            HttpListener second(settings.get(), handler.get());
            QVERIFY(!second.isListening());
        }
        Client c;
        QVERIFY(c.connectTo());
        c.send(get("/small.txt"));
        QCOMPARE(c.next().body, QByteArray("hello world"));

        const QString ownAddress = testenv::senderIp();
        if (!ownAddress.isEmpty()) {
            Client other;
            QVERIFY(!other.connectTo(ownAddress));
        }
    }

    void keepAlive_data()
    {
        QTest::addColumn<QByteArray>("last");      // the third request on the connection
        QTest::addColumn<bool>("closes");
        QTest::newRow("keep-alive") << get("/thread") << false;
        QTest::newRow("Connection: close") << get("/thread", "Connection: close\r\n") << true;
        QTest::newRow("connection: CLOSE") << get("/thread", "connection: CLOSE\r\n") << true;
        QTest::newRow("HTTP/1.0") << QByteArray("GET /thread HTTP/1.0\r\n\r\n") << true;
    }
    void keepAlive()
    {
        QFETCH(QByteArray, last);
        QFETCH(bool, closes);
        QVERIFY(startServer());
        Client c;
        QVERIFY(c.connectTo());
        c.send(get("/thread"));
        const Response first = c.next();
        QVERIFY(first.complete);
        c.send(get("/small.txt")); // chunked: kept alive as well
        const Response chunked = c.next();
        QCOMPARE(chunked.header("Transfer-Encoding"), QByteArray("chunked"));
        QCOMPARE(chunked.body, QByteArray("hello world"));
        c.send(last);
        const Response third = c.next();
        QVERIFY(third.complete);
        QCOMPARE(third.body, first.body); // the same handler thread served them all
        QCOMPARE(third.header("Connection"), closes ? QByteArray("close") : QByteArray());
        bool closed = false;
        c.readUntilClosed(closes ? 20000 : 300, &closed);
        QCOMPARE(closed, closes);
    }

    void closedConnectionSendsUnframedBody()
    {
        QVERIFY(startServer());
        Client c;
        QVERIFY(c.connectTo());
        c.send(get("/small.txt", "Connection: close\r\n"));
        const QByteArray all = c.readUntilClosed();
        QCOMPARE(all, QByteArray("HTTP/1.1 200 OK\r\nCache-Control: max-age=60\r\nConnection: close\r\n"
                                 "Content-Type: text/plain; charset=UTF-8\r\n\r\nhello world"));
    }

    void pipelining()
    {
        QVERIFY(startServer());
        Client c;
        QVERIFY(c.connectTo());
        c.send(get("/small.txt") + get("/thread") + get("/missing") + get("/big.bin"));
        const Response a = c.next();
        const Response b = c.next();
        const Response d = c.next();
        const Response e = c.next();
        QCOMPARE(a.body, QByteArray("hello world"));
        QCOMPARE(b.status, 200);
        QVERIFY(b.body.toULongLong() != 0);
        QCOMPARE(d.status, 404);
        QVERIFY(e.body == bigFile);
        QVERIFY(c.isOpen());

        // Nothing is answered after a request that closes the connection.
        c.send(get("/small.txt", "Connection: close\r\n") + get("/thread"));
        const QByteArray rest = c.readUntilClosed();
        const Response last = httptest::parseResponse(rest, true);
        QCOMPARE(last.body, QByteArray("hello world"));
        QCOMPARE(last.consumed, rest.size());
    }

    // A connection that sends nothing, or stops halfway, is closed without a reply.
    void idleTimeout_data()
    {
        QTest::addColumn<QByteArray>("sent");
        QTest::newRow("nothing") << QByteArray();
        QTest::newRow("half a head") << QByteArray("GET /small.txt HTTP/1.1\r\nHost: x\r\n");
        QTest::newRow("half a body") << QByteArray("POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\n12345");
    }
    void idleTimeout()
    {
        QFETCH(QByteArray, sent);
        settings->setValue("readTimeout", 300);
        QVERIFY(startServer());
        Client c;
        QVERIFY(c.connectTo());
        if (!sent.isEmpty())
            c.send(sent);
        bool closed = false;
        QCOMPARE(c.readUntilClosed(20000, &closed), QByteArray());
        QVERIFY(closed);
    }

    void idleAfterResponse()
    {
        settings->setValue("readTimeout", 300);
        QVERIFY(startServer());
        Client c;
        QVERIFY(c.connectTo());
        c.send(get("/small.txt"));
        QCOMPARE(c.next().body, QByteArray("hello world"));
        bool closed = false;
        QCOMPARE(c.readUntilClosed(20000, &closed), QByteArray());
        QVERIFY(closed);
    }

    // Much of a large answer still waits in the kernel when the server is done
    // with it: a peer that takes that tail for longer than the read time-out
    // is not idle, and its next request on the connection is answered.
    void slowlyTakenAnswerKeepsConnection()
    {
        settings->setValue("readTimeout", 500);
        QVERIFY(startServer());
        RawClient c;
        QVERIFY(c.connectTo(16384));
        QVERIFY(c.send(get("/large.bin")));
        QByteArray got;
        Response first;
        QElapsedTimer reading;
        reading.start();
        while (!first.complete && reading.elapsed() < 60000) {
            // About 600 KB a second: the whole answer takes seconds.
            QVERIFY2(c.readSome(&got, 16384, 25) >= 0, "closed while the answer was being read");
            QThread::msleep(25);
            if (got.endsWith("\r\n0\r\n\r\n"))
                first = httptest::parseResponse(got, false);
        }
        QVERIFY(first.complete);
        QVERIFY(first.body == largeFile);
        QVERIFY(c.send(get("/small.txt")));
        got.clear();
        Response second;
        QElapsedTimer waiting;
        waiting.start();
        while (!second.complete && waiting.elapsed() < 20000) {
            QVERIFY2(c.readSome(&got, 65536, 100) >= 0, "closed before the second answer");
            second = httptest::parseResponse(got, false);
        }
        QVERIFY(second.complete);
        QCOMPARE(second.body, QByteArray("hello world"));
    }

    // Each piece of a body restarts the time-out, so a slow upload is not cut off.
    void slowBodyIsServed()
    {
        settings->setValue("readTimeout", 1500);
        QVERIFY(startServer());
        Client c;
        QVERIFY(c.connectTo());
        c.send("POST /small.txt HTTP/1.1\r\nContent-Length: 6\r\n\r\n");
        for (int i = 0; i < 6; ++i) {
            QTest::qSleep(500);
            c.send("x");
        }
        const Response r = c.next();
        QVERIFY(r.complete);
        QCOMPARE(r.body, QByteArray("hello world"));
    }

    // However slowly its bytes trickle in, a request has one deadline for head and body.
    void requestDeadline()
    {
        // The read time-out stays long, so only the request's own deadline can end it.
        settings->setValue("requestTimeout", 2000);
        QVERIFY(startServer());
        Client c;
        // From before the connect: the deadline runs from the server's adoption of it.
        QElapsedTimer sinceHead;
        sinceHead.start();
        QVERIFY(c.connectTo());
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("request not complete in time"));
        c.send("POST /small.txt HTTP/1.1\r\nContent-Length: 100\r\n\r\n");
        while (c.isOpen() && sinceHead.elapsed() < 20000) {
            c.send("x"); // each piece comes well within the read time-out
            c.socket.waitForReadyRead(300);
        }
        QVERIFY(!c.isOpen());
        QVERIFY(sinceHead.elapsed() >= 1900);
        QCOMPARE(c.socket.readAll(), QByteArray());
    }

    // A large answer read slowly, much longer than the read time-out, and a
    // second request sent on the same connection while it goes out: both
    // answers come whole and in order, and other connections are served meanwhile.
    void slowReaderWithRequestQueued()
    {
        settings->setValue("readTimeout", 300);
        QVERIFY(startServer());
        RawClient slow;
        QVERIFY(slow.connectTo(16384));
        QVERIFY(slow.send(get("/large.bin")));
        QByteArray got;
        QElapsedTimer reading;
        reading.start();
        bool queued = false;
        bool servedOthers = false;
        Response first;
        Response second;
        while (reading.elapsed() < 60000) {
            const qint64 n = slow.readSome(&got, 16384, 100);
            if (n < 0)
                break;
            if (!queued && got.size() > 128 * 1024) {
                // Arrives while the server is busy sending: it must wait its turn.
                QVERIFY(slow.send(get("/small.txt")));
                queued = true;
            }
            if (!servedOthers && got.size() > 256 * 1024) {
                // Halfway through the slow answer, another client is answered.
                Client other;
                QVERIFY(other.connectTo());
                other.send(get("/big.bin"));
                const Response r = other.next(10000);
                QVERIFY(r.complete);
                QVERIFY(r.body == bigFile);
                servedOthers = true;
            }
            if (got.endsWith("\r\n0\r\n\r\n")) {
                first = httptest::parseResponse(got, false);
                if (first.complete) {
                    second = httptest::parseResponse(got.mid(first.consumed), false);
                    if (second.complete)
                        break;
                }
            }
            QTest::qSleep(10);
        }
        QVERIFY(servedOthers);
        QVERIFY2(first.complete, qPrintable(QStringLiteral("%1 bytes").arg(got.size())));
        QVERIFY(first.body == largeFile);
        QVERIFY(second.complete);
        QCOMPARE(second.body, QByteArray("hello world"));
        QCOMPARE(first.consumed + second.consumed, got.size()); // nothing else came
        // At most 16 KiB a read and 10 ms between reads: the transfer
        // outlasted the read time-out several times over.
        QVERIFY2(reading.elapsed() > 1000, qPrintable(QString::number(reading.elapsed())));
    }

    // Many clients at once fetch the large file, framed on kept-alive
    // connections (twice each) and unframed before a close: every answer
    // arrives whole and byte for byte.
    void manyClientsFetchWhole()
    {
        settings->setValue("maxConnectionsPerPeer", 100);
        QVERIFY(startServer());
        const int count = 40;
        struct Fetch
        {
            RawClient client;
            bool close = false;
            int left = 0; // answers still to come
            QByteArray got;
            QList<Response> answers;
        };
        std::vector<std::unique_ptr<Fetch>> fetches;
        for (int i = 0; i < count; ++i) {
            fetches.emplace_back(new Fetch);
            Fetch &f = *fetches.back();
            f.close = i % 2 == 1;
            f.left = f.close ? 1 : 2;
            QVERIFY(f.client.connectTo(0));
            QVERIFY(f.client.send(get("/large.bin", f.close ? "Connection: close\r\n" : "")));
        }
        QElapsedTimer running;
        running.start();
        int open = count;
        while (open > 0 && running.elapsed() < 120000) {
            std::vector<pollfd> polls;
            for (const auto &f : fetches)
                polls.push_back({f->left > 0 ? f->client.fd : -1, POLLIN, 0});
            if (::poll(polls.data(), nfds_t(polls.size()), 1000) <= 0)
                continue;
            for (size_t i = 0; i < fetches.size(); ++i) {
                Fetch &f = *fetches[i];
                if (f.left == 0 || !(polls[i].revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                const bool closed = f.client.readSome(&f.got, 1 << 20, 0) < 0;
                const bool ended = closed || (!f.close && f.got.endsWith("\r\n0\r\n\r\n"));
                if (!ended)
                    continue;
                const Response r = httptest::parseResponse(f.got, closed);
                if (!r.complete && !closed)
                    continue;
                f.answers.append(r);
                f.got.remove(0, r.consumed);
                if (--f.left > 0 && !closed && r.complete)
                    QVERIFY(f.client.send(get("/large.bin")));
                else
                    f.left = 0;
                if (f.left == 0)
                    --open;
            }
        }
        for (size_t i = 0; i < fetches.size(); ++i) {
            const Fetch &f = *fetches[i];
            const QByteArray which = QByteArray::number(int(i)) + (f.close ? " (close)" : " (kept alive)");
            QVERIFY2(f.answers.size() == (f.close ? 1 : 2), which.constData());
            for (const Response &r : f.answers) {
                QVERIFY2(r.complete && r.status == 200, which.constData());
                QVERIFY2(r.body == largeFile, which.constData());
            }
            QVERIFY2(f.got.isEmpty(), which.constData());
        }
    }

    // A reader that takes only a few bytes a second, for longer than the
    // drain time-out, is not cut off: it still gets the whole answer.
    void tricklingReaderGetsAll()
    {
        QVERIFY(startServer());
        RawClient reader;
        // A tiny buffer, so that what the reader takes reaches the server at once.
        QVERIFY(reader.connectTo(4096));
        QVERIFY(reader.send(get("/large.bin")));
        QByteArray got;
        while (got.size() < 65536 && reader.readSome(&got, 65536, 10000) > 0) {
        }
        QElapsedTimer trickling;
        trickling.start();
        while (trickling.elapsed() < HttpResponseWriter::kDrainTimeoutMs + 2000) {
            QVERIFY(reader.readSome(&got, 1024, 1000) >= 0);
            QTest::qSleep(250);
        }
        Response r;
        while (!r.complete && reader.readSome(&got, 1 << 20, 10000) > 0) {
            if (got.endsWith("\r\n0\r\n\r\n"))
                r = httptest::parseResponse(got, false);
        }
        QVERIFY2(r.complete, qPrintable(QStringLiteral("%1 bytes").arg(got.size())));
        QVERIFY(r.body == largeFile);
    }

    // An answer whose reader stops taking bytes, or goes away, frees its
    // handler: the only one of the pool serves the next client. A reader that
    // takes nothing is given up only after the writer's drain time-out.
    void unreadAnswerFreesHandler_data()
    {
        QTest::addColumn<bool>("closes");
        QTest::newRow("reader goes away") << true;
        QTest::newRow("reader stops reading") << false;
    }
    void unreadAnswerFreesHandler()
    {
        QFETCH(bool, closes);
        settings->setValue("maxThreads", 1);
        QVERIFY(startServer());
        auto reader = std::make_unique<RawClient>();
        QVERIFY(reader->connectTo(16384));
        QVERIFY(reader->send(get("/huge.bin")));
        QByteArray got;
        while (got.size() < 65536 && reader->readSome(&got, 65536, 10000) > 0) {
        }
        QVERIFY(got.startsWith("HTTP/1.1 200 OK\r\n"));
        QElapsedTimer sinceLastRead;
        sinceLastRead.start();
        if (closes)
            reader.reset();

        Response r;
        while (!(r.complete && r.status == 200) && sinceLastRead.elapsed() < 60000) {
            if (r.complete)
                QCOMPARE(r.status, 503); // the one handler is still taken
            Client next;
            QVERIFY(next.connectTo());
            next.send(get("/small.txt"));
            r = next.next(20000);
            if (r.status != 200)
                QTest::qWait(200);
        }
        QVERIFY(r.complete);
        QCOMPARE(r.body, QByteArray("hello world"));
        if (!closes) {
            QVERIFY2(sinceLastRead.elapsed() >= HttpResponseWriter::kDrainTimeoutMs - 500,
                     qPrintable(QString::number(sinceLastRead.elapsed())));
            // The server closed the stalled connection: what is left drains, then it ends.
            qint64 n = 0;
            while ((n = reader->readSome(&got, 1 << 20, 10000)) > 0) {
            }
            QCOMPARE(n, qint64(-1));
            QVERIFY(got.size() < 40 * 1024 * 1024);
        }
    }

    // Slow connections hold at most their peer's share of handlers, and a few
    // handlers always stay for listed receivers; anyone else is answered 503 at
    // once, without a handler. A listed receiver is answered at once, and so is
    // a local client of another address: a slow connection of an address that
    // holds more gives way to it. When the slow connections come from the
    // client's own address, which holds all it may, one of them that has waited
    // long for its request gives way to the client. The others are still held.
    void slowClientsDoNotShutOthersOut_data()
    {
        QTest::addColumn<int>("sources");  // slow connections come from 127.0.0.10, .11, ...
        QTest::addColumn<bool>("fromReceiver"); // the normal client: a listed receiver, or 127.0.0.2
        QTest::addColumn<bool>("sameAddress"); // the slow connections come from 127.0.0.2 as well
        QTest::newRow("1000 from one address, a local client") << 1 << false << false;
        QTest::newRow("1000 from ten addresses, a listed receiver") << 10 << true << false;
        QTest::newRow("1000 from ten addresses, a local client") << 10 << false << false;
        QTest::newRow("1000 from the local client's own address") << 1 << false << true;
    }
    void slowClientsDoNotShutOthersOut()
    {
        QFETCH(int, sources);
        QFETCH(bool, fromReceiver);
        QFETCH(bool, sameAddress);
        const QString receiver = testenv::senderIp();
        if (fromReceiver && receiver.isEmpty())
            QSKIP("needs the harness's network namespaces");
        // The slow connections are not cut off by a time-out while the test runs.
        settings->setValue("readTimeout", 600000);
        settings->setValue("requestTimeout", 600000);
        QVERIFY(startServer());
        if (fromReceiver)
            server->listener()->accessPolicy().setAllowedPeers({QHostAddress(receiver)});
        SlowClients slow;
        for (int i = 0; i < sources; ++i)
            QVERIFY(slow.open(qPrintable(QStringLiteral("127.0.0.%1").arg(sameAddress ? 2 : 10 + i)), 1000 / sources));
        // 16 handlers an address, and never the 4 kept for receivers.
        const int heldBySlow = qMin(16 * sources, 96);
        QTRY_VERIFY2_WITH_TIMEOUT(poolSize() >= heldBySlow, qPrintable(QString::number(poolSize())), 30000);
        QVERIFY(poolSize() <= 96);
        // Held: neither answered nor closed (nor, for a moment, still waiting to be taken).
        const auto held = [&slow] {
            int count = 0;
            for (int fd : qAsConst(slow.fds)) {
                pollfd p = {fd, POLLIN, 0};
                if (::poll(&p, 1, 0) == 0)
                    ++count;
            }
            return count;
        };
        QTRY_VERIFY2_WITH_TIMEOUT(held() <= heldBySlow, qPrintable(QString::number(held())), 30000);

        const auto ask = [&](int timeoutMs) {
            Client c;
            if (!fromReceiver && !c.socket.bind(QHostAddress("127.0.0.2")))
                return Response();
            if (!c.connectTo(fromReceiver ? receiver : QStringLiteral("127.0.0.1")))
                return Response();
            c.send(get("/small.txt"));
            return c.next(timeoutMs);
        };
        // Slow connections younger than the stall limit keep a client of their own
        // address out: from the moment all are held, it gets in after that limit.
        QElapsedTimer sinceHeld;
        sinceHeld.start();
        Response first = ask(5000);
        if (sameAddress) {
            while (first.status != 200 && sinceHeld.elapsed() < HttpConnectionHandlerPool::stalledAfterMs + 20000) {
                QVERIFY2(first.status == 503, qPrintable(first.statusLine));
                QTest::qWait(100);
                first = ask(5000);
            }
        }
        QCOMPARE(first.body, QByteArray("hello world"));
        for (int round = 0; round < 3; ++round) {
            const Response r = ask(5000);
            QVERIFY2(r.complete, qPrintable(QStringLiteral("round %1").arg(round)));
            QCOMPARE(r.body, QByteArray("hello world"));
        }
        // Each answer the local client got cost one slow connection at most.
        QVERIFY2(held() >= heldBySlow - 4, qPrintable(QString::number(held())));
    }

    // When the pool is full, which connection waiting for its request gives
    // way to a newcomer, at once (long before any of them has stalled): one of
    // the busiest peer when the newcomer holds none, even if that peer holds
    // one only; none when the newcomer holds one and the busiest only one
    // more; never a listed receiver's to another peer.
    void takingOverAtOnce_data()
    {
        // Slow connections in the order they are opened, one address each item
        // ("receiver" is the harness's own address, a listed receiver); which
        // of them gives way ("" none, and the newcomer is answered 503).
        QTest::addColumn<QStringList>("slow");
        QTest::addColumn<QString>("givesWay");
        QTest::newRow("all hold one, the newcomer none")
            << QStringList{"127.0.0.10", "127.0.0.11", "127.0.0.12", "127.0.0.13"} << "127.0.0.10";
        QTest::newRow("the newcomer holds one, the busiest two")
            << QStringList{"127.0.0.10", "127.0.0.10", "127.0.0.2"} << "";
        QTest::newRow("the newcomer none: the busiest first")
            << QStringList{"127.0.0.10", "127.0.0.11", "127.0.0.11"} << "127.0.0.11";
        QTest::newRow("a receiver's, older, is kept") << QStringList{"receiver", "127.0.0.10"} << "127.0.0.10";
    }
    void takingOverAtOnce()
    {
        QFETCH(QStringList, slow);
        QFETCH(QString, givesWay);
        const QString receiver = testenv::senderIp();
        if (slow.contains(QStringLiteral("receiver")) && receiver.isEmpty())
            QSKIP("needs the harness's network namespaces");
        settings->setValue("readTimeout", 600000);
        settings->setValue("requestTimeout", 600000);
        settings->setValue("maxThreads", slow.size());
        settings->setValue("reservedThreads", 0);
        QVERIFY(startServer());
        if (!receiver.isEmpty())
            server->listener()->accessPolicy().setAllowedPeers({QHostAddress(receiver)});
        QElapsedTimer sinceFirst;
        sinceFirst.start();
        std::vector<std::unique_ptr<SlowClients>> held;
        for (const QString &source : qAsConst(slow)) {
            held.emplace_back(new SlowClients);
            QVERIFY(held.back()->open(qPrintable(source == QLatin1String("receiver") ? receiver : source), 1));
            // One at a time, so that the first opened has waited longest.
            QTRY_COMPARE_WITH_TIMEOUT(poolSize(), int(held.size()), 10000);
            QTest::qWait(20);
        }
        Client c;
        QVERIFY(c.socket.bind(QHostAddress("127.0.0.2")));
        QElapsedTimer asked;
        asked.start();
        QVERIFY(c.connectTo());
        c.send(get("/small.txt"));
        const Response r = c.next(5000);
        const qint64 took = asked.elapsed();
        // Only then could a stall have decided rather than the rule looked for.
        QVERIFY2(sinceFirst.elapsed() < HttpConnectionHandlerPool::stalledAfterMs,
                 qPrintable(QString::number(sinceFirst.elapsed())));
        if (givesWay.isEmpty()) {
            QCOMPARE(r.status, 503);
        } else {
            QCOMPARE(r.body, QByteArray("hello world"));
            QVERIFY2(took < (kSanitized ? 2000 : 1000), qPrintable(QString::number(took)));
        }
        // Exactly the one named has been let go; the others are still held.
        QStringList ended;
        for (int i = 0; i < slow.size(); ++i) {
            pollfd p = {held[size_t(i)]->fds.first(), POLLIN, 0};
            if (::poll(&p, 1, i == slow.indexOf(givesWay) ? 2000 : 0) == 1)
                ended << slow.at(i);
        }
        QCOMPARE(ended, givesWay.isEmpty() ? QStringList() : QStringList{givesWay});
    }

    // A refused client reads its answer and then the server's close, not a
    // reset: also when its request is already waiting, unread, as the
    // listener takes the connection, and beside a flood of refused
    // connections that stay open, more than the listener lets read their
    // answers at leisure.
    void refusalReachesTheClient_data()
    {
        QTest::addColumn<bool>("fromOtherAddress"); // the peer is not allowed; else all handlers are busy
        QTest::addColumn<int>("flood"); // refused connections from ten other addresses, before the client
        QTest::addColumn<QByteArray>("answer");
        QTest::newRow("403 to a peer that is not listed") << true << 0 << k403Peer;
        QTest::newRow("503 when no handler is free") << false << 0 << k503;
        QTest::newRow("503 beside a flood of refusals") << false << 300 << k503;
    }
    void refusalReachesTheClient()
    {
        QFETCH(bool, fromOtherAddress);
        QFETCH(int, flood);
        QFETCH(QByteArray, answer);
        const QString ownAddress = testenv::senderIp();
        if (fromOtherAddress && ownAddress.isEmpty())
            QSKIP("needs the harness's network namespaces");
        settings->setValue("maxThreads", 1);
        QVERIFY(startServer());
        // The only handler serves an answer that its reader never takes: it is
        // busy without waiting for a request, so no newcomer takes it over.
        RawClient holder;
        if (!fromOtherAddress) {
            QVERIFY(holder.connectTo(4096));
            QVERIFY(holder.send(get("/huge.bin")));
            QByteArray started;
            QVERIFY(holder.readSome(&started, 16, 10000) > 0);
        }
        SlowClients flooding;
        for (int i = 0; i < 10 && flood > 0; ++i)
            QVERIFY(flooding.open(qPrintable(QStringLiteral("127.0.0.%1").arg(10 + i)), flood / 10));
        for (int fd : qAsConst(flooding.fds)) {
            pollfd p = {fd, POLLIN, 0};
            QVERIFY(::poll(&p, 1, 10000) == 1); // its 503: the listener has taken it
        }
        for (int i = 0; i < 3; ++i) {
            // The listener is held while the client connects and sends.
            ThreadHold listener(server->listener());
            RawClient refused;
            const bool connected = refused.connectTo(0, fromOtherAddress ? ownAddress : QStringLiteral("127.0.0.1"));
            const bool sent = connected && refused.send(get("/small.txt"));
            listener.release();
            QVERIFY(sent);
            bool reset = false;
            QCOMPARE(refused.readToEnd(20000, &reset), answer);
            QVERIFY2(!reset, "the connection was reset");
        }
    }

    // A burst of connections that arrives while the listener is busy waits in
    // the kernel's queue, rather than in the clients' connection retries (a
    // request the kernel drops is sent again only a second later): each one
    // connects at once and, when the listener goes on, is answered.
    void burstWaitsInTheQueue()
    {
        QVERIFY(startServer());
        ThreadHold listener(server->listener());
        const int count = 300;
        QList<int> fds;
        const auto closeAll = qScopeGuard([&] {
            listener.release();
            for (int fd : qAsConst(fds))
                ::close(fd);
        });
        for (int i = 0; i < count; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            QVERIFY(fd >= 0);
            fds.append(fd);
            sockaddr_in to = {};
            to.sin_family = AF_INET;
            to.sin_port = htons(56000);
            inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
            QVERIFY(::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0 || errno == EINPROGRESS);
        }
        // A dropped request is sent again after 1 s, 3 s, 7 s: while the listener
        // is held, such a connection would never complete.
        QElapsedTimer waited;
        waited.start();
        int connected = 0;
        for (int fd : qAsConst(fds)) {
            pollfd p = {fd, POLLOUT, 0};
            if (::poll(&p, 1, int(qMax<qint64>(0, 5000 - waited.elapsed()))) == 1)
                ++connected;
        }
        QCOMPARE(connected, count);
        const QByteArray request = get("/small.txt");
        for (int fd : qAsConst(fds))
            QVERIFY(::send(fd, request.constData(), size_t(request.size()), MSG_NOSIGNAL) == request.size());
        listener.release();
        for (int fd : qAsConst(fds)) {
            pollfd p = {fd, POLLIN, 0};
            QVERIFY(::poll(&p, 1, 20000) == 1);
            char head[9];
            QCOMPARE(::recv(fd, head, sizeof head, MSG_PEEK), ssize_t(sizeof head));
            QCOMPARE(QByteArray(head, sizeof head), QByteArray("HTTP/1.1 "));
        }
    }

    // An address that is not allowed is refused when it connects: no handler is spent on it.
    void refusedBeforeAHandler()
    {
        const QString ownAddress = testenv::senderIp();
        if (ownAddress.isEmpty())
            QSKIP("needs the harness's network namespaces");
        settings->setValue("maxThreads", 1);
        QVERIFY(startServer());
        for (int i = 0; i < 3; ++i) {
            Client c;
            QVERIFY(c.connectTo(ownAddress));
            c.send(get("/small.txt"));
            QCOMPARE(c.readUntilClosed(), k403Peer);
        }
        QCOMPARE(poolSize(), 0);
        Client holder;
        QVERIFY(holder.connectTo());
        holder.send("GET /small.txt HTTP/1.1\r\n"); // the only handler is busy now
        QTRY_COMPARE_WITH_TIMEOUT(poolSize(), 1, 10000);
        Client c;
        QVERIFY(c.connectTo(ownAddress));
        QCOMPARE(c.readUntilClosed(), k403Peer); // refused, not told the pool is full
    }

    // A peer that writes while it reads a long answer slowly is held back by
    // TCP: the server stops reading instead of buffering without end.
    void readBufferIsCapped()
    {
        QVERIFY(startServer());
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        QVERIFY(fd >= 0);
        sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_port = htons(56000);
        inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        QCOMPARE(::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
        const QByteArray request = get("/huge.bin");
        QCOMPARE(::send(fd, request.constData(), size_t(request.size()), MSG_NOSIGNAL), ssize_t(request.size()));
        QTest::qSleep(300); // the answer is under way and fills our receive buffer
        QCOMPARE(::fcntl(fd, F_SETFL, O_NONBLOCK), 0);
        const QByteArray junk(65536, 'j');
        qint64 accepted = 0;
        QElapsedTimer writing;
        writing.start();
        while (writing.elapsed() < 3000 && accepted < 512LL * 1024 * 1024) {
            const ssize_t n = ::send(fd, junk.constData(), size_t(junk.size()), MSG_NOSIGNAL);
            if (n > 0)
                accepted += n;
            else
                QTest::qSleep(5);
        }
        ::close(fd);
        // Socket buffers take a few megabytes; an unbounded read buffer takes it all.
        QVERIFY2(accepted < 48LL * 1024 * 1024, qPrintable(QStringLiteral("%1 bytes taken").arg(accepted)));
    }

    void exceptionInHandler()
    {
        QVERIFY(startServer());
        Client c;
        QVERIFY(c.connectTo());
        QTest::ignoreMessage(QtCriticalMsg,
                             QRegularExpression("HttpConnectionHandler \\(.*\\): An uncatched exception occured in "
                                                "the request handler"));
        c.send(get("/throw"));
        const Response r = c.next();
        QVERIFY(r.complete);
        QCOMPARE(r.status, 200);
        QCOMPARE(r.header("Content-Length"), QByteArray("0"));
        c.send(get("/small.txt"));
        QCOMPARE(c.next().body, QByteArray("hello world"));
    }

    void curlFile()
    {
        QVERIFY(startServer());
        const QString out = testenv::tmpDir() + "/big.out";
        QByteArray headers;
        QCOMPARE(testenv::runProgram("curl", {"-s", "-D", "-", "-o", out, "http://127.0.0.1:56000/big.bin"},
                                     &headers),
                 0);
        QVERIFY2(headers.startsWith("HTTP/1.1 200 OK\r\n"), headers.constData());
        QVERIFY(headers.contains("\r\nCache-Control: max-age=60\r\n"));
        QFile f(out);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QVERIFY(f.readAll() == bigFile);
    }

    void curlListing()
    {
        QVERIFY(startServer());
        QByteArray page;
        QCOMPARE(testenv::runProgram("curl", {"-s", "http://127.0.0.1:56000/sub/"}, &page), 0);
        QVERIFY(page.startsWith("<!DOCTYPE HTML>\r\n"));
        QVERIFY2(page.contains("<a href=\"small.txt\">small.txt(11)<br /></a>"), page.constData());
        QVERIFY(page.contains("<a href=\"big.bin\">big.bin(200000)<br /></a>"));
    }

    // Idle handlers beyond "minThreads" go, one per tick, and the pool keeps serving.
    void cleanupShrinksThePool()
    {
        settings->setValue("cleanupInterval", 50);
        settings->setValue("minThreads", 2);
        QVERIFY(startServer());
        {
            std::vector<std::unique_ptr<Client>> clients;
            for (int i = 0; i < 5; ++i) {
                clients.emplace_back(new Client);
                QVERIFY(clients.back()->connectTo());
                clients.back()->send("GET / HTTP/1.1\r\n");
            }
            QTRY_COMPARE_WITH_TIMEOUT(poolSize(), 5, 10000);
        }
        QTRY_COMPARE_WITH_TIMEOUT(poolSize(), 2, 20000);
        QTest::qWait(300);
        QCOMPARE(poolSize(), 2);
        Client c;
        QVERIFY(c.connectTo());
        c.send(get("/small.txt"));
        QCOMPARE(c.next().body, QByteArray("hello world"));
    }

    // A socket that cannot be adopted frees its handler, which then serves the next one.
    void adoptionFailureFreesHandler()
    {
        TestHandler requestHandler;
        HttpConnectionHandler connectionHandler(nullptr, &requestHandler);
        // No descriptor, and a number that names no open file.
        for (const qintptr bad : {qintptr(-1), qintptr(1 << 20)}) {
            QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("cannot initialize socket"));
            connectionHandler.markBusy();
            QMetaObject::invokeMethod(&connectionHandler, "handleConnection", Qt::QueuedConnection,
                                      Q_ARG(tSocketDescriptor, bad));
            QTRY_VERIFY_WITH_TIMEOUT(!connectionHandler.isBusy(), 10000);
        }

        DescriptorServer acceptor;
        QVERIFY(acceptor.listen(QHostAddress::LocalHost, 0));
        QTcpSocket client;
        client.connectToHost(QHostAddress::LocalHost, acceptor.serverPort());
        QVERIFY(client.waitForConnected(5000));
        QTRY_COMPARE_WITH_TIMEOUT(acceptor.descriptors.size(), 1, 10000);
        connectionHandler.markBusy();
        QMetaObject::invokeMethod(&connectionHandler, "handleConnection", Qt::QueuedConnection,
                                  Q_ARG(tSocketDescriptor, acceptor.descriptors.first()));
        client.write(get("/small.txt", "Connection: close\r\n"));
        QByteArray got;
        while (client.state() == QAbstractSocket::ConnectedState && client.waitForReadyRead(10000))
            got += client.readAll();
        got += client.readAll();
        QVERIFY2(got.endsWith("\r\n\r\nhello world"), got.constData());
        QTRY_VERIFY_WITH_TIMEOUT(!connectionHandler.isBusy(), 10000);
    }
};

QTEST_MAIN(TestHttpServer)
#include "tst_httpserver.moc"
