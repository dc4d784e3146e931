// A wide X screen split into two monitors, the primary one on the right: both
// grabbers read the right half, the stream shows it, and a click from the
// receiver lands inside it, so the receiver drives what it sees.
#include "core/input/pointercontrl.h"
#include "core/video/desktop_dccapture.h"
#include "core/video/desktop_dxgicapture.h"
#include "core/video/desktop_namager.h"
#include "pipeline_fixture.h"
#include "platform/fake/fake_servicemanager.h"
#include "platform/linux/uinput_touch.h"
#include "platform/screen.h"

#include <QtEndian>

using namespace pipeline_test;

namespace {

constexpr int kMonitorW = 640, kMonitorH = 480;
constexpr uint32_t kLeft = 0xc02020, kRight = 0x20a040;

uint32_t rgbAt(const unsigned char *bgra, int width, int x, int y)
{
    const unsigned char *p = bgra + (size_t(y) * width + x) * 4;
    return uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
}

// The receiver's little-endian mouse message (kind 6).
QByteArray mouseMessage(int action, int x, int y)
{
    QByteArray m(8, '\0');
    auto *p = reinterpret_cast<uchar *>(m.data());
    p[0] = 6;
    p[1] = uchar(action);
    qToLittleEndian<quint16>(quint16(x), p + 2);
    qToLittleEndian<quint16>(quint16(y), p + 4);
    return m;
}

QPoint pointerOf(Display *dpy)
{
    Window root = None, child = None;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(dpy, DefaultRootWindow(dpy), &root, &child, &rx, &ry, &wx, &wy, &mask);
    return QPoint(rx, ry);
}

} // namespace

class TestTwoMonitors : public QObject
{
    Q_OBJECT

private:
    Painter painter;

    // Left and right halves in their own colours, with a corner mark in the primary one so
    // that a picture read at a wrong offset cannot pass.
    void paint()
    {
        painter.fill(0, 0, kMonitorW, kMonitorH, kLeft);
        painter.fill(kMonitorW, 0, kMonitorW, kMonitorH, kRight);
        painter.fill(kMonitorW, 0, 16, 16, 0x0000ff);
        painter.movePointer(5, 5); // on the left monitor, out of every picture of the right one
    }

    void checkRightHalf(const unsigned char *bgra)
    {
        QCOMPARE(rgbAt(bgra, kMonitorW, 8, 8), 0x0000ffu);
        QCOMPARE(rgbAt(bgra, kMonitorW, 100, 100), kRight);
        QCOMPARE(rgbAt(bgra, kMonitorW, kMonitorW - 1, kMonitorH - 1), kRight);
    }

private slots:
    void initTestCase()
    {
        QVERIFY2(testenv::hasDisplay(), "needs the harness's X server");
        QVERIFY(painter.dpy);
        QCOMPARE(DisplayWidth(painter.dpy, 0), 2 * kMonitorW);
        // The left monitor has no output; the right one takes the screen's only output and is primary.
        QCOMPARE(testenv::runProgram("xrandr", {"--setmonitor", "LEFT", "640/169x480/127+0+0", "none"}), 0);
        QCOMPARE(testenv::runProgram("xrandr", {"--setmonitor", "*RIGHT", "640/169x480/127+640+0", "screen"}), 0);
        const platform::ScreenRect primary = platform::screen().primaryRect();
        QCOMPARE(primary, (platform::ScreenRect{kMonitorW, 0, kMonitorW, kMonitorH}));
        QCOMPARE(platform::screen().primarySize(), (platform::ScreenSize{kMonitorW, kMonitorH}));
    }

    void plainGrabberReadsThePrimaryMonitor()
    {
        paint();
        desktop_dccapture grabber;
        QCOMPARE(grabber.bufferSize(), kMonitorW * kMonitorH * 4);
        const unsigned char *image = grabber.grab();
        QVERIFY(image);
        checkRightHalf(image);
    }

    void duplicationReadsThePrimaryMonitor()
    {
        paint();
        desktop_dxgicapture grabber;
        QVERIFY(!grabber.grab()); // the first image is never used
        const unsigned char *image = grabber.grab();
        QVERIFY(image);
        QCOMPARE(grabber.bufferSize(), kMonitorW * kMonitorH * 4);
        checkRightHalf(image);
    }

    void streamShowsItAndClicksLandInIt()
    {
        paint();
        Receiver receiver;
        QVERIFY(receiver.start({}, QStringLiteral("video,input")));
        desktop_namager video(receiver.peer.address());
        video.startMirror();
        QVERIFY(receiver.packets(4).size() >= 4);
        video.stopMirror();
        QCOMPARE(video.status(), 0);
        QCOMPARE(probe(receiver.dump), QStringLiteral("h264,640,480"));
        QVERIFY(near(lastFrameMean(receiver.dump, kMonitorW, kMonitorH, QRect(100, 100, 400, 300)), kRight));

        platform::FakeServiceManager services; // the companion service stopped: input goes to the desktop
        services.setService(QStringLiteral("Halvorne"), platform::ServiceManager::State::stopped);
        platform::ScopedBackend<platform::ServiceManager> useServices(&services);
        platform::UinputTouch touch(testenv::tmpDir() + QStringLiteral("/no-uinput"));
        platform::ScopedBackend<platform::Touch> useTouch(&touch);
        pointercontrl input(receiver.peer.address());
        QVERIFY(receiver.peer.waitForRecords("input", "connected", 1, 10000).size() >= 1);
        // The middle of the receiver's picture.
        const QByteArray click = mouseMessage(0, 960, 540) + mouseMessage(1, 960, 540);
        QCOMPARE(receiver.peer.call("input", "send", {{"hex", QString::fromLatin1(click.toHex())}})
                     .toObject()
                     .value("sent")
                     .toInt(),
                 click.size());
        QTRY_COMPARE(pointerOf(painter.dpy), QPoint(kMonitorW + 320, 240));
    }
};

QTEST_MAIN(TestTwoMonitors)
#include "tst_two_monitors.moc"
