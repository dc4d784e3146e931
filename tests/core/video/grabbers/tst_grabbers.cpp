// The grabbers against scripted backends: every result of the duplication, the
// pointer types, turned outputs and assembled desktops, the plain grabber's
// failed reads and cursor placement, and the version table.
#include "core/codec/cursor_draw.h"
#include "core/video/desktop_dccapture.h"
#include "core/video/desktop_dxgicapture.h"
#include "platform/fake/fake_duplication.h"
#include "platform/fake/fake_osversion.h"
#include "platform/fake/fake_screen.h"
#include "platform/fake/fake_screencopy.h"

#include <QtTest>

#include <cstring>

using platform::DuplStatus;
using platform::FakeDuplication;
using platform::Rect;

namespace {

// Reads one pixel as a 32-bit word in host byte order. rowPixels is the full row length in pixels,
// not bytes and not the width of the part being checked, and nothing here checks x or y against
// the image. Pixel (7, 5) of an 8-pixel row is word 47, so byte offset 188.
uint32_t pixelAt(const uint8_t *image, int rowPixels, int x, int y)
{
    uint32_t v;
    std::memcpy(&v, image + (size_t(y) * rowPixels + x) * 4, 4);
    return v;
}

// A source whose every pixel names its own place: row * 16 + column.
std::vector<uint8_t> numbered(int columns, int rows)
{
    std::vector<uint8_t> pixels(size_t(columns) * rows * 4);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < columns; ++c) {
            // In hexadecimal the first digit is the row and the second the column, so 0x12 came
            // from row 1, column 2. The names stay unique only up to 16 columns.
            const uint32_t v = uint32_t(r * 16 + c);
            std::memcpy(&pixels[(size_t(r) * columns + c) * 4], &v, 4);
        }
    return pixels;
}

// Copies words in host byte order, so pixelAt gives back the same values. Tests can therefore
// write pixels as 0xAARRGGBB literals.
std::vector<uint8_t> bytesOf(const std::vector<uint32_t> &words)
{
    std::vector<uint8_t> bytes(words.size() * 4);
    std::memcpy(bytes.data(), words.data(), bytes.size());
    return bytes;
}

// Pitch is in bytes per row. The hot spot is left as DuplPointerShape initialises it, so a test
// that needs one sets hotX and hotY itself.
platform::DuplPointerShape shapeOf(int type, int width, int height, int pitch)
{
    platform::DuplPointerShape shape;
    shape.type = type;
    shape.width = width;
    shape.height = height;
    shape.pitch = pitch;
    return shape;
}

// Builds the pointer record directly, without a grabber, so that the drawing code can be tested
// alone. The length of bytes is not checked against the shape; one test relies on that to pass too
// few.
desktop_dxgi_pointer pointerAt(int x, int y, const platform::DuplPointerShape &shape, const std::vector<uint8_t> &bytes)
{
    desktop_dxgi_pointer pointer;
    pointer.info = shape;
    pointer.shape = bytes;
    pointer.frame.pointerX = x;
    pointer.frame.pointerY = y;
    return pointer;
}

// A grabber over one solid fake output, past its first (unused) image.
struct DuplFixture
{
    // Must stay declared before the grabber: members are destroyed in reverse order, so the
    // grabber, which was given this object's address, goes first.
    FakeDuplication fake;
    std::unique_ptr<desktop_dxgicapture> grabber;

    // Only sets up the output and builds the grabber; it does not grab. Each test still has to
    // call grab() once itself to get past the null first image.
    explicit DuplFixture(int width = 8, int height = 6, uint32_t color = 0xff102030)
    {
        fake.setOutputs({FakeDuplication::solidOutput(width, height, color)});
        grabber = std::make_unique<desktop_dxgicapture>(&fake);
    }
};

} // namespace

// Qt Test runs each private slot as a test and feeds it the rows of the slot with the same name
// plus _data. The class has no fields; every test builds its own fakes, so tests share nothing
// through it and their order does not matter.
class TestGrabbers : public QObject
{
    Q_OBJECT
private slots:
    // --- turning an output upright -------------------------------------
    void copyRotated_data()
    {
        QTest::addColumn<int>("rotation");
        QTest::addColumn<int>("destColumns");
        QTest::addColumn<int>("destRows");
        QTest::addColumn<QVector<uint>>("expected"); // destination rows, as row * 16 + column of the source
        // Source of 3 columns x 2 rows:  00 01 02 / 10 11 12
        QTest::newRow("identity") << int(platform::RotationIdentity) << 3 << 2
                                  << QVector<uint>{0x00, 0x01, 0x02, 0x10, 0x11, 0x12};
        // Both axes are reversed: destination row i, column j takes source row 1 - i, column 2 -
        // j, so the first pixel is 0x12.
        QTest::newRow("180") << int(platform::Rotation180) << 3 << 2
                             << QVector<uint>{0x12, 0x11, 0x10, 0x02, 0x01, 0x00};
        // Turned by a quarter, the 3 x 2 frame fills a place 2 columns wide and 3 rows high.
        QTest::newRow("90") << int(platform::Rotation90) << 2 << 3
                            << QVector<uint>{0x10, 0x00, 0x11, 0x01, 0x12, 0x02};
        // Destination row i, column j takes source row j, column 2 - i, so the first row is the
        // last source column read downwards: 0x02, 0x12. The 90 case takes source row 1 - j,
        // column i instead, which gives 0x10, 0x00.
        QTest::newRow("270") << int(platform::Rotation270) << 2 << 3
                             << QVector<uint>{0x02, 0x12, 0x01, 0x11, 0x00, 0x10};
        // 0xeeeeeeee is the fill the test puts in the image beforehand, so expecting it means that
        // no pixel of the place was written.
        QTest::newRow("unspecified copies nothing") << int(platform::RotationUnspecified) << 3 << 2
                                                    << QVector<uint>(6, 0xeeeeeeeeu);
        QTest::newRow("unknown value copies nothing") << 9 << 3 << 2 << QVector<uint>(6, 0xeeeeeeeeu);
    }
    void copyRotated()
    {
        QFETCH(int, rotation);
        QFETCH(int, destColumns);
        QFETCH(int, destRows);
        QFETCH(QVector<uint>, expected);
        // The output hands out its frames unturned: always 3 columns by 2 rows here.
        const std::vector<uint8_t> source = numbered(3, 2);
        // The place lies at (1, 1) of a wider image, so row length and offsets count.
        const int rowPixels = destColumns + 2;
        // Leaves a margin of one pixel on every side of the place. For a 3 x 2 place the image is
        // 5 x 4 pixels, 80 bytes.
        std::vector<uint8_t> image(size_t(rowPixels) * (destRows + 2) * 4, 0xee);
        // Rect holds left, top, right and bottom, with right and bottom exclusive: a 3 x 2 place
        // at (1, 1) is {1, 1, 4, 3}.
        const Rect dest{1, 1, 1 + destColumns, 1 + destRows};
        // The two row lengths use different units: the source pitch is in bytes (3 * 4 = 12), the
        // destination row in pixels.
        dxgi_frame::copyRotated(source.data(), 3 * 4, rotation, image.data(), rowPixels, dest);
        QVector<uint> got;
        for (int i = 0; i < destRows; ++i)
            for (int j = 0; j < destColumns; ++j)
                got << pixelAt(image.data(), rowPixels, 1 + j, 1 + i);
        QCOMPARE(got, expected);
        QCOMPARE(pixelAt(image.data(), rowPixels, 0, 0), 0xeeeeeeeeu); // nothing outside the place
    }

    // --- drawing the pointer --------------------------------------------
    void monochromePointerInvertsXorPixels()
    {
        // 8 x 2 pointer: an AND row (ignored) and an XOR row 1010 0000.
        const std::vector<uint8_t> bytes = {0x00, 0xa0};
        // One byte of pitch holds 8 one-bit pixels. The height of 2 counts the AND row and the XOR
        // row together, so the visible pointer is one row high. Placed at x = 1 it also runs past
        // the right edge of the 4-pixel image, so clipping is exercised as well.
        desktop_dxgi_pointer pointer = pointerAt(1, 1, shapeOf(platform::PointerMonochrome, 8, 2, 1), bytes);
        std::vector<uint8_t> image(4 * 3 * 4);
        for (size_t i = 0; i < image.size(); i += 4) {
            const uint32_t v = 0x11223344;
            std::memcpy(&image[i], &v, 4);
        }
        QVERIFY(dxgi_frame::drawPointer(image.data(), Rect{0, 0, 4, 3}, Rect{0, 0, 4, 3}, pointer));
        // Bits 0 and 2 of the XOR row are set, which lands on x = 1 and x = 3. The inversion flips
        // the three colour bytes and keeps the top one: 0x11223344 becomes 0x11ddccbb.
        QCOMPARE(pixelAt(image.data(), 4, 1, 1), 0x11223344u ^ 0x00ffffffu);
        QCOMPARE(pixelAt(image.data(), 4, 2, 1), 0x11223344u);
        QCOMPARE(pixelAt(image.data(), 4, 3, 1), 0x11223344u ^ 0x00ffffffu);
        QCOMPARE(pixelAt(image.data(), 4, 1, 2), 0x11223344u); // only height / 2 rows
        QCOMPARE(pixelAt(image.data(), 4, 0, 1), 0x11223344u);
    }

    void maskedColourPointer()
    {
        // 2 x 1: a pixel with top byte 0 replaces, one with a top byte XORs and becomes opaque.
        const std::vector<uint8_t> bytes = bytesOf({0x00abcdef, 0xff0000ff});
        desktop_dxgi_pointer pointer = pointerAt(0, 0, shapeOf(platform::PointerMaskedColor, 2, 1, 8), bytes);
        std::vector<uint8_t> image = bytesOf({0x00101010, 0x00202020});
        QVERIFY(dxgi_frame::drawPointer(image.data(), Rect{0, 0, 2, 1}, Rect{0, 0, 2, 1}, pointer));
        QCOMPARE(pixelAt(image.data(), 2, 0, 0), 0x00abcdefu);
        // Works out as 0xff0000ff ^ 0x00202020 = 0xff2020df. The top byte is already ff here, so
        // the final OR changes nothing for these numbers.
        QCOMPARE(pixelAt(image.data(), 2, 1, 0), (0xff0000ffu ^ 0x00202020u) | 0xff000000u);
    }

    void colourPointerDrawnAtHotSpot_data()
    {
        QTest::addColumn<int>("shapeX");
        QTest::addColumn<int>("shapeY");
        QTest::addColumn<int>("hot");
        QTest::addColumn<QPoint>("expectedAt"); // where the opaque pixel lands; (-1,-1): nowhere
        // The shape's top-left pixel is expected at the position plus the hot spot: 1 + 1 = 2 on
        // both axes.
        QTest::newRow("inside") << 1 << 1 << 1 << QPoint(2, 2);
        // Column 2 + 1 = 3 is the last one of the 4-pixel image; the shape's second column would
        // fall on 4 and must be cut off.
        QTest::newRow("clipped at the right edge") << 2 << 0 << 1 << QPoint(3, 1);
        QTest::newRow("off the right edge") << 3 << 0 << 1 << QPoint(-1, -1);
        // -3 + 1 = -2, so both columns of the shape, -2 and -1, lie outside the image.
        QTest::newRow("hot spot left of the desktop") << -3 << 1 << 1 << QPoint(-1, -1);
    }
    void colourPointerDrawnAtHotSpot()
    {
        QFETCH(int, shapeX);
        QFETCH(int, shapeY);
        QFETCH(int, hot);
        QFETCH(QPoint, expectedAt);
        // 2 x 2 shape, only its top-left pixel opaque white.
        platform::DuplPointerShape shape = shapeOf(platform::PointerColor, 2, 2, 8);
        shape.hotX = shape.hotY = hot;
        const std::vector<uint8_t> bytes = bytesOf({0xffffffff, 0, 0, 0});
        desktop_dxgi_pointer pointer = pointerAt(shapeX, shapeY, shape, bytes);
        std::vector<uint8_t> image(4 * 4 * 4, 0);
        // The result is true even in the rows where the whole shape falls outside the image, so
        // true does not mean that a pixel changed.
        QVERIFY(dxgi_frame::drawPointer(image.data(), Rect{0, 0, 4, 4}, Rect{0, 0, 4, 4}, pointer));
        int white = 0;
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 4; ++x)
                if ((pixelAt(image.data(), 4, x, y) & 0xffffff) == 0xffffff) {
                    ++white;
                    // A failing QCOMPARE returns from the test at once. In the rows that expect
                    // nothing, any white pixel already fails here, because no loop position equals
                    // (-1, -1).
                    QCOMPARE(QPoint(x, y), expectedAt);
                }
        QCOMPARE(white, expectedAt.x() < 0 ? 0 : 1);
    }

    void pointerWithEmptyRectangleOrShortShapeIsNotDrawn()
    {
        // Four rows at a pitch of 16 need 64 bytes, and only 3 are given.
        desktop_dxgi_pointer pointer = pointerAt(0, 0, shapeOf(platform::PointerMaskedColor, 4, 4, 16), {1, 2, 3});
        std::vector<uint8_t> image(16 * 4, 0x55);
        // The empty rectangle is what makes the call report false. The short shape below reports
        // true although it draws nothing.
        QVERIFY(!dxgi_frame::drawPointer(image.data(), Rect{}, Rect{0, 0, 4, 4}, pointer));
        // A shape shorter than its rows claim is left alone rather than read past its end.
        QVERIFY(dxgi_frame::drawPointer(image.data(), Rect{0, 0, 4, 4}, Rect{0, 0, 4, 4}, pointer));
        QCOMPARE(image, std::vector<uint8_t>(16 * 4, 0x55));
    }

    // --- the duplication grabber ----------------------------------------
    void firstImageIsNullThenImages()
    {
        DuplFixture f(8, 6, 0xff102030);
        QVERIFY(!f.grabber->grab());
        // The size is already known after the null first grab: 8 * 6 * 4 = 192 bytes.
        QCOMPARE(f.grabber->bufferSize(), 8 * 6 * 4);
        unsigned char *image = f.grabber->grab();
        QVERIFY(image);
        // The returned pointer is the grabber's own buffer, so the caller must not free it, and a
        // later grab can change what it points to.
        QCOMPARE(image, f.grabber->buffer());
        QCOMPARE(pixelAt(image, 8, 7, 5), 0xff102030u);
        QCOMPARE(f.fake.releases(), f.fake.acquires()); // every acquired frame is released
    }

    void stillOrDeniedGivesPreviousImage_data()
    {
        QTest::addColumn<int>("status");
        QTest::newRow("time-out") << int(DuplStatus::Timeout);
        QTest::newRow("access denied") << int(DuplStatus::AccessDenied);
    }
    void stillOrDeniedGivesPreviousImage()
    {
        QFETCH(int, status);
        DuplFixture f(8, 6, 0xff0000ff);
        f.grabber->grab();
        QVERIFY(f.grabber->grab());
        f.fake.fillOutput(0, 0xff00ff00); // would show, were a frame acquired
        // The queued status answers a single acquire; after that the fake delivers frames again.
        // The next grab therefore still shows blue, and the one after it shows the green filled in
        // above.
        f.fake.queueAcquireResult(DuplStatus(status));
        unsigned char *image = f.grabber->grab();
        QCOMPARE(image, f.grabber->buffer());
        QCOMPARE(pixelAt(image, 8, 3, 3), 0xff0000ffu);
        QCOMPARE(f.fake.opens(), 1); // the duplication is kept
        QCOMPARE(pixelAt(f.grabber->grab(), 8, 3, 3), 0xff00ff00u);
    }

    void otherErrorsRebuildTheDuplication_data()
    {
        QTest::addColumn<int>("status");
        QTest::newRow("access lost") << int(DuplStatus::AccessLost);
        QTest::newRow("error") << int(DuplStatus::Error);
    }
    void otherErrorsRebuildTheDuplication()
    {
        QFETCH(int, status);
        DuplFixture f;
        f.grabber->grab();
        QVERIFY(f.grabber->grab());
        f.fake.queueAcquireResult(DuplStatus(status));
        // The failing grab gives no image at all, unlike a time-out, which hands back the previous
        // one. It only drops the duplication; the following grab opens the new one.
        QVERIFY(!f.grabber->grab());
        QCOMPARE(f.fake.liveDevices(), 0); // the old one is gone, the new one not made yet
        // The new duplication keeps the grabber's state: its first image is used.
        QVERIFY(f.grabber->grab());
        QCOMPARE(f.fake.opens(), 2);
        QCOMPARE(f.fake.liveDevices(), 1);
    }

    void failedInitLeavesNoBuffer()
    {
        FakeDuplication fake;
        fake.setOpenResult(DuplStatus::Unavailable);
        desktop_dxgicapture grabber(&fake);
        QVERIFY(!grabber.grab());
        QVERIFY(!grabber.grab());
        QCOMPARE(grabber.bufferSize(), 0);
        QVERIFY(!grabber.buffer());
        // Only a lower bound, so the test does not fix how many attempts a single grab makes.
        QVERIFY(fake.opens() >= 2); // tried again each time

        FakeDuplication noOutputs; // a device but nothing to duplicate
        desktop_dxgicapture empty(&noOutputs);
        QVERIFY(!empty.grab());
        QCOMPARE(empty.bufferSize(), 0);
    }

    void pointerShapesAreKeptOrReplaced()
    {
        DuplFixture f(8, 8, 0xff000000);
        platform::DuplPointerShape small = shapeOf(platform::PointerMaskedColor, 1, 1, 4);
        f.fake.setPointer(true, 2, 3);
        f.fake.setShape(small, bytesOf({0x0000ff00})); // replaces: green
        f.grabber->grab();
        unsigned char *image = f.grabber->grab();
        // A masked pixel with top byte 0 replaces what lies under it, so the result is exactly
        // 0x0000ff00, easy to tell from the opaque black background.
        QCOMPARE(pixelAt(image, 8, 2, 3), 0x0000ff00u);

        // A shape over 128 pixels wide keeps the old one, drawn at the new position.
        f.fake.setShape(shapeOf(platform::PointerMaskedColor, 129, 1, 129 * 4),
                        bytesOf(std::vector<uint32_t>(129, 0x000000ffu)));
        f.fake.setPointer(true, 5, 5);
        image = f.grabber->grab();
        // Green at (5, 5) shows that the position was updated even though the new shape was
        // refused.
        QCOMPARE(pixelAt(image, 8, 5, 5), 0x0000ff00u);
        // The refused shape is 129 pixels wide and would have covered this pixel too, so black
        // here shows that none of it was drawn.
        QCOMPARE(pixelAt(image, 8, 6, 5), 0xff000000u);

        // An unknown type keeps the old shape too; a hidden pointer leaves the record where it was.
        f.fake.setShape(shapeOf(8, 1, 1, 4), bytesOf({0x000000ffu}));
        // setPointer is not called again, so the pointer is still visible at (5, 5). Green there,
        // not blue, shows that the shape of type 8 was not taken over.
        image = f.grabber->grab();
        QCOMPARE(pixelAt(image, 8, 5, 5), 0x0000ff00u);
    }

    void shapeAskedAgainWithTheRequiredSize()
    {
        // The frame reports no shape bytes; the grabber asks again with the size the shape needs.
        DuplFixture f(4, 4, 0xff000000);
        // Two pixels at 4 bytes each need 8 bytes. Checking both pixels below shows that the whole
        // shape arrived.
        f.fake.setShape(shapeOf(platform::PointerMaskedColor, 2, 1, 8), bytesOf({0x00ff0000u, 0x00ff0000u}));
        f.fake.setPointer(true, 1, 1);
        f.grabber->grab();
        unsigned char *image = f.grabber->grab();
        QCOMPARE(pixelAt(image, 4, 1, 1), 0x00ff0000u);
        QCOMPARE(pixelAt(image, 4, 2, 1), 0x00ff0000u);
    }

    void desktopAssembledFromOutputs()
    {
        // A landscape primary at the origin and a portrait output turned by 90 degrees to its right.
        FakeDuplication fake;
        // After the colour come the rotation, whether the output is primary, and its left and top
        // on the desktop. The width and height are those on the desktop after turning, so the
        // second output covers 2 columns and 4 rows.
        fake.setOutputs({FakeDuplication::solidOutput(4, 2, 0xff0000aa, platform::RotationIdentity, true, 0, 0),
                         FakeDuplication::solidOutput(2, 4, 0xff00bb00, platform::Rotation90, false, 4, 0)});
        desktop_dxgi_manager all(&fake);
        all.setOutputMode(desktop_dxgi_manager::AllOutputs);
        Rect rect;
        QCOMPARE(all.GetOutputRect(rect), DuplStatus::Ok);
        // The rectangle is the union of both outputs: the width reaches 4 + 2 = 6, and the height
        // is that of the taller one, 4.
        QCOMPARE(rect, (Rect{0, 0, 6, 4}));
        std::vector<unsigned char> image(6 * 4 * 4, 0);
        QCOMPARE(all.copyFrame(image.data(), rect), DuplStatus::Ok);
        QCOMPARE(pixelAt(image.data(), 6, 3, 1), 0xff0000aau);
        QCOMPARE(pixelAt(image.data(), 6, 4, 3), 0xff00bb00u);
        // The primary is only 2 rows high, so rows 2 and 3 of columns 0 to 3 belong to no output.
        QCOMPARE(pixelAt(image.data(), 6, 0, 3), 0u); // no output there

        desktop_dxgi_manager primaryOnly(&fake);
        primaryOnly.setOutputMode(desktop_dxgi_manager::PrimaryOnly);
        QCOMPARE(primaryOnly.GetOutputRect(rect), DuplStatus::Ok);
        // The same rect variable still held {0, 0, 6, 4}, so the call must overwrite it rather
        // than extend it.
        QCOMPARE(rect, (Rect{0, 0, 4, 2}));
        desktop_dxgi_manager secondary(&fake);
        secondary.setOutputMode(desktop_dxgi_manager::FirstSecondary);
        QCOMPARE(secondary.GetOutputRect(rect), DuplStatus::Ok);
        // The rectangle keeps its place on the desktop; it is not moved to the origin.
        QCOMPARE(rect, (Rect{4, 0, 6, 4}));
    }

    void grabberReadsOnlyThePrimaryOutput()
    {
        // The primary on the right of another output: the picture is the primary's alone, the
        // rectangle the input channel maps the receiver's touches onto.
        FakeDuplication fake;
        fake.setOutputs({FakeDuplication::solidOutput(2, 4, 0xff00bb00, platform::RotationIdentity, false, 0, 0),
                         FakeDuplication::solidOutput(4, 2, 0xff0000aa, platform::RotationIdentity, true, 2, 0)});
        desktop_dxgicapture grabber(&fake);
        grabber.grab();
        unsigned char *image = grabber.grab();
        QVERIFY(image);
        // 32 bytes for the primary alone; the whole 6 x 4 desktop would need 96.
        QCOMPARE(grabber.bufferSize(), 4 * 2 * 4);
        for (int x = 0; x < 4; ++x)
            QCOMPARE(pixelAt(image, 4, x, 1), 0xff0000aau);
    }

    void desktopSizeChangeResizesTheBuffer()
    {
        DuplFixture f(8, 6);
        f.grabber->grab();
        QVERIFY(f.grabber->grab());
        f.fake.setOutputs({FakeDuplication::solidOutput(4, 4, 0xff445566)});
        // The outputs are changed first and the loss is reported afterwards, so the rebuilt
        // duplication finds the new 4 x 4 output. The buffer goes from 192 to 64 bytes.
        f.fake.queueAcquireResult(DuplStatus::AccessLost); // what a mode change looks like
        QVERIFY(!f.grabber->grab());
        unsigned char *image = f.grabber->grab();
        QVERIFY(image);
        QCOMPARE(f.grabber->bufferSize(), 4 * 4 * 4);
        QCOMPARE(pixelAt(image, 4, 3, 3), 0xff445566u);
    }

    // --- the plain grabber ----------------------------------------------
    void plainGrabberReadsAndFails()
    {
        platform::FakeScreen screen(1920, 1080);
        // The fake screen has to be installed before the grabber is built, because the grabber
        // takes its size at construction. It is declared after the screen, so it is destroyed
        // before the object it refers to.
        platform::ScopedBackend<platform::Screen> useScreen(&screen);
        platform::FakeScreenCopyFactory copy;
        copy.setSize(1920, 1080);
        copy.setColor(0xff336699);
        desktop_dccapture grabber(&copy);
        QCOMPARE(grabber.bufferSize(), 8294400);
        unsigned char *first = grabber.grab();
        QVERIFY(first);
        QCOMPARE(pixelAt(first, 1920, 1919, 1079), 0xff336699u);
        QCOMPARE(grabber.grab(), first); // a fresh read into the same buffer each time
        QCOMPARE(copy.copies(), 2);

        copy.setFailing(true);
        // A failed read gives null instead of the old picture. The same grabber delivers again
        // once reads succeed, as the last check shows.
        QVERIFY(!grabber.grab());
        copy.setFailing(false);

        // The size is that of construction, whatever the screen does later.
        screen.setSize(800, 600);
        QCOMPARE(grabber.bufferSize(), 8294400);
        QVERIFY(grabber.grab());
    }

    void plainGrabberCursor_data()
    {
        QTest::addColumn<QPoint>("position"); // on the whole screen
        QTest::addColumn<int>("drawCursor");
        QTest::addColumn<QPoint>("monitor");  // where the 4 x 4 primary monitor lies on an 8 x 4 screen
        QTest::addColumn<QVector<QPoint>>("white");
        const QPoint origin(0, 0), right(4, 0);
        QTest::newRow("top-left at the pointer")
            << QPoint(1, 1) << 1 << origin << QVector<QPoint>{{1, 1}, {2, 1}, {1, 2}, {2, 2}};
        // The cursor is 2 x 2, so at (3, 3) only its top-left pixel fits into the 4 x 4 picture.
        QTest::newRow("clipped at the bottom-right") << QPoint(3, 3) << 1 << origin << QVector<QPoint>{{3, 3}};
        // The cursor's second column would reach column 0, yet nothing is expected: a cursor that
        // starts left of the picture is left out entirely, not clipped. The row for a cursor above
        // the screen states the same rule.
        QTest::newRow("left of the screen") << QPoint(-1, 1) << 1 << origin << QVector<QPoint>{};
        QTest::newRow("above the screen") << QPoint(1, -1) << 1 << origin << QVector<QPoint>{};
        QTest::newRow("drawing off") << QPoint(1, 1) << 0 << origin << QVector<QPoint>{};
        // The cursor's place in the picture is its screen position minus the monitor's offset: 5 -
        // 4 = 1.
        QTest::newRow("monitor on the right")
            << QPoint(5, 1) << 1 << right << QVector<QPoint>{{1, 1}, {2, 1}, {1, 2}, {2, 2}};
        // 3 - 4 = -1, so the rule for a cursor starting left of the picture applies, although its
        // second column would touch this monitor.
        QTest::newRow("pointer on the other monitor") << QPoint(3, 1) << 1 << right << QVector<QPoint>{};
    }
    void plainGrabberCursor()
    {
        QFETCH(QPoint, position);
        QFETCH(int, drawCursor);
        QFETCH(QPoint, monitor);
        QFETCH(QVector<QPoint>, white);
        platform::FakeScreen screen(4, 4);
        screen.setOffset(monitor.x(), monitor.y());
        platform::ScopedBackend<platform::Screen> useScreen(&screen);
        platform::FakeScreenCopyFactory copy;
        copy.setSize(8, 4);
        copy.setColor(0xff000000);
        platform::CursorImage cursor;
        cursor.x = position.x();
        cursor.y = position.y();
        cursor.width = cursor.height = 2;
        cursor.pixels.assign(4, 0xffffffffu);
        copy.setCursor(true, cursor);
        desktop_dccapture grabber(&copy);
        grabber.setDrawCursor(drawCursor);
        unsigned char *image = grabber.grab();
        QVERIFY(image);
        // Only the monitor's part of the 8 x 4 screen may be requested. ScreenRect holds x, y,
        // width and height, unlike Rect, which holds edges.
        QCOMPARE(copy.lastArea(), (platform::ScreenRect{monitor.x(), monitor.y(), 4, 4}));
        // Pixels are collected row by row, so the lists in the data rows must be in that order
        // too.
        QVector<QPoint> got;
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 4; ++x)
                if (pixelAt(image, 4, x, y) == 0xffffffffu)
                    got << QPoint(x, y);
        QCOMPARE(got, white);
    }

    void cursorBlendsByAlpha()
    {
        std::vector<uint8_t> image = {100, 100, 100, 0};
        const uint32_t half = 0x80ff0000; // half-covering red
        cursor_draw::blendArgb(image.data(), 1, 1, 0, 0, &half, 1, 1, 1);
        // The bytes lie as blue, green, red, alpha, so index 2 is red. Alpha 0x80 is 128, which
        // leaves 127 parts for the background, and adding 127 before dividing by 255 rounds to
        // nearest: 45467 / 255 gives 178.
        QCOMPARE(int(image[2]), (255 * 128 + 100 * 127 + 127) / 255);
        // Blue has no share from the cursor: (100 * 127 + 127) / 255 gives 50.
        QCOMPARE(int(image[0]), (100 * 127 + 127) / 255);
    }

    void plainGrabberWithoutScreen()
    {
        platform::FakeScreen screen(640, 480);
        platform::ScopedBackend<platform::Screen> useScreen(&screen);
        platform::FakeScreenCopyFactory copy;
        // The screen itself exists here; what fails is opening the copy. The grabber must still be
        // constructible and then give null.
        copy.setOpenFails(true);
        desktop_dccapture grabber(&copy);
        QVERIFY(!grabber.grab());
    }

    // --- the version table ----------------------------------------------
    void versionCodes_data()
    {
        QTest::addColumn<int>("platformId");
        QTest::addColumn<int>("major");
        QTest::addColumn<int>("minor");
        QTest::addColumn<int>("code");
        const int nt = platform::OsVersionInfo::WindowsNT;
        QTest::newRow("xp") << nt << 5 << 1 << int(platform::OsVersionXP);
        QTest::newRow("2003") << nt << 5 << 2 << int(platform::OsVersion2003);
        QTest::newRow("vista") << nt << 6 << 0 << int(platform::OsVersionVista);
        QTest::newRow("7") << nt << 6 << 1 << int(platform::OsVersion7);
        QTest::newRow("8") << nt << 6 << 2 << int(platform::OsVersion8);
        QTest::newRow("8.1") << nt << 6 << 3 << int(platform::OsVersion8_1);
        QTest::newRow("10") << nt << 10 << 0 << int(platform::OsVersion10);
        QTest::newRow("nt 4") << nt << 4 << 0 << int(platform::OsVersionUnknown);
        // Version 6.2 would be Windows 8 on the NT platform, so this row shows that the platform
        // id is checked and not just the numbers.
        QTest::newRow("9x") << int(platform::OsVersionInfo::Windows9x) << 6 << 2 << int(platform::OsVersionUnknown);
    }
    void versionCodes()
    {
        QFETCH(int, platformId);
        QFETCH(int, major);
        QFETCH(int, minor);
        // The fake takes major, minor, platform id, an order different from the data columns.
        platform::FakeOsVersion fake(major, minor, platformId);
        platform::ScopedBackend<platform::OsVersion> use(&fake);
        // QTEST fetches the expected value from the "code" column itself, so that column needs no
        // QFETCH.
        QTEST(platform::osVersionCode(platform::osVersion().version()), "code");
    }

    void linuxAnswersAsACurrentDesktop()
    {
        // No fake is installed here, so the answer comes from the default backend. This relies on
        // the ScopedBackend of the previous test having ended with its scope. In the table above,
        // 6.2 is the pair for Windows 8.
        const platform::OsVersionInfo info = platform::osVersion().version();
        QCOMPARE(info.platformId, int(platform::OsVersionInfo::WindowsNT));
        QCOMPARE(info.major, 6);
        QCOMPARE(info.minor, 2);
    }
};

// Runs the tests without creating an application object, so no test here may depend on one or on
// its event loop. The moc include below is needed because the Q_OBJECT class is defined in a
// source file.
QTEST_APPLESS_MAIN(TestGrabbers)
#include "tst_grabbers.moc"
