// The video packet sink toward TCP 51030, against a loopback server: what one
// packet looks like on the wire, and the ways a send ends (refused, never opened,
// connection lost mid-packet, stop requested mid-packet).
#include "core/video/video_socket_sink.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <sys/socket.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

uint32_t le32(const QByteArray &data, int at)
{
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | uint8_t(data.at(at + i));
    return v;
}

} // namespace

class TestVideoSocketSink : public QObject
{
    Q_OBJECT
private slots:
    void onePacketOnTheWire()
    {
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost));
        VideoSocketSink sink(QStringLiteral("127.0.0.1"), server.serverPort(), [] { return false; });
        QVERIFY(sink.open());
        std::vector<uint8_t> payload(1500);
        for (size_t i = 0; i < payload.size(); ++i)
            payload[i] = uint8_t(i * 7);
        QCOMPARE(sink.push(payload.data(), int(payload.size()), 257), 0);

        QVERIFY(server.waitForNewConnection(5000));
        QTcpSocket *peer = server.nextPendingConnection();
        QByteArray got;
        while (got.size() < 128 + 1500 && peer->waitForReadyRead(5000))
            got += peer->readAll();
        QCOMPARE(got.size(), 128 + 1500);
        QCOMPARE(le32(got, 0), 1500u);
        QCOMPARE(int(uint8_t(got.at(4)) | (uint8_t(got.at(5)) << 8)), 257);
        QCOMPARE(got.mid(128), QByteArray(reinterpret_cast<const char *>(payload.data()), 1500));
        sink.close();
    }

    void refusedConnection()
    {
        quint16 port;
        {
            QTcpServer probe;
            QVERIFY(probe.listen(QHostAddress::LocalHost));
            port = probe.serverPort();
        }
        VideoSocketSink sink(QStringLiteral("127.0.0.1"), port, [] { return false; });
        QVERIFY(!sink.open());
        const uint8_t byte = 0;
        QCOMPARE(sink.push(&byte, 1, 257), -1);
    }

    void pushBeforeOpen()
    {
        VideoSocketSink sink(QStringLiteral("127.0.0.1"), 51030, [] { return false; });
        const uint8_t byte = 0;
        QCOMPARE(sink.push(&byte, 1, 256), -1);
    }

    // The receiver goes away while a large packet is on its way: a failed send.
    void connectionLostMidPacket()
    {
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost));
        VideoSocketSink sink(QStringLiteral("127.0.0.1"), server.serverPort(), [] { return false; });
        QVERIFY(sink.open());
        QVERIFY(server.waitForNewConnection(5000));
        QTcpSocket *peer = server.nextPendingConnection();
        // A reset rather than a polite close, as when the receiver's process dies.
        const linger reset{1, 0};
        setsockopt(int(peer->socketDescriptor()), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        peer->abort();
        const std::vector<uint8_t> payload(8 * 1024 * 1024, 0x55);
        QCOMPARE(sink.push(payload.data(), int(payload.size()), 257), -1);
    }

    // A stop while the receiver reads nothing: the send gives up, and that is no failure.
    void stopMidPacket()
    {
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost));
        std::atomic<bool> stop{false};
        VideoSocketSink sink(QStringLiteral("127.0.0.1"), server.serverPort(), [&stop] { return stop.load(); });
        QVERIFY(sink.open());
        QVERIFY(server.waitForNewConnection(5000));
        const std::vector<uint8_t> payload(64 * 1024 * 1024, 0x33);
        std::thread stopper([&stop] {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            stop = true;
        });
        QElapsedTimer elapsed;
        elapsed.start();
        const int result = sink.push(payload.data(), int(payload.size()), 257);
        stopper.join();
        QCOMPARE(result, 0);
        // It returned for the stop, not after sending all of it or waiting out a piece.
        QVERIFY(elapsed.elapsed() < 3000);
    }
};

QTEST_GUILESS_MAIN(TestVideoSocketSink)
#include "tst_video_socket_sink.moc"
