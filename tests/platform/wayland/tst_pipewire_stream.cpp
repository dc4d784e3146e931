// Reading a screen-cast stream from a real PipeWire daemon: a producer in this
// test offers a video node with the pointer as cursor metadata, and the stream
// reader must deliver its pictures as BGRA, tell "nothing new" from a change,
// tell what changed (from the damage metadata where the producer sends it),
// follow the pointer, and notice when the producer goes away.
#include "platform/linux/pipewire_stream.h"
#include "videoproducer.h"

#include <QElapsedTimer>
#include <QtTest>

#include <algorithm>
#include <cstring>
#include <functional>
#include <tuple>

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

uint32_t pixelAt(const StreamFrame &f, int x, int y)
{
    uint32_t v = 0;
    std::memcpy(&v, f.bgra.data() + (size_t(y) * f.width + x) * 4, 4);
    return v;
}

void fill(uint32_t *pixels, const SourceArea &a, uint32_t bgrx)
{
    for (int y = a.y; y < a.y + a.height; ++y)
        std::fill_n(pixels + y * kWidth + a.x, a.width, bgrx);
}

// Paints until the stream has a picture newer than the frame's and reads it (a single paint
// may come before the link is ready for it).
PipeWireStream::Result paintUntilNew(PipeWireStream &stream, StreamFrame &f, const std::function<void()> &paint)
{
    QElapsedTimer timer;
    timer.start();
    PipeWireStream::Result r = PipeWireStream::Result::timeout;
    while (r == PipeWireStream::Result::timeout && timer.elapsed() < 8000) {
        paint();
        r = stream.waitFrame(f.sequence, 200, f);
    }
    return r;
}

QByteArray described(const std::vector<platform::Rect> &rects)
{
    QByteArray text;
    for (const platform::Rect &r : rects)
        text += QByteArray::number(r.left) + "," + QByteArray::number(r.top) + "-" + QByteArray::number(r.right) + "," +
                QByteArray::number(r.bottom) + " ";
    return text;
}

std::vector<platform::Rect> sorted(std::vector<platform::Rect> rects)
{
    std::sort(rects.begin(), rects.end(), [](const platform::Rect &a, const platform::Rect &b) {
        return std::make_tuple(a.top, a.left, a.bottom, a.right) < std::make_tuple(b.top, b.left, b.bottom, b.right);
    });
    return rects;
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

    // Without damage metadata the rows that differ from the last picture are what changed.
    void changedRowsAreFoundWithoutDamage()
    {
        QVERIFY(paintAndRead(0x00804020));
        StreamFrame f = m_frame;
        PipeWireSource &source = m_producer;
        QCOMPARE(int(paintUntilNew(*m_stream, f, [&] {
                     source.paint([](uint32_t *pixels) { fill(pixels, SourceArea{5, 10, 3, 10}, 0x000000ff); });
                 })),
                 int(PipeWireStream::Result::ok));
        QVERIFY(f.changesKnown);
        QCOMPARE(f.changedRects, (std::vector<platform::Rect>{{0, 10, kWidth, 20}}));
        QCOMPARE(pixelAt(f, 5, 10), 0xff0000ffu);
        QCOMPARE(pixelAt(f, 5, 20), 0xff804020u);
        // What the reader drew into its copy comes back from the stream with the next picture.
        std::memset(f.bgra.data(), 0, 4);
        f.written = {{0, 0, 1, 1}};
        QCOMPARE(int(paintUntilNew(*m_stream, f, [&] {
                     source.paint([](uint32_t *pixels) { fill(pixels, SourceArea{0, 40, kWidth, 1}, 0x0000ff00); });
                 })),
                 int(PipeWireStream::Result::ok));
        QVERIFY(f.changesKnown);
        QCOMPARE(sorted(f.changedRects), (std::vector<platform::Rect>{{0, 0, 1, 1}, {0, 40, kWidth, 41}}));
        QCOMPARE(firstPixel(f), 0xff804020u);
        QVERIFY(f.written.empty());
        m_frame = f;
    }

    // With damage metadata only the areas it names are read and told, also to a reader that
    // skipped pictures; a picture never read before comes whole.
    void theDamageSaysWhatChanged()
    {
        PipeWireSource source(kWidth, kHeight, 0, true);
        QVERIFY(source.start());
        QString error;
        std::unique_ptr<PipeWireStream> stream = platform::wayland::openPipeWireStream(-1, source.node(), 5000, &error);
        QVERIFY2(stream, qPrintable(error));
        StreamFrame f;
        QElapsedTimer timer;
        timer.start();
        while ((f.bgra.empty() || firstPixel(f) != 0xff101010u) && timer.elapsed() < 8000) {
            source.paint(0x00101010);
            stream->waitFrame(f.sequence, 200, f);
        }
        QVERIFY(!f.bgra.empty());
        QCOMPARE(firstPixel(f), 0xff101010u);
        // Repeats still on their way (each one all damaged) are read before going on.
        QVERIFY(source.flush());
        while (stream->waitFrame(f.sequence, 1000, f) == PipeWireStream::Result::ok) {
        }

        // Two areas change, the damage names one: the compositor's word is taken.
        const SourceArea told{8, 4, 8, 8}, untold{40, 30, 4, 4};
        QCOMPARE(int(paintUntilNew(*stream, f, [&] {
                     source.paintAreas(
                         [&](uint32_t *pixels) {
                             fill(pixels, told, 0x00ff0000);
                             fill(pixels, untold, 0x0000ff00);
                         },
                         {told});
                 })),
                 int(PipeWireStream::Result::ok));
        QVERIFY(f.changesKnown);
        QVERIFY2(f.changedRects == (std::vector<platform::Rect>{{8, 4, 16, 12}}), described(f.changedRects));
        QCOMPARE(pixelAt(f, 8, 4), 0xffff0000u);
        QCOMPARE(pixelAt(f, 40, 30), 0xff101010u);
        QVERIFY(source.flush());
        while (stream->waitFrame(f.sequence, 1000, f) == PipeWireStream::Result::ok) {
        }

        // A reader some pictures behind gets every area once. (The untold change is undone on
        // the way, so that every reader's picture is the producer's again.)
        StreamFrame behind = f, current = f;
        const SourceArea first{0, 0, 2, 2}, second{60, 44, 4, 4};
        for (const SourceArea &area : {first, first, second}) {
            QElapsedTimer painting;
            painting.start();
            const uint64_t before = current.sequence;
            while ((current.sequence == before || pixelAt(current, area.x, area.y) != 0xffffffffu) &&
                   painting.elapsed() < 8000) {
                source.paintAreas(
                    [&](uint32_t *pixels) {
                        fill(pixels, untold, 0x00101010);
                        fill(pixels, area, 0x00ffffff);
                    },
                    {area});
                stream->waitFrame(current.sequence, 200, current);
            }
            QCOMPARE(pixelAt(current, area.x, area.y), 0xffffffffu);
        }
        QVERIFY(source.flush());
        while (stream->waitFrame(current.sequence, 1000, current) == PipeWireStream::Result::ok) {
        }
        QCOMPARE(int(stream->waitFrame(behind.sequence, 0, behind)), int(PipeWireStream::Result::ok));
        QVERIFY(behind.changesKnown);
        QVERIFY2(sorted(behind.changedRects) == (std::vector<platform::Rect>{{0, 0, 2, 2}, {60, 44, 64, 48}}),
                 described(behind.changedRects));
        QCOMPARE(behind.sequence, current.sequence);
        QVERIFY(behind.bgra == current.bgra);
        QCOMPARE(pixelAt(behind, 63, 47), 0xffffffffu);

        StreamFrame fresh;
        QCOMPARE(int(stream->waitFrame(0, 0, fresh)), int(PipeWireStream::Result::ok));
        QVERIFY(!fresh.changesKnown);
        QVERIFY(fresh.bgra == current.bgra);
        source.stop();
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
