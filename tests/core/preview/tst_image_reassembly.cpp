// Putting the receiver's screen answers back together, one datagram at a time:
// which frames come out whole, which are dropped, and the malformed datagrams
// that must not touch the state.
#include "core/preview/imageloader.h"

#include <QtEndian>
#include <QtTest>

#include <limits>

namespace {

// One answer datagram: the 44-byte header (big-endian) and its payload.
QByteArray fragment(int index, int last, int total, const QByteArray &payload, int type = 1,
                    int length = std::numeric_limits<int>::min())
{
    // Header bytes not written below stay zero. The payload begins right after the header, at
    // offset 44.
    QByteArray out(ImageReassembly::kHeaderSize, '\0');
    auto put = [&out](int at, qint32 value) { qToBigEndian(value, reinterpret_cast<uchar *>(out.data() + at)); };
    put(0, type);
    put(16, total);
    put(20, index);
    put(24, last);
    // The smallest int stands for "use the real payload size". It is the default rather than 0 or
    // -1 so that a case can pass a wrong length, negative ones included.
    put(36, length == std::numeric_limits<int>::min() ? payload.size() : length);
    return out + payload;
}

// A frame of `pieces` fragments whose bytes are `fill` repeated; indices skipped as listed.
QList<QByteArray> frame(char fill, int pieces, QList<int> skip = {}, int totalDelta = 0)
{
    // Must match the 10 bytes per piece in image(). The announced last index and total ignore
    // skipped pieces, so the receiving side can tell that something is missing.
    const int size = 10;
    QList<QByteArray> out;
    for (int i = 0; i < pieces; ++i) {
        if (!skip.contains(i))
            out << fragment(i, pieces - 1, pieces * size + totalDelta, QByteArray(size, fill));
    }
    return out;
}

QByteArray image(char fill, int pieces) { return QByteArray(pieces * 10, fill); }

// feed() returns a frame only for the datagram that completes it, so the result holds just the
// finished frames, in order.
QList<QByteArray> feedAll(ImageReassembly &r, const QList<QByteArray> &datagrams)
{
    QList<QByteArray> emitted;
    for (const QByteArray &d : datagrams) {
        if (std::optional<QByteArray> got = r.feed(d))
            emitted << *got;
    }
    return emitted;
}

} // namespace

// The cases build datagrams with fragment() and frame(), push them through feedAll() and compare
// what comes out with image(). Reassembly keeps state between datagrams, so their order is the
// real input. A fresh or reset state does not give out its first frame, which is why the sequences
// begin with a frame 'a' that is never expected back.
class TestImageReassembly : public QObject
{
    Q_OBJECT
private slots:
    void sequences_data();
    void sequences();
    void frameOverTheCapIsDropped();
    void stateCarriesOverBetweenFetchers();
    void request();
    void completeJpeg_data();
    void completeJpeg();
};

void TestImageReassembly::sequences_data()
{
    QTest::addColumn<QList<QByteArray>>("datagrams");
    QTest::addColumn<QList<QByteArray>>("expected");

    QTest::newRow("three fragments twice after start: only the second")
        << frame('a', 3) + frame('b', 3) << QList<QByteArray>{image('b', 3)};
    QTest::newRow("a lost fragment drops its frame only")
        << frame('a', 3) + frame('b', 3, {1}) + frame('c', 3) + frame('d', 3)
        << QList<QByteArray>{image('c', 3), image('d', 3)};
    QTest::newRow("lost last fragment, then whole frames")
        << frame('a', 3) + frame('b', 3, {2}) + frame('c', 4) << QList<QByteArray>{image('c', 4)};
    // Two of four 'b' fragments arrive before 'c' starts at index 0. The bytes already collected
    // must be thrown away, or 'b' data would end up in the 'c' image.
    QTest::newRow("a frame cut short by the next one is never shown")
        << frame('a', 3) + frame('b', 4).mid(0, 2) + frame('c', 4) << QList<QByteArray>{image('c', 4)};
    QTest::newRow("reversed fragments give nothing")
        << frame('a', 3) + QList<QByteArray>{frame('b', 3)[2], frame('b', 3)[1], frame('b', 3)[0]}
        << QList<QByteArray>{};
    // The 30 bytes of 'b' are announced as 31 and those of 'c' as 29, so a mismatch in either
    // direction rejects the frame.
    QTest::newRow("announced total wrong: not shown")
        << frame('a', 3) + frame('b', 3, {}, 1) + frame('c', 3, {}, -1) << QList<QByteArray>{};
    // Here index 0 is also the last index, so one datagram both starts and completes a frame.
    QTest::newRow("single-fragment frames")
        << frame('a', 1) + frame('b', 1) + frame('c', 1) << QList<QByteArray>{image('b', 1), image('c', 1)};
    QTest::newRow("two-fragment frames")
        << frame('a', 2) + frame('b', 2) + frame('c', 2) << QList<QByteArray>{image('b', 2), image('c', 2)};
    QTest::newRow("two-fragment frame missing its first fragment")
        << frame('a', 2) + frame('b', 2, {0}) + frame('c', 2) << QList<QByteArray>{image('c', 2)};

    // Datagrams that must change nothing, dropped into the middle of a frame.
    QList<QByteArray> b = frame('b', 3);
    // The index, last index and total here would upset the frame in progress, so the type has to
    // be checked before they are used.
    QTest::newRow("type 2 in the middle changes nothing")
        << frame('a', 3) + QList<QByteArray>{b[0], fragment(5, 9, 1, "x", 2), b[1], b[2]}
        << QList<QByteArray>{image('b', 3)};
    // 43 bytes is one short of the header. The full b[1] follows and must still be accepted as the
    // next fragment.
    QTest::newRow("too short for the header")
        << frame('a', 3) + QList<QByteArray>{b[0], b[1].left(43), b[1], b[2]} << QList<QByteArray>{image('b', 3)};
    // The header claims 3 bytes but only 2 follow. The bad datagram carries index 1, and the real
    // fragment 1 still fits afterwards, so it must not have moved the expected index on.
    QTest::newRow("payload length beyond the datagram")
        << frame('a', 3) + QList<QByteArray>{b[0], fragment(1, 2, 30, "zz", 1, 3), b[1], b[2]}
        << QList<QByteArray>{image('b', 3)};
    // A check that looks only for lengths that are too large would let this one through.
    QTest::newRow("negative payload length")
        << frame('a', 3) + QList<QByteArray>{b[0], fragment(1, 2, 30, "zz", 1, -5), b[1], b[2]}
        << QList<QByteArray>{image('b', 3)};
    // Its length is valid, so unlike the datagrams above it does reach the state: 'b' is lost, the
    // start of 'c' is not accepted either, and 'd' is the first frame to come out.
    QTest::newRow("negative index spoils the frame and the next fragment 0")
        << frame('a', 3) + QList<QByteArray>{b[0], fragment(-1, 2, 30, "zz")} + frame('c', 3) + frame('d', 3)
        << QList<QByteArray>{image('d', 3)};
}

void TestImageReassembly::sequences()
{
    QFETCH(QList<QByteArray>, datagrams);
    QFETCH(QList<QByteArray>, expected);
    ImageReassembly r;
    QCOMPARE(feedAll(r, datagrams), expected);
}

void TestImageReassembly::frameOverTheCapIsDropped()
{
    ImageReassembly r;
    // Uses up the first frame, which is not given out, so the later results depend only on the
    // size limit.
    QCOMPARE(feedAll(r, frame('a', 3)).size(), 0);

    // A frame announcing 18 MiB in 1 MiB fragments: the buffer stops growing, nothing comes out.
    const int mib = 1024 * 1024;
    // All 18 fragments arrive in order and their total is right, so size is the only reason left
    // to drop the frame.
    const int pieces = 18;
    QList<QByteArray> big;
    for (int i = 0; i < pieces; ++i)
        big << fragment(i, pieces - 1, pieces * mib, QByteArray(mib, 'x'));
    QCOMPARE(feedAll(r, big).size(), 0);
    // The next frames are whole again; the one right after the loss is shown too.
    QCOMPARE(feedAll(r, frame('b', 3) + frame('c', 3)), (QList<QByteArray>{image('b', 3), image('c', 3)}));
}

void TestImageReassembly::stateCarriesOverBetweenFetchers()
{
    // Every fetcher uses the one shared state: a frame begun with one is finished with the next.
    ImageReassembly &shared = ImageReassembly::shared();
    // The shared object lives as long as the process, so it is reset first to make 'a' the
    // withheld first frame. 'b' coming out through the second shared() call then shows that the
    // state was kept.
    shared.reset();
    QCOMPARE(feedAll(shared, frame('a', 3)).size(), 0);
    QCOMPARE(&ImageReassembly::shared(), &shared);
    QCOMPARE(feedAll(ImageReassembly::shared(), frame('b', 3)), QList<QByteArray>{image('b', 3)});
    shared.reset();
}

void TestImageReassembly::request()
{
    // The parts add up to 4 + 8 + 4 + 4 + 12 + 18 = 50 bytes. 0x0c is 12, the length of
    // "getScreenCap".
    const QByteArray expected = QByteArray::fromHex("0000001a") + QByteArray(8, '\0') +
                                QByteArray::fromHex("0000000c") + QByteArray(4, '\0') + "getScreenCap" +
                                QByteArray(18, '\0');
    QCOMPARE(ImageLoader::request().size(), 50);
    QCOMPARE(ImageLoader::request(), expected);
}

void TestImageReassembly::completeJpeg_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<bool>("complete");
    QTest::newRow("start and end marks") << QByteArray::fromHex("ffd800ffd9") << true;
    // Four bytes is the shortest input that can hold both marks without overlap; the next row is
    // one byte below that.
    QTest::newRow("only the marks, 4 bytes") << QByteArray::fromHex("ffd8ffd9") << true;
    QTest::newRow("3 bytes") << QByteArray::fromHex("ffd8d9") << false;
    QTest::newRow("cut off") << QByteArray::fromHex("ffd8001122") << false;
    // A whole image in another format is refused too, since the check looks for the JPEG marks.
    QTest::newRow("PNG") << QByteArray::fromHex("89504e470d0a1a0a") << false;
    QTest::newRow("empty") << QByteArray() << false;
}

void TestImageReassembly::completeJpeg()
{
    QFETCH(QByteArray, data);
    QFETCH(bool, complete);
    QCOMPARE(ImageLoader::isCompleteJpeg(data), complete);
}

QTEST_GUILESS_MAIN(TestImageReassembly)
#include "tst_image_reassembly.moc"
