// The response writer's bytes on the wire: whole and chunked bodies, an
// unframed body before a close, sorted headers, cookies, redirects, the base
// handler's 501, nothing after the last part, and a body handed over as a
// source (a file sent by the kernel, or any other device read in parts); a
// file's answer stays whole when a way of sending fails, is cut so the peer
// can tell when the file shrinks, and its mapping is let go in time.
#include "httptestutil.h"
#include "platform/fake/fake_filesend.h"
#include "testenv.h"
#include "web/http/httprequest.h"
#include "web/qtserver/httprequesthandler.h"
#include "web/qtserver/httpresponsewriter.h"

#include <QBuffer>
#include <QFile>
#include <QtTest>

#include <functional>
#include <memory>

#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using httptest::SocketPair;
using Call = platform::FakeFileSend::Call;
using Result = platform::FileSend::Result;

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

const qint64 kPart = 65536;
// 40 whole parts and a short one: several fills of the pipe, and a last part by sendfile.
const qint64 kFileSize = 40 * kPart + 1234;

QByteArray fileBytes(qint64 size)
{
    QByteArray bytes(int(size), Qt::Uninitialized);
    for (int i = 0; i < bytes.size(); ++i)
        bytes[i] = char(i * 7 + i / 1000);
    return bytes;
}

bool makeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// What a client got for one file answer, read as it came, and how the
// connection ended.
struct Served
{
    QByteArray wire;
    bool reset = false;  // ended by a reset, not by an orderly close
    bool ended = false;  // ended at all
};

// Serves the file at path with writer as the connection handler does (parts
// sent as the connection takes them, then the last part and, here, the close)
// while the client reads them raw, so that a reset shows.
Served serve(SocketPair &pair, HttpResponseWriter &writer, const QString &path)
{
    Served got;
    auto file = std::make_unique<QFile>(path);
    if (!file->open(QIODevice::ReadOnly))
        return got;
    writer.writeFrom(std::move(file), kPart);
    const int client = int(pair.client.socketDescriptor());
    bool finished = false;
    QElapsedTimer timer;
    timer.start();
    char buffer[65536];
    while (timer.elapsed() < 60000) {
        if (writer.hasPending()) {
            writer.sendPending();
        } else if (!finished) {
            writer.write(QByteArray(), true);
            finished = true;
        }
        if (finished && pair.near->state() == QAbstractSocket::ConnectedState) {
            pair.near->flush();
            if (pair.near->bytesToWrite() == 0)
                pair.near->disconnectFromHost();
        }
        const ssize_t n = ::recv(client, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
            got.wire.append(buffer, int(n));
        } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            got.reset = n < 0 && errno == ECONNRESET;
            got.ended = true;
            break;
        } else {
            pollfd p = {client, POLLIN, 0};
            ::poll(&p, 1, 5);
        }
    }
    return got;
}

// Whether this process has the file at path mapped (a removed one shows with "(deleted)").
bool mapped(const QString &path)
{
    QFile maps("/proc/self/maps");
    return maps.open(QIODevice::ReadOnly) && maps.readAll().contains(QFile::encodeName(path));
}

using Failures = QList<QPair<Call, platform::FakeFileSend::Failure>>;

struct FailureCase
{
    const char *name;
    Failures failures;
};

platform::FakeFileSend::Failure failsAfter(int passes, Result as = Result::unsupported)
{
    platform::FakeFileSend::Failure f;
    f.passes = passes;
    f.as = as;
    return f;
}

const QList<FailureCase> &failureCases()
{
    static const QList<FailureCase> list = {
        {"splice unsupported (ENOSYS) from the first call", {{Call::emptyPipe, failsAfter(0)}}},
        {"splice refused (EINVAL) with parts already out", {{Call::emptyPipe, failsAfter(1)}}},
        {"splice failing otherwise", {{Call::emptyPipe, failsAfter(1, Result::error)}}},
        {"vmsplice refused from the first fill", {{Call::fillPipe, failsAfter(0)}}},
        {"vmsplice refused on a later fill", {{Call::fillPipe, failsAfter(1)}}},
        {"no pipe", {{Call::openPipe, failsAfter(0)}}},
        {"no mapping", {{Call::mapFile, failsAfter(0)}}},
        {"no pipe, sendfile refused", {{Call::openPipe, failsAfter(0)}, {Call::sendFile, failsAfter(0)}}},
    };
    return list;
}

// Where the file is cut short while it is served: to shorter bytes, just
// before the so-many-th call of that kind, with the failures that lead the
// parts that way.
struct ShrinkCase
{
    const char *name;
    qint64 shorter;
    Call at;
    int call;
    Failures failures;
};

const QList<ShrinkCase> &shrinkCases()
{
    static const QList<ShrinkCase> list = {
        {"before the first part", 1000, Call::readAt, 1, {}},
        {"while parts go through the pipe", 20 * kPart + 100, Call::fillPipe, 2, {}},
        {"while parts go by sendfile", 20 * kPart + 100, Call::sendFile, 5, {{Call::openPipe, failsAfter(0)}}},
        {"at a part's end, while parts go by sendfile", 20 * kPart, Call::sendFile, 5,
         {{Call::openPipe, failsAfter(0)}}},
        {"while parts are read", 20 * kPart + 100, Call::readAt, 5,
         {{Call::openPipe, failsAfter(0)}, {Call::sendFile, failsAfter(0)}}},
        {"at a part's end, while parts are read", 20 * kPart, Call::readAt, 5,
         {{Call::openPipe, failsAfter(0)}, {Call::sendFile, failsAfter(0)}}},
    };
    return list;
}

// One file answer on a fresh connection, chunked or (before a close)
// unframed, with the file-moving calls failing as told.
struct FileAnswer
{
    FileAnswer(const char *name, const Failures &failures, bool close)
        : path(testenv::tmpDir() + "/" + name), bytes(fileBytes(kFileSize))
    {
        for (const auto &f : failures)
            calls.failure(f.first) = f.second;
        ready = makeFile(path, bytes) && pair.open();
        if (!ready)
            return;
        writer.reset(new HttpResponseWriter(pair.near, &mappings));
        if (close)
            writer->setHeader("Connection", "close");
    }
    Served serve() { return ::serve(pair, *writer, path); }

    const QString path;
    const QByteArray bytes;
    platform::FakeFileSend calls;
    platform::ScopedBackend<platform::FileSend> installed{&calls};
    FileMappings mappings{calls};
    SocketPair pair;
    std::unique_ptr<HttpResponseWriter> writer;
    bool ready = false;
};

// Each case of a table, chunked and unframed.
template <class Case>
void addRowsBothWays(const QList<Case> &list)
{
    QTest::addColumn<int>("index");
    QTest::addColumn<bool>("close");
    for (int i = 0; i < list.size(); ++i) {
        QTest::addRow("%s, chunked", list.at(i).name) << i << false;
        QTest::addRow("%s, unframed", list.at(i).name) << i << true;
    }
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

    // Whichever way of sending a file fails, and at whatever point, the
    // answer arrives whole and the writer does not try that way again.
    void fileSurvivesFailures_data() { addRowsBothWays(failureCases()); }
    void fileSurvivesFailures()
    {
        QFETCH(int, index);
        QFETCH(bool, close);
        const FailureCase &c = failureCases().at(index);
        FileAnswer answer("whole.bin", c.failures, close);
        QVERIFY(answer.ready);

        const Served got = answer.serve();
        QVERIFY(got.ended);
        QVERIFY(!got.reset);
        QVERIFY(answer.writer->sendSucceeded());
        const httptest::Response r = httptest::parseResponse(got.wire, true);
        QVERIFY(r.complete);
        QCOMPARE(r.body.size(), answer.bytes.size());
        QVERIFY(r.body == answer.bytes);
        if (!close) {
            QList<int> parts;
            for (qint64 left = kFileSize; left > 0; left -= kPart)
                parts << int(qMin(left, kPart));
            QCOMPARE(r.chunkSizes, parts);
        }
        for (const auto &f : c.failures)
            QCOMPARE(answer.calls.failure(f.first).failures, 1);
    }

    // A file that gets shorter while it is served never arrives as a whole
    // answer: no last chunk, and an unframed body ends with a reset rather
    // than a close, whichever way its parts were going.
    void shrunkFileIsCut_data() { addRowsBothWays(shrinkCases()); }
    void shrunkFileIsCut()
    {
        QFETCH(int, index);
        QFETCH(bool, close);
        const ShrinkCase &c = shrinkCases().at(index);
        FileAnswer answer("shrinking.bin", c.failures, close);
        QVERIFY(answer.ready);
        bool shrunk = false;
        answer.calls.before(c.at, [&](int n) {
            if (n == c.call)
                shrunk = QFile::resize(answer.path, c.shorter);
        });

        const Served got = answer.serve();
        QVERIFY(shrunk);
        QVERIFY(got.ended);
        if (close)
            QVERIFY(got.reset);
        else
            QVERIFY(!httptest::parseResponse(got.wire, true).complete);
        QVERIFY(!answer.writer->sendSucceeded());
    }

    // A kept mapping goes once its file has no name left or once no answer
    // has used it for its keep time, with no further answer to prompt it.
    void mappingLetGo_data()
    {
        QTest::addColumn<QString>("change");
        QTest::newRow("file removed") << "remove";
        QTest::newRow("file replaced by a rename") << "rename";
        QTest::newRow("unused for the keep time") << "";
    }
    void mappingLetGo()
    {
        QFETCH(QString, change);
        const QString path = testenv::tmpDir() + "/kept-" + change + ".bin";
        QVERIFY(makeFile(path, fileBytes(kFileSize)));
        // Only the rule under test can let go of it in time.
        const int keepMs = change.isEmpty() ? 300 : 3600 * 1000;
        FileMappings mappings(platform::fileSend(), keepMs, 50);
        {
            SocketPair pair;
            QVERIFY(pair.open());
            HttpResponseWriter writer(pair.near, &mappings);
            const Served got = serve(pair, writer, path);
            QVERIFY(httptest::parseResponse(got.wire, true).complete);
        }
        if (change == "remove") {
            QVERIFY(mapped(path)); // kept for the next answer while the file is there
            QVERIFY(QFile::remove(path));
        } else if (change == "rename") {
            QVERIFY(mapped(path));
            QVERIFY(makeFile(path + ".new", "new"));
            QVERIFY(::rename(QFile::encodeName(path + ".new").constData(), QFile::encodeName(path).constData()) == 0);
        }
        // From the change (or the answer's end), a few sweeps at most.
        QTRY_VERIFY_WITH_TIMEOUT(!mapped(path), 20000);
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
