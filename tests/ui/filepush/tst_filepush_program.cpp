// The whole program, started as a user starts it: its file server takes the
// first free port from 8989 upward and turns away peers it pushed nothing to,
// and its HTTP server on 56000 answers this machine.
#include "core/settings/settings.h"

#include "testenv.h"

#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

namespace {

QByteArray logText()
{
    QFile file(qEnvironmentVariable("XDG_STATE_HOME") + QStringLiteral("/TelvanoSender/TelvanoSender.txt"));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// What a plain GET on loopback gets back (empty when the server closed at once).
QByteArray get(quint16 port, const QByteArray &path)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(5000))
        return "no connection";
    socket.write("GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    QByteArray reply;
    while (socket.waitForReadyRead(5000))
        reply += socket.readAll();
    return reply + socket.readAll();
}

} // namespace

class TestFilePushProgram : public QObject
{
    Q_OBJECT

private slots:
    void serversStartWithTheWindow()
    {
        QCoreApplication::setApplicationName(QStringLiteral("TelvanoSender"));
        setClientName(QStringLiteral("Tester"));
        QTcpServer held[2];
        QVERIFY(held[0].listen(QHostAddress::AnyIPv4, 8989));
        QVERIFY(held[1].listen(QHostAddress::AnyIPv4, 8990));

        QProcess program;
        program.setProcessChannelMode(QProcess::MergedChannels);
        program.start(qEnvironmentVariable("TELVANO_BINARY_DIR") + QStringLiteral("/bin/TelvanoSender"), QStringList());
        QVERIFY(program.waitForStarted(10000));
        QTRY_VERIFY_WITH_TIMEOUT(logText().contains("file server listening on port 8991"), 20000);

        // Nothing was pushed: the file server answers no one, not even this machine.
        QVERIFY(!get(8991, "/etc/hostname").startsWith("HTTP/1.1 200"));
        QVERIFY(get(56000, "/").startsWith("HTTP/1.1 200"));

        program.terminate();
        QVERIFY(program.waitForFinished(20000));
    }
};

QTEST_GUILESS_MAIN(TestFilePushProgram)
#include "tst_filepush_program.moc"
