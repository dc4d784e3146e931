// Reading a screen-cast stream from a real PipeWire daemon: a producer in this
// test offers a video node with the pointer as cursor metadata, and the stream
// reader must deliver its pictures as BGRA, tell "nothing new" from a change,
// follow the pointer, and notice when the producer goes away.
#include "platform/linux/pipewire_stream.h"
#include "videoproducer.h"

#include <QElapsedTimer>
#include <QtTest>

#include <cstring>

using platform::wayland::PipeWireStream;
using platform::wayland::StreamFrame;
using namespace testvideo;

namespace {

uint32_t firstPixel(const StreamFrame &f)
{
    uint32_t v = 0;
    std::memcpy(&v, f.bgra.data(), 4);
    return v;
}

} // namespace

class TestPipeWireStream : public QObject
{
    Q_OBJECT

    Producer m_producer;
    std::unique_ptr<PipeWireStream> m_stream;
    StreamFrame m_frame;

    // Paints until a frame newer than the last one shows the colour (links take a moment at first).
    bool paintAndRead(uint32_t colour, int x = 0, int y = 0, bool pointer = false)
    {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < 8000) {
            m_producer.paint(colour, x, y, pointer);
            StreamFrame f;
            if (m_stream->waitFrame(m_frame.sequence, 200, f) == PipeWireStream::Result::ok) {
                m_frame = f;
                if ((firstPixel(f) | 0xff000000u) == (colour | 0xff000000u) && f.pointerVisible == pointer)
                    return true;
            }
        }
        return false;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(platform::wayland::pipeWireBuilt());
        pw_init(nullptr, nullptr);
        QVERIFY(m_producer.start());
        QString error;
        // No portal here: the default PipeWire socket stands in for the portal's remote.
        m_stream = platform::wayland::openPipeWireStream(-1, m_producer.node(), 5000, &error);
        QVERIFY2(m_stream, qPrintable(error));
    }

    void theNegotiatedSizeIsTheProducers()
    {
        bool visible = true;
        int x = 0, y = 0;
        QVERIFY(!m_stream->pointer(&visible, &x, &y)); // nothing told about the pointer yet
        QVERIFY(m_stream->size() == (platform::ScreenSize{kWidth, kHeight}));
        QVERIFY(!m_stream->ended());
    }

    void picturesArriveAsBgra()
    {
        QVERIFY(paintAndRead(0x00336699));
        QCOMPARE(m_frame.width, kWidth);
        QCOMPARE(int(m_frame.bgra.size()), kWidth * kHeight * 4);
        // BGRx padding becomes opaque.
        QCOMPARE(QByteArray(reinterpret_cast<const char *>(m_frame.bgra.data()) + (kWidth * kHeight - 1) * 4, 4),
                 QByteArray("\x99\x66\x33\xff", 4));
    }

    void theSamePictureAgainIsNothingNew()
    {
        for (int i = 0; i < 5; ++i) {
            m_producer.paint(0x00336699);
            QTest::qWait(30);
        }
        StreamFrame f;
        QCOMPARE(int(m_stream->waitFrame(m_frame.sequence, 300, f)), int(PipeWireStream::Result::timeout));
        // The first frame that is new is the changed one: the repeats never counted as new.
        QElapsedTimer timer;
        timer.start();
        PipeWireStream::Result r = PipeWireStream::Result::timeout;
        while (r == PipeWireStream::Result::timeout && timer.elapsed() < 8000) {
            m_producer.paint(0x00ff0000);
            r = m_stream->waitFrame(m_frame.sequence, 200, f);
        }
        QCOMPARE(int(r), int(PipeWireStream::Result::ok));
        QCOMPARE(firstPixel(f) | 0xff000000u, 0xffff0000u);
        m_frame = f;
    }

    void thePointerComesWithThePicture()
    {
        QVERIFY(paintAndRead(0x00ff0000, 10, 20, true));
        QCOMPARE(m_frame.cursor.x, 10);
        QCOMPARE(m_frame.cursor.y, 20);
        QCOMPARE(m_frame.cursor.hotX, 1);
        QCOMPARE(m_frame.cursor.hotY, 2);
        QCOMPARE(m_frame.cursor.width, kCursorSide);
        QCOMPARE(m_frame.cursor.pixels.front(), 0xffff0000u);
        // A pointer that moves over an unchanged picture is something new.
        QElapsedTimer timer;
        timer.start();
        StreamFrame f;
        while (f.cursor.x != 11 && timer.elapsed() < 8000) {
            m_producer.paint(0x00ff0000, 11, 20, true);
            m_stream->waitFrame(m_frame.sequence, 200, f);
        }
        QCOMPARE(f.cursor.x, 11);
        QVERIFY(f.sequence > m_frame.sequence);
        bool visible = false;
        int x = 0, y = 0;
        QVERIFY(m_stream->pointer(&visible, &x, &y));
        QVERIFY(visible);
        QCOMPARE(QPoint(x, y), QPoint(11, 20));
        // And one that is hidden as well.
        QVERIFY(paintAndRead(0x00ff0000, 11, 20, false));
    }

    void theStreamEndsWithItsProducer()
    {
        m_producer.stop();
        StreamFrame f;
        QElapsedTimer timer;
        timer.start();
        PipeWireStream::Result r = PipeWireStream::Result::timeout;
        while (r == PipeWireStream::Result::timeout && timer.elapsed() < 8000)
            r = m_stream->waitFrame(UINT64_MAX - 1, 200, f);
        QCOMPARE(int(r), int(PipeWireStream::Result::ended));
        QVERIFY(m_stream->size() == platform::ScreenSize{});
    }

    void aMissingNodeFailsToOpen()
    {
        QString error;
        QVERIFY(!platform::wayland::openPipeWireStream(-1, 999999, 1000, &error));
        QVERIFY(!error.isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestPipeWireStream)
#include "tst_pipewire_stream.moc"
