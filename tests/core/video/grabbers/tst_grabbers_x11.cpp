// Both grabbers on a real X server: a still picture matches what xwd reads,
// the cursor lands at the pointer, the duplication's first image, its repeat
// while nothing changes, and screen size changes that must not end the process.
#include "core/video/desktop_dccapture.h"
#include "core/video/desktop_dxgicapture.h"
#include "core/codec/video_codec.h"
#include "platform/screen.h"
#include "testenv.h"
#include "x11testutil.h"

#include <QtTest>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>

#include <cstring>
#include <random>

namespace {

// An X picture as BGRA rows, read from `xwd -root` output.
struct Picture
{
    int width = 0, height = 0;
    std::vector<uint32_t> pixels; // 0x00RRGGBB
};

uint32_t be32(const QByteArray &data, int at)
{
    const auto *p = reinterpret_cast<const uint8_t *>(data.constData() + at);
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

bool readXwd(Picture &picture)
{
    QByteArray data;
    if (testenv::runProgram(QStringLiteral("xwd"), {"-root", "-silent"}, &data) != 0 || data.size() < 100)
        return false;
    // The header is 25 big-endian words; colour map entries (12 bytes each) follow the name.
    const uint32_t headerSize = be32(data, 0);
    const int width = int(be32(data, 16)), height = int(be32(data, 20));
    const uint32_t byteOrder = be32(data, 28), bitsPerPixel = be32(data, 44), bytesPerLine = be32(data, 48);
    const uint32_t colors = be32(data, 76);
    const int offset = int(headerSize + colors * 12);
    if (bitsPerPixel != 32 || data.size() < offset + int(bytesPerLine) * height)
        return false;
    picture.width = width;
    picture.height = height;
    picture.pixels.resize(size_t(width) * height);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const auto *p = reinterpret_cast<const uint8_t *>(data.constData() + offset + y * bytesPerLine + x * 4);
            // LSBFirst stores B, G, R, X; MSBFirst X, R, G, B.
            picture.pixels[size_t(y) * width + x] = byteOrder == LSBFirst
                                                        ? (uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0])
                                                        : (uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]);
        }
    }
    return true;
}

uint32_t rgbAt(const unsigned char *bgra, int width, int x, int y)
{
    const unsigned char *p = bgra + (size_t(y) * width + x) * 4;
    return uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
}

// Pixels where a grab and the xwd picture differ, as a bounding box (empty when none).
QRect differences(const unsigned char *bgra, const Picture &picture)
{
    QRect box;
    for (int y = 0; y < picture.height; ++y)
        for (int x = 0; x < picture.width; ++x)
            if (rgbAt(bgra, picture.width, x, y) != picture.pixels[size_t(y) * picture.width + x])
                box |= QRect(x, y, 1, 1);
    return box;
}

using x11test::Painter;
using x11test::setScreenSize;

} // namespace

class TestGrabbersX11 : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase()
    {
        QVERIFY(testenv::hasDisplay());
        QVERIFY(painter.dpy);
        const platform::ScreenSize size = platform::screen().primarySize();
        QCOMPARE(size.width, 640);
        QCOMPARE(size.height, 480);
    }

    void plainGrabMatchesXwd()
    {
        painter.noise(640, 480, 1);
        painter.movePointer(320, 240);
        desktop_dccapture grabber;
        grabber.setDrawCursor(0);
        QCOMPARE(grabber.bufferSize(), 640 * 480 * 4);
        unsigned char *image = grabber.grab();
        QVERIFY(image);
        Picture picture;
        QVERIFY(readXwd(picture));
        QCOMPARE(picture.width, 640);
        QCOMPARE(differences(image, picture), QRect());
    }

    void plainGrabDrawsCursorAtPointer_data()
    {
        QTest::addColumn<QPoint>("pointer");
        QTest::newRow("middle") << QPoint(200, 150);
        QTest::newRow("bottom-right corner") << QPoint(639, 479);
    }
    void plainGrabDrawsCursorAtPointer()
    {
        QFETCH(QPoint, pointer);
        painter.noise(640, 480, 2);
        painter.movePointer(pointer.x(), pointer.y());
        const QRect cursor = painter.cursorRect();
        QCOMPARE(cursor.topLeft(), pointer);
        desktop_dccapture grabber;
        unsigned char *image = grabber.grab();
        QVERIFY(image);
        Picture picture;
        QVERIFY(readXwd(picture));
        const QRect changed = differences(image, picture);
        QVERIFY(!changed.isEmpty());
        QVERIFY2(cursor.contains(changed), qPrintable(QStringLiteral("changed %1,%2 %3x%4")
                                                          .arg(changed.x()).arg(changed.y())
                                                          .arg(changed.width()).arg(changed.height())));
    }

    void duplicationFirstImageRepeatAndChange()
    {
        painter.noise(640, 480, 3);
        painter.movePointer(600, 50);
        desktop_dxgicapture grabber;
        QVERIFY2(!grabber.grab(), "the first duplicated image is not used");
        QCOMPARE(grabber.bufferSize(), 640 * 480 * 4);

        // Nothing changes: the previous image comes back, matching the screen outside the cursor.
        unsigned char *still = grabber.grab();
        QVERIFY(still);
        Picture picture;
        QVERIFY(readXwd(picture));
        const QRect cursor = painter.cursorRect();
        const QRect changed = differences(still, picture);
        QVERIFY(!changed.isEmpty()); // the pointer is always drawn
        QVERIFY(cursor.contains(changed));
        const std::vector<unsigned char> before(still, still + grabber.bufferSize());
        unsigned char *again = grabber.grab();
        QCOMPARE(again, still);
        QVERIFY(std::equal(before.begin(), before.end(), again));

        // A change shows in the next image.
        painter.fill(10, 10, 50, 40, 0x00ff8000);
        unsigned char *changedImage = grabber.grab();
        QVERIFY(changedImage);
        QCOMPARE(rgbAt(changedImage, 640, 30, 30), 0xff8000u);
        QCOMPARE(rgbAt(changedImage, 640, 100, 100), picture.pixels[100 * 640 + 100]);
    }

    // Only the damaged rows are read and copied, yet every image stays the whole screen:
    // after small changes here and there, and pointer moves, a grab still equals what
    // xwd reads (outside the pointer), and the rows it reports changed cover each change.
    void duplicationReadsOnlyDamagedRows()
    {
        painter.noise(640, 480, 5);
        painter.movePointer(300, 200);
        desktop_dxgicapture grabber;
        QVERIFY(!grabber.grab());
        QVERIFY(grabber.grab());
        struct Change
        {
            QRect area;
            uint32_t color;
            QPoint pointer;
        };
        const Change changes[] = {{QRect(10, 10, 50, 40), 0x00ff8000, QPoint(300, 200)},
                                  {QRect(600, 470, 40, 10), 0x000000ff, QPoint(300, 200)},
                                  {QRect(0, 0, 640, 1), 0x0000ff00, QPoint(20, 450)},
                                  {QRect(200, 239, 5, 3), 0x00ffffff, QPoint(620, 5)}};
        bool rectsGiven = false;
        for (const Change &change : changes) {
            painter.movePointer(change.pointer.x(), change.pointer.y());
            painter.fill(change.area.x(), change.area.y(), change.area.width(), change.area.height(), change.color);
            unsigned char *image = grabber.grab();
            QVERIFY(image);
            int first = -1, rows = -1;
            QVERIFY2(grabber.changedRows(&first, &rows), "the duplication knows the changed rows");
            QVERIFY2(first <= change.area.top() && first + rows > change.area.bottom(),
                     qPrintable(QStringLiteral("rows %1+%2 for %3..%4").arg(first).arg(rows)
                                    .arg(change.area.top()).arg(change.area.bottom())));
            QVERIFY(rows < 480);
            // The rectangles, where given, lie within those rows and cover every changed pixel.
            std::vector<platform::Rect> rects;
            if (grabber.changedRects(&rects)) {
                QRegion covered;
                for (const platform::Rect &r : rects) {
                    QVERIFY(r.top >= first && r.bottom <= first + rows);
                    covered += QRect(r.left, r.top, r.width(), r.height());
                }
                rectsGiven = true;
                QVERIFY2((QRegion(change.area) - covered).isEmpty(),
                         qPrintable(QStringLiteral("change %1,%2 %3x%4 not covered").arg(change.area.x())
                                        .arg(change.area.y()).arg(change.area.width()).arg(change.area.height())));
            }
            Picture picture;
            QVERIFY(readXwd(picture));
            const QRect differs = differences(image, picture);
            QVERIFY2(differs.isEmpty() || painter.cursorRect().contains(differs),
                     qPrintable(QStringLiteral("differences at %1,%2 %3x%4").arg(differs.x()).arg(differs.y())
                                    .arg(differs.width()).arg(differs.height())));
        }
        QVERIFY2(rectsGiven, "the duplication tells the changed rectangles");
    }

    void windowGrabberReadsOneWindow()
    {
        painter.noise(640, 480, 5);
        painter.movePointer(5, 5); // away from the window
        XSetWindowAttributes attributes;
        attributes.background_pixel = 0x00336699;
        attributes.override_redirect = True;
        Window window = XCreateWindow(painter.dpy, painter.root(), 100, 80, 120, 90, 0, CopyFromParent, InputOutput,
                                      CopyFromParent, CWBackPixel | CWOverrideRedirect, &attributes);
        XMapRaised(painter.dpy, window);
        XSync(painter.dpy, False);
        QTest::qWait(100); // the server paints the background on mapping

        window_capture *capture = window_capture_open(window);
        QVERIFY(capture);
        QCOMPARE(capture->width, 120);
        QCOMPARE(capture->height, 90);
        const uint8_t *image = window_capture_grab(capture);
        QVERIFY(image);
        QCOMPARE(rgbAt(image, 120, 0, 0), 0x336699u);
        QCOMPARE(rgbAt(image, 120, 119, 89), 0x336699u);
        // The pointer over the window is drawn relative to the window.
        painter.movePointer(110, 90);
        image = window_capture_grab(capture);
        QVERIFY(rgbAt(image, 120, 10 + 2, 10 + 2) != 0x336699u || rgbAt(image, 120, 10 + 4, 10 + 4) != 0x336699u);
        QCOMPARE(rgbAt(image, 120, 5, 5), 0x336699u);
        window_capture_close(capture);
        XDestroyWindow(painter.dpy, window);
        XSync(painter.dpy, False);
        QVERIFY(!window_capture_open(0x7fffffff)); // no such window
    }

    // Last: they change the screen size.
    void sizeChangesNeverEndTheProcess()
    {
        painter.noise(640, 480, 4);
        desktop_dccapture plain;
        desktop_dxgicapture dupl;
        dupl.grab();
        QVERIFY(dupl.grab());
        QVERIFY(plain.grab());

        QVERIFY(setScreenSize(320, 240));
        QTRY_COMPARE(platform::screen().primarySize().width, 320);
        QCOMPARE(platform::screen().primarySize().height, 240);

        // The plain grabber still asks for 640 x 480: the server refuses, the call fails.
        QVERIFY(!plain.grab());
        QCOMPARE(plain.bufferSize(), 640 * 480 * 4);
        // The duplication notices, starts over and sizes itself to the new screen.
        QVERIFY(!dupl.grab());
        unsigned char *image = nullptr;
        for (int i = 0; i < 5 && !image; ++i)
            image = dupl.grab();
        QVERIFY(image);
        QCOMPARE(dupl.bufferSize(), 320 * 240 * 4);
        desktop_dccapture fresh;
        QCOMPARE(fresh.bufferSize(), 320 * 240 * 4);
        QVERIFY(fresh.grab());

        QVERIFY(setScreenSize(640, 480));
        QTRY_COMPARE(platform::screen().primarySize().width, 640);
    }

private:
    Painter painter;
};

QTEST_GUILESS_MAIN(TestGrabbersX11)
#include "tst_grabbers_x11.moc"
