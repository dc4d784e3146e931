// The video pipeline on a headless Wayland desktop (sway, the real screen-cast
// portal, PipeWire) against the simulated receiver: the stream it records
// decodes to the pattern a Wayland client painted, and a change of the picture
// during the stream reaches the socket.
#include "core/video/desktop_namager.h"
#include "pipeline_fixture.h"
#include "quadrants.h"
#include "platform/screen.h"
#include "platform/session.h"

#include <QImage>
#include <QProcess>

#include <thread>

using namespace pipeline_test;

namespace {

const int W = 640, H = 480;

bool swaymsg(const QStringList &args)
{
    QProcess p;
    p.start(QStringLiteral("swaymsg"), args);
    return p.waitForFinished(10000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// The background of the output, painted by swaybg (a Wayland client of its own).
QStringList background(const QString &what, const QString &mode)
{
    return {QStringLiteral("output"), QStringLiteral("HEADLESS-1"), QStringLiteral("bg"), what, mode};
}

// Makes sway draw the output again without changing the picture: the portal copies a
// frame only when sway draws, so a picture drawn between two copies waits for the next
// drawing. Switching between two empty workspaces redraws the same background.
void redraw()
{
    static bool other = false;
    other = !other;
    swaymsg({QStringLiteral("workspace"), other ? QStringLiteral("2") : QStringLiteral("1")});
}

// Every decoded frame of the recording as 24-bit RGB rows.
QList<QImage> decodedFrames(const QString &path)
{
    QByteArray raw;
    testenv::runProgram(QStringLiteral("ffmpeg"), {"-v", "error", "-i", path, "-f", "rawvideo", "-pix_fmt", "rgb24", "-"},
                        &raw, 60000);
    QList<QImage> frames;
    const int bytes = W * H * 3;
    for (int at = 0; at + bytes <= raw.size(); at += bytes)
        frames << QImage(reinterpret_cast<const uchar *>(raw.constData()) + at, W, H, W * 3, QImage::Format_RGB888).copy();
    return frames;
}

uint32_t meanOf(const QImage &frame, const QRect &area)
{
    long long sum[3] = {0, 0, 0};
    long long n = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x) {
            const QRgb c = frame.pixel(x, y);
            sum[0] += qRed(c);
            sum[1] += qGreen(c);
            sum[2] += qBlue(c);
            ++n;
        }
    return uint32_t(sum[0] / n) << 16 | uint32_t(sum[1] / n) << 8 | uint32_t(sum[2] / n);
}

// The four quadrants of the pattern, each well inside its own colour.
struct Quadrant
{
    QRect area;
    uint32_t colour;
};
const Quadrant kPattern[] = {
    {QRect(40, 40, 240, 160), 0xff0000},
    {QRect(360, 40, 240, 160), 0x00ff00},
    {QRect(40, 280, 240, 160), 0x0000ff},
    {QRect(360, 280, 240, 160), 0xffffff},
};

bool showsPattern(const QImage &frame)
{
    for (const Quadrant &q : kPattern)
        if (!near(meanOf(frame, q.area), q.colour, 24))
            return false;
    return true;
}

} // namespace

class TestWaylandPipeline : public QObject
{
    Q_OBJECT

    QString m_pattern;

    // Paints the background, then has it drawn again until the receiver has recorded
    // more packets than before.
    int paintUntilPackets(Receiver &receiver, const QStringList &command, int more)
    {
        const int before = receiver.packets(0, 0).size();
        if (!swaymsg(command))
            return 0;
        QElapsedTimer timer;
        timer.start();
        int now = before;
        while (now < before + more && timer.elapsed() < 20000) {
            now = receiver.packets(before + more, 500).size();
            redraw();
        }
        // The last drawing may still be on its way: one more frame after it.
        receiver.packets(now + 1, 2000);
        return now - before;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(platform::sessionType() == platform::SessionType::wayland);
        QVERIFY(!testenv::receiverIp().isEmpty());
        const QImage pattern = quadrants::picture(W, H);
        // In the runtime folder: the desktop (and its swaybg) runs as another user.
        m_pattern = qEnvironmentVariable("XDG_RUNTIME_DIR") + QStringLiteral("/pattern.png");
        QVERIFY(pattern.save(m_pattern));
        QVERIFY(swaymsg(background(m_pattern, QStringLiteral("stretch"))));
        useSettings({});
    }

    void theRecordingShowsThePatternAndItsChange()
    {
        // The stream asks to share the screen on a thread of its own before it makes its
        // pipelines, since the window's thread never asks the desktop: so does this test.
        platform::ScreenSize shared;
        std::thread ask([&shared] { shared = platform::screen().primarySize(); });
        ask.join();
        QVERIFY(shared.width > 0 && shared.height > 0);
        Receiver receiver;
        QVERIFY(receiver.start({"keep=-1"}));
        desktop_namager video(receiver.peer.address());
        video.startMirror();
        QVERIFY(paintUntilPackets(receiver, background(m_pattern, QStringLiteral("stretch")), 8) >= 8);
        QVERIFY(paintUntilPackets(receiver, background(QStringLiteral("#ffff00"), QStringLiteral("solid_color")), 8) >= 8);
        video.stopMirror();
        QCOMPARE(video.status(), 0);

        QCOMPARE(probe(receiver.dump), QStringLiteral("h264,640,480"));
        const QList<QImage> frames = decodedFrames(receiver.dump);
        QVERIFY(frames.size() >= 2);
        int firstPattern = -1;
        for (int i = 0; i < frames.size() && firstPattern < 0; ++i)
            if (showsPattern(frames[i]))
                firstPattern = i;
        QVERIFY2(firstPattern >= 0, "no frame shows the pattern");
        // The change came later in the same stream, over the whole picture.
        const QImage &last = frames.last();
        for (const Quadrant &q : kPattern)
            QVERIFY2(near(meanOf(last, q.area), 0xffff00, 24), qPrintable(QString::number(meanOf(last, q.area), 16)));
    }
};

QTEST_GUILESS_MAIN(TestWaylandPipeline)
#include "tst_wayland_pipeline.moc"
