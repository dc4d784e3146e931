// The duplication output and screen copy over a screen-cast stream, fed by a
// scripted stream: the results the grabbers switch on (a new frame, the
// time-out, access lost), the pointer from the cursor metadata, and the pixel
// layouts a stream may deliver.
#include "platform/linux/stream_outputs.h"
#include "platform/linux/stream_pixels.h"

#include <QtTest>

using platform::DuplStatus;
using platform::wayland::PipeWireStream;
using platform::wayland::StreamFrame;
using platform::wayland::StreamPixels;

// Registered so that QVariant can hold it, since the layout column of layoutsBecomeBgra_data
// passes its values to QFETCH that way.
Q_DECLARE_METATYPE(StreamPixels)

namespace platform {
// QCOMPARE finds this through the namespace of DuplStatus and prints the name on a failure. QtTest
// frees the result with delete[], so it must be a copy made by qstrdup.
char *toString(DuplStatus s) { return qstrdup(duplStatusText(s)); }
} // namespace platform

namespace {

// A stream whose state the test sets; waitFrame answers at once.
class ScriptedStream : public PipeWireStream
{
public:
    // Kept apart from the size in frame, so that a test can make the stream and its picture
    // disagree.
    platform::ScreenSize streamSize{4, 2};
    bool hasEnded = false;
    StreamFrame frame;

    // Sequence 1 is above 0, so a reader that has seen nothing gets this picture at once.
    ScriptedStream() { show(1, 0x10); }

    // A picture of the stream's size filled with one byte value.
    void show(uint64_t sequence, uint8_t value)
    {
        // The size comes from streamSize, so a test that changes the size has to set it before
        // calling show. At 4x2 the buffer is 4 * 2 * 4 = 32 bytes.
        frame.width = streamSize.width;
        frame.height = streamSize.height;
        frame.bgra.assign(size_t(frame.width) * frame.height * 4, value);
        frame.sequence = sequence;
    }

    platform::ScreenSize size() override { return hasEnded ? platform::ScreenSize{} : streamSize; }
    bool ended() override { return hasEnded; }
    // Reports success even for a hidden pointer; only *visible tells the two apart.
    bool pointer(bool *visible, int *x, int *y) override
    {
        *visible = frame.pointerVisible;
        *x = frame.cursor.x;
        *y = frame.cursor.y;
        return true;
    }
    // The time to wait is ignored. A picture counts as new only if its sequence is above after:
    // with sequence 1, after 0 gives ok and after 1 gives timeout until show(2, ...) is called.
    Result waitFrame(uint64_t after, uint32_t, StreamFrame &out) override
    {
        // Checked before the sequence, so an ended stream hands out no picture, not even an unread
        // one.
        if (hasEnded)
            return Result::ended;
        if (frame.sequence <= after)
            return Result::timeout;
        out = frame;
        return Result::ok;
    }
};

// The two hot spot offsets differ, so mixing up x and y would show in the results. The 3x3 pixels
// make a shape of 36 bytes.
platform::CursorImage arrow(int x, int y)
{
    platform::CursorImage c;
    c.x = x;
    c.y = y;
    c.hotX = 1;
    c.hotY = 2;
    c.width = 3;
    c.height = 3;
    c.pixels.assign(9, 0xff00ff00u);
    return c;
}

} // namespace

class TestStreamOutputs : public QObject
{
    Q_OBJECT

    std::shared_ptr<ScriptedStream> m_stream;
    std::unique_ptr<platform::DuplOutput> m_output;

    DuplStatus acquire(platform::DuplFrameInfo *info = nullptr)
    {
        // Takes the frame info for tests that only look at the status.
        platform::DuplFrameInfo local;
        const DuplStatus s = m_output->acquireNextFrame(200, info ? *info : local);
        return s;
    }

private slots:
    // QtTest runs this before each test function and each data row, so every one starts with an
    // unread picture of sequence 1 and a 4x2 stream.
    void init()
    {
        m_stream = std::make_shared<ScriptedStream>();
        m_output = platform::wayland::makeStreamOutput(m_stream);
    }

    void theOutputIsThePrimaryMonitorOfTheStreamsSize()
    {
        // The stream gives a size but no position, so the desktop rectangle starts at 0,0, and its
        // right and bottom are the width and height.
        const platform::DuplOutputDesc desc = m_output->describe();
        QVERIFY(desc.desktop == (platform::Rect{0, 0, 4, 2}));
        QVERIFY(desc.primary);
        QCOMPARE(desc.rotation, int(platform::RotationIdentity));
    }

    void framesComeOnlyWhenSomethingIsNew()
    {
        QCOMPARE(acquire(), DuplStatus::Ok); // a new output starts with the current picture
        const uint8_t *bits = nullptr;
        int pitch = 0;
        QCOMPARE(m_output->map(&bits, &pitch), DuplStatus::Ok);
        // Four pixels of four bytes each, with no padding at the end of the row.
        QCOMPARE(pitch, 16);
        QCOMPARE(int(bits[0]), 0x10);
        // A second acquire while a frame is held is a misuse and not a time-out, so a caller has
        // to release before it waits again.
        QCOMPARE(acquire(), DuplStatus::Error); // not released yet
        m_output->releaseFrame();

        // The picture still has sequence 1, which this output has already handed out.
        QCOMPARE(acquire(), DuplStatus::Timeout);
        m_stream->show(2, 0x20);
        QCOMPARE(acquire(), DuplStatus::Ok);
        QCOMPARE(m_output->map(&bits, &pitch), DuplStatus::Ok);
        // Byte 15 is the last one of the first row, so the new picture reaches the row's end.
        QCOMPARE(int(bits[15]), 0x20);
        m_output->releaseFrame();
        QCOMPARE(m_output->map(&bits, &pitch), DuplStatus::Error); // nothing acquired
    }

    void accessIsLost_data()
    {
        QTest::addColumn<int>("change");
        QTest::newRow("stream ended") << 0;
        QTest::newRow("stream has a new size") << 1;
        QTest::newRow("picture of another size") << 2;
    }

    void accessIsLost()
    {
        QFETCH(int, change);
        // The first frame succeeds, so the loss below comes from the change alone.
        QCOMPARE(acquire(), DuplStatus::Ok);
        m_output->releaseFrame();
        if (change == 0) {
            m_stream->hasEnded = true;
        } else if (change == 1) {
            // Set before show, which sizes the picture from it; stream and picture then agree on
            // 8x4, and only the output still has 4x2.
            m_stream->streamSize = {8, 4};
            m_stream->show(2, 0x30);
        } else {
            // Here the stream still says 4x2 and only the picture is wider. The sequence has to
            // rise too, or waitFrame would answer timeout and the picture would not be looked at.
            m_stream->frame.width = 8;
            m_stream->frame.sequence = 2;
        }
        QCOMPARE(acquire(), DuplStatus::AccessLost);
        // A new output over the same (still running) stream takes the new size.
        if (change == 1) {
            m_output = platform::wayland::makeStreamOutput(m_stream);
            QVERIFY(m_output->describe().desktop == (platform::Rect{0, 0, 8, 4}));
            // Sequence 2 was refused by the old output, but the new one has read nothing yet and
            // takes it.
            QCOMPARE(acquire(), DuplStatus::Ok);
        }
    }

    void thePointerComesFromTheCursorMetadata()
    {
        // Changed before the first acquire, so sequence 1 is still unread and carries the pointer.
        m_stream->frame.pointerVisible = true;
        m_stream->frame.cursor = arrow(3, 1);
        platform::DuplFrameInfo info;
        QCOMPARE(acquire(&info), DuplStatus::Ok);
        QVERIFY(info.pointerVisible);
        // The grabber wants the shape's top-left: the hot spot moved back.
        QCOMPARE(info.pointerX, 2);
        // 1 - 2 = -1: a shape that sticks out over the top edge keeps its negative position and
        // stays visible.
        QCOMPARE(info.pointerY, -1);
        // 3 * 3 pixels of 4 bytes.
        QCOMPARE(info.pointerShapeBufferSize, 36u);

        uint8_t small[4];
        uint32_t required = 0;
        platform::DuplPointerShape shape;
        // Four bytes cannot hold the shape, so the call only tells the size needed; the caller
        // allocates that and asks again.
        QCOMPARE(m_output->pointerShape(small, sizeof(small), &required, shape), DuplStatus::MoreData);
        QCOMPARE(required, 36u);
        std::vector<uint8_t> buffer(required);
        QCOMPARE(m_output->pointerShape(buffer.data(), required, &required, shape), DuplStatus::Ok);
        QCOMPARE(shape.type, int(platform::PointerColor));
        QCOMPARE(shape.width, 3);
        QCOMPARE(shape.pitch, 12);
        QCOMPARE(shape.hotY, 2);
        // 0xff00ff00 is opaque green: B, G, R, A = 00 ff 00 ff.
        QCOMPARE(QByteArray(reinterpret_cast<const char *>(buffer.data()), 4), QByteArray("\x00\xff\x00\xff", 4));
        m_output->releaseFrame();

        // A pointer off this output (or none) is not drawn.
        m_stream->frame.cursor = arrow(-4, 1);
        // Each pointer change needs a higher sequence to be delivered. With the hot spot at -4 and
        // its offset 1, the shape covers columns -5 to -3, all left of the output.
        m_stream->frame.sequence = 2;
        QCOMPARE(acquire(&info), DuplStatus::Ok);
        QVERIFY(!info.pointerVisible);
        m_output->releaseFrame();
        m_stream->frame.pointerVisible = false;
        m_stream->frame.sequence = 3;
        QCOMPARE(acquire(&info), DuplStatus::Ok);
        QVERIFY(!info.pointerVisible);
        // The buffer is large enough, so the error means that there is no shape to give.
        QCOMPARE(m_output->pointerShape(buffer.data(), required, &required, shape), DuplStatus::Error);
    }

    void theScreenCopyTakesTheNewestPicture()
    {
        std::unique_ptr<platform::ScreenCopy> copy = platform::wayland::makeStreamScreenCopy(m_stream);
        // The size is known from the stream before any picture is copied.
        QVERIFY(copy->size() == (platform::ScreenSize{4, 2}));
        platform::CursorImage cursor;
        // The cursor belongs to the picture that copy reads, so there is none before the first
        // copy.
        QVERIFY(!copy->cursor(cursor)); // nothing read yet
        m_stream->frame.pointerVisible = true;
        m_stream->frame.cursor = arrow(1, 1);
        // A larger target keeps the picture top-left and is black elsewhere.
        std::vector<uint8_t> target(6 * 3 * 4, 0xee);
        // The target was filled with 0xee, so a byte that copy leaves alone would differ from both
        // the picture and black.
        QVERIFY(copy->copy(target.data(), 6, 3));
        QCOMPARE(int(target[0]), 0x10);
        // The target's rows are 24 bytes: bytes 0 to 15 hold the picture's four pixels, byte 16
        // starts the black to their right, and byte 48 starts the third row, below the picture.
        QCOMPARE(int(target[15]), 0x10);
        QCOMPARE(int(target[16]), 0);
        QCOMPARE(int(target[6 * 4 * 2]), 0);
        QVERIFY(copy->cursor(cursor));
        QCOMPARE(cursor.x, 1);
        QVERIFY(!copy->copy(nullptr, 6, 3));
        // With the stream gone the copy fails instead of repeating the last picture.
        m_stream->hasEnded = true;
        QVERIFY(!copy->copy(target.data(), 6, 3));
    }

    void layoutsBecomeBgra_data()
    {
        // The layout names give the order of the bytes in memory. Layouts with an x have a padding
        // byte of 0 here, which must come out as 0xff, while a real alpha of 0x44 is kept.
        QTest::addColumn<StreamPixels>("layout");
        QTest::addColumn<QByteArray>("pixel"); // red 0x11, green 0x22, blue 0x33, alpha 0x44
        QTest::addColumn<QByteArray>("bgra");
        const QByteArray opaque("\x33\x22\x11\xff", 4), alpha("\x33\x22\x11\x44", 4);
        // The length is given because a zero byte would otherwise end the string; the xRGB and
        // xBGR pixels would even be empty.
        QTest::newRow("BGRx") << StreamPixels::bgrx << QByteArray("\x33\x22\x11\x00", 4) << opaque;
        QTest::newRow("BGRA") << StreamPixels::bgra << QByteArray("\x33\x22\x11\x44", 4) << alpha;
        QTest::newRow("RGBx") << StreamPixels::rgbx << QByteArray("\x11\x22\x33\x00", 4) << opaque;
        QTest::newRow("RGBA") << StreamPixels::rgba << QByteArray("\x11\x22\x33\x44", 4) << alpha;
        QTest::newRow("xRGB") << StreamPixels::xrgb << QByteArray("\x00\x11\x22\x33", 4) << opaque;
        QTest::newRow("ARGB") << StreamPixels::argb << QByteArray("\x44\x11\x22\x33", 4) << alpha;
        QTest::newRow("xBGR") << StreamPixels::xbgr << QByteArray("\x00\x33\x22\x11", 4) << opaque;
        QTest::newRow("ABGR") << StreamPixels::abgr << QByteArray("\x44\x33\x22\x11", 4) << alpha;
    }

    void layoutsBecomeBgra()
    {
        QFETCH(StreamPixels, layout);
        QFETCH(QByteArray, pixel);
        QFETCH(QByteArray, bgra);
        // Two pixels, so that a wrong step from one to the next shows.
        const QByteArray row = pixel + pixel;
        QByteArray out(8, '\0');
        QVERIFY(platform::wayland::toBgraRow(layout, reinterpret_cast<const uint8_t *>(row.constData()),
                                             reinterpret_cast<uint8_t *>(out.data()), 2));
        QCOMPARE(out, bgra + bgra);

        platform::CursorImage cursor;
        // The same 8 bytes are read as one column of two rows, with a stride of 4.
        QVERIFY(platform::wayland::cursorFromBitmap(layout, reinterpret_cast<const uint8_t *>(row.constData()), 1, 2,
                                                    4, cursor));
        const uint32_t a = uint8_t(bgra[3]);
        // Cursor pixels are numbers with alpha on top: 0x44112233 where alpha is kept, 0xff112233
        // where it was padding.
        QCOMPARE(cursor.pixels, (std::vector<uint32_t>{(a << 24) | 0x112233u, (a << 24) | 0x112233u}));
    }

    void unusableBitmapsAreRefused()
    {
        const uint8_t bits[16] = {};
        platform::CursorImage cursor;
        QVERIFY(!platform::wayland::cursorFromBitmap(StreamPixels::unknown, bits, 1, 1, 4, cursor));
        // Two pixels need 8 bytes a row, and the stride gives 4.
        QVERIFY(!platform::wayland::cursorFromBitmap(StreamPixels::bgra, bits, 2, 1, 4, cursor)); // stride too short
        QVERIFY(!platform::wayland::cursorFromBitmap(StreamPixels::bgra, bits, 0, 1, 4, cursor));
        uint8_t out[4];
        QVERIFY(!platform::wayland::toBgraRow(StreamPixels::unknown, bits, out, 1));
    }
};

QTEST_GUILESS_MAIN(TestStreamOutputs)
#include "tst_stream_outputs.moc"
