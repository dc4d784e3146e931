// The program's own file server hands a pushed file only to the receiver it was
// pushed to: a real server on loopback, asked from 127.0.0.1 and 127.0.0.2.
#include "ui/pushedfileaccess.h"
#include "web/standalone/webserver.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// The status of a raw GET (or other method) from the given source address; 0 when
// the server closed the connection without an answer.
int ask(int port, const QString &from, const QByteArray &method, const QByteArray &uri, QByteArray *body = nullptr)
{
    QTcpSocket socket;
    // Binding before connecting fixes the source address the server sees, while the destination
    // stays 127.0.0.1. A failed bind or connect gives -1, which keeps it apart from the 0 of a
    // silent close.
    if (!socket.bind(QHostAddress(from)))
        return -1;
    socket.connectToHost(QHostAddress::LocalHost, quint16(port));
    if (!socket.waitForConnected(5000))
        return -1;
    socket.write(method + ' ' + uri + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    QByteArray reply;
    // waitForReadyRead turns false when the server closes or after five silent seconds. The
    // request asks for Connection: close, so the end of the connection marks the end of the reply.
    while (socket.waitForReadyRead(5000))
        reply += socket.readAll();
    reply += socket.readAll();
    if (!reply.startsWith("HTTP/1.1 "))
        return 0;
    if (body)
        *body = reply.mid(reply.indexOf("\r\n\r\n") + 4);
    // "HTTP/1.1 " is nine characters long, so in "HTTP/1.1 404 ..." the three characters from
    // index 9 are "404".
    return reply.mid(9, 3).toInt();
}

// toPercentEncoding escapes slashes too: "/tmp/a b" turns into "/%2Ftmp%2Fa%20b". The "plain
// slashes" row below sends the same path unescaped.
QByteArray encoded(const QString &path)
{
    return '/' + QFile::encodeName(path).toPercentEncoding();
}

} // namespace

// One server and one PushedFileAccess serve the whole run, and no slot clears the grants between
// tests. Qt Test runs the slots in declared order, so refusesEveryoneBeforeAPush has to stay ahead
// of the first successful grant.
class TestPushedFileAccess : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY(mDir.isValid());
        // The content is derived from the name, so later checks can use its prefix and length.
        for (const char *name : {"for-one.txt", "for-two.txt", "never pushed.txt"}) {
            QFile file(mDir.filePath(QString::fromLatin1(name)));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(QByteArray("content of ") + name);
        }
        mCtx = ws_start();
        QVERIFY(mCtx);
        ws_set_option(mCtx, "root", "");
        // Installed before the listen call, so no request can arrive ahead of it.
        mAccess.install(mCtx);
        mPort = ws_listen_first_free(mCtx, 20000, 2000);
        QVERIFY(mPort != 0);
    }

    void cleanupTestCase()
    {
        // mAccess still exists here, because members are destroyed with the test object, after
        // this slot has run.
        ws_shutdown(mCtx);
    }

    // Nothing pushed yet: the server turns everyone away.
    void refusesEveryoneBeforeAPush()
    {
        QCOMPARE(ask(mPort, "127.0.0.1", "GET", encoded(mDir.filePath("for-one.txt"))), 0);
    }

    void grantsOnlyFilesAndAddresses_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("peer");
        QTest::addColumn<bool>("granted");
        QTest::newRow("relative path") << "for-one.txt" << "127.0.0.1" << false;
        QTest::newRow("missing file") << mDir.filePath("gone.txt") << "127.0.0.1" << false;
        QTest::newRow("host name, not an address") << mDir.filePath("for-one.txt") << "localhost" << false;
        QTest::newRow("empty address") << mDir.filePath("for-one.txt") << "" << false;
    }

    void grantsOnlyFilesAndAddresses()
    {
        QFETCH(QString, path);
        QFETCH(QString, peer);
        QFETCH(bool, granted);
        QCOMPARE(mAccess.grant(mCtx, QFile::encodeName(path).toStdString(), peer.toStdString()), granted);
    }

    void eachFileGoesOnlyToItsReceiver_data()
    {
        QTest::addColumn<QString>("from");
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QByteArray>("uri");
        QTest::addColumn<int>("status");
        const QByteArray one = encoded(mDir.filePath("for-one.txt"));
        const QByteArray two = encoded(mDir.filePath("for-two.txt"));
        QTest::newRow("its receiver") << "127.0.0.1" << QByteArray("GET") << one << 200;
        QTest::newRow("its receiver, head only") << "127.0.0.1" << QByteArray("HEAD") << one << 200;
        QTest::newRow("plain slashes") << "127.0.0.1" << QByteArray("GET")
                                       << QFile::encodeName(mDir.filePath("for-one.txt")) << 200;
        QTest::newRow("the other receiver's file") << "127.0.0.1" << QByteArray("GET") << two << 404;
        QTest::newRow("the other receiver gets its own") << "127.0.0.2" << QByteArray("GET") << two << 200;
        QTest::newRow("and not the first one's") << "127.0.0.2" << QByteArray("GET") << one << 404;
        QTest::newRow("a file never pushed") << "127.0.0.1" << QByteArray("GET")
                                             << encoded(mDir.filePath("never pushed.txt")) << 404;
        QTest::newRow("the folder") << "127.0.0.1" << QByteArray("GET") << encoded(mDir.path()) << 404;
        QTest::newRow("the folder, listing asked") << "127.0.0.1" << QByteArray("GET") << encoded(mDir.path() + "/") << 404;
        QTest::newRow("a system file") << "127.0.0.1" << QByteArray("GET") << QByteArray("/etc/passwd") << 404;
        QTest::newRow("overwriting a pushed file") << "127.0.0.1" << QByteArray("PUT") << one << 404;
        QTest::newRow("deleting a pushed file") << "127.0.0.1" << QByteArray("DELETE") << one << 404;
        QTest::newRow("a receiver given nothing") << "127.0.0.3" << QByteArray("GET") << one << 0;
    }

    void eachFileGoesOnlyToItsReceiver()
    {
        QFETCH(QString, from);
        QFETCH(QByteArray, method);
        QFETCH(QByteArray, uri);
        QFETCH(int, status);
        // This body runs once per row, so from the second row on the same grants are repeated, and
        // repeating one must still return true.
        QVERIFY(mAccess.grant(mCtx, QFile::encodeName(mDir.filePath("for-one.txt")).toStdString(), "127.0.0.1"));
        QVERIFY(mAccess.grant(mCtx, QFile::encodeName(mDir.filePath("for-two.txt")).toStdString(), "127.0.0.2"));
        QByteArray body;
        QCOMPARE(ask(mPort, from, method, uri, &body), status);
        // A HEAD reply carries no body, so only GET is checked. The prefix fits both pushed files.
        if (status == 200 && method == "GET")
            QVERIFY(body.startsWith("content of for-"));
        // Whatever was asked, the files are as they were.
        QVERIFY(QFile::exists(mDir.filePath("for-one.txt")));
        // sizeof counts the terminating zero, hence the -1: 11 bytes of "content of " plus 11 of
        // the name make 22.
        QCOMPARE(QFileInfo(mDir.filePath("for-one.txt")).size(), qint64(sizeof "content of for-one.txt" - 1));
    }

    void revokedGrantIsRefused()
    {
        const std::string one = QFile::encodeName(mDir.filePath("for-one.txt")).toStdString();
        QVERIFY(mAccess.grant(mCtx, one, "127.0.0.1"));
        QCOMPARE(ask(mPort, "127.0.0.1", "GET", encoded(mDir.filePath("for-one.txt"))), 200);
        mAccess.revoke(one, "127.0.0.1");
        QCOMPARE(ask(mPort, "127.0.0.1", "GET", encoded(mDir.filePath("for-one.txt"))), 404);
        // Pushed again, it is on offer again.
        QVERIFY(mAccess.grant(mCtx, one, "127.0.0.1"));
        QCOMPARE(ask(mPort, "127.0.0.1", "GET", encoded(mDir.filePath("for-one.txt"))), 200);
    }

private:
    QTemporaryDir mDir;
    server_context *mCtx = nullptr;
    PushedFileAccess mAccess;
    int mPort = 0;
};

QTEST_GUILESS_MAIN(TestPushedFileAccess)
#include "tst_pushedfileaccess.moc"
