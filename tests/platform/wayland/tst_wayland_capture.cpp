// Screen capture on a headless Wayland desktop (sway, the screen-cast portal
// with its wlr backend, PipeWire): the picture a Wayland client paints comes
// out of the duplication and screen-copy backends, a change of it arrives, an
// unchanged screen is the time-out, the user is asked once and the restore
// token stands for the answer in the next cast, a refusal holds for the run,
// and a new size or an ended cast is "access lost".
#include "platform/linux/backends.h"
#include "platform/linux/pipewire_stream.h"
#include "platform/linux/portal_capture.h"
#include "platform/session.h"
#include "quadrants.h"

#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QtTest>

#include <csignal>

using platform::DuplStatus;

namespace platform {
// Readable failures: QCOMPARE finds these by argument-dependent lookup.
char *toString(DuplStatus s) { return qstrdup(duplStatusText(s)); }
char *toString(const Rect &r)
{
    return qstrdup(QStringLiteral("(%1,%2 %3x%4)").arg(r.left).arg(r.top).arg(r.width()).arg(r.height()).toUtf8());
}
char *toString(const ScreenSize &s) { return qstrdup(QStringLiteral("%1x%2").arg(s.width).arg(s.height).toUtf8()); }
} // namespace platform

namespace {

const int kWidth = 640, kHeight = 480;

// The stand-in for the user that the harness gives the portal (consent_chooser.sh).
int questionsAsked()
{
    QFile log(qEnvironmentVariable("TELVANO_CONSENT_LOG"));
    if (!log.open(QIODevice::ReadOnly))
        return 0;
    return log.readAll().count('\n');
}

// The last lines of the portal backend's log, which tell why no cast started.
QString portalLogTail()
{
    QFile log(qEnvironmentVariable("TELVANO_TEST_TMP") + QStringLiteral("/xdg-desktop-portal-wlr.log"));
    if (!log.open(QIODevice::ReadOnly))
        return QStringLiteral("(no log)");
    const QList<QByteArray> lines = log.readAll().split('\n');
    return QString::fromUtf8(lines.mid(qMax(0, lines.size() - 12)).join('\n'));
}

bool answerQuestions(const QByteArray &answer)
{
    QFile file(qEnvironmentVariable("TELVANO_CONSENT_FILE"));
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(answer + '\n') > 0;
}

bool swaymsg(const QStringList &args)
{
    QProcess p;
    p.start(QStringLiteral("swaymsg"), args);
    return p.waitForFinished(10000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// Makes sway draw the output again without changing the picture: switching between
// two empty workspaces redraws the same background.
void redraw()
{
    static bool other = false;
    other = !other;
    swaymsg({QStringLiteral("workspace"), other ? QStringLiteral("2") : QStringLiteral("1")});
}

// The background of the output, painted by swaybg (a Wayland client of its own).
QStringList background(const QString &what, const QString &mode)
{
    return {QStringLiteral("output"), QStringLiteral("HEADLESS-1"), QStringLiteral("bg"), what, mode};
}

QRgb pixel(const uint8_t *bits, int pitch, int x, int y)
{
    const uint8_t *p = bits + size_t(y) * pitch + size_t(x) * 4;
    return qRgb(p[2], p[1], p[0]);
}

bool near(QRgb a, QRgb b)
{
    return qAbs(qRed(a) - qRed(b)) < 16 && qAbs(qGreen(a) - qGreen(b)) < 16 && qAbs(qBlue(a) - qBlue(b)) < 16;
}

// The quadrants of the pattern and a point inside each.
struct Quadrant
{
    QPoint at;
    QRgb colour;
};
const Quadrant kPattern[] = {
    {{kWidth / 4, kHeight / 4}, quadrants::kColours[0]},
    {{3 * kWidth / 4, kHeight / 4}, quadrants::kColours[1]},
    {{kWidth / 4, 3 * kHeight / 4}, quadrants::kColours[2]},
    {{3 * kWidth / 4, 3 * kHeight / 4}, quadrants::kColours[3]},
};

bool showsPattern(const uint8_t *bits, int pitch)
{
    for (const Quadrant &q : kPattern) {
        if (!near(pixel(bits, pitch, q.at.x(), q.at.y()), q.colour))
            return false;
    }
    return true;
}

} // namespace

class TestWaylandCapture : public QObject
{
    Q_OBJECT

    std::unique_ptr<platform::DuplDevice> m_device;
    std::vector<std::unique_ptr<platform::DuplOutput>> m_outputs;

    DuplStatus openOutput()
    {
        m_outputs.clear();
        m_device.reset();
        DuplStatus s = platform::backends::waylandDuplication().openDevice(m_device);
        if (s != DuplStatus::Ok)
            return s;
        return m_device->duplicateOutputs(m_outputs);
    }

    bool paint(const QStringList &command) { return swaymsg(command); }

    // Acquires frames until one satisfies check or the time is up; the last status.
    // sway copies a frame for the portal only when it draws the output again, so a
    // picture drawn between two copies waits for the next drawing: while nothing that
    // satisfies check comes, sway is made to draw the same picture again now and then.
    template <class Check>
    DuplStatus acquireUntil(Check check, int ms = 8000)
    {
        QElapsedTimer timer, sincePaint;
        timer.start();
        sincePaint.start();
        DuplStatus s = DuplStatus::Timeout;
        while (timer.elapsed() < ms) {
            platform::DuplFrameInfo info;
            s = m_outputs.front()->acquireNextFrame(200, info);
            if (s == DuplStatus::Ok) {
                const uint8_t *bits = nullptr;
                int pitch = 0;
                const bool mapped = m_outputs.front()->map(&bits, &pitch) == DuplStatus::Ok;
                const bool done = mapped && check(bits, pitch);
                m_outputs.front()->unmap();
                m_outputs.front()->releaseFrame();
                if (done)
                    return s;
            } else if (s != DuplStatus::Timeout) {
                return s;
            }
            if (sincePaint.elapsed() > 500) {
                redraw();
                sincePaint.restart();
            }
        }
        return s;
    }

private slots:
    void initTestCase()
    {
        if (!platform::wayland::pipeWireBuilt())
            QSKIP("built without PipeWire");
        QVERIFY(platform::sessionType() == platform::SessionType::wayland);
        const QImage pattern = quadrants::picture(kWidth, kHeight);
        // In the runtime folder: the desktop (and its swaybg) may run as another user.
        const QString file = qEnvironmentVariable("XDG_RUNTIME_DIR") + QStringLiteral("/pattern.png");
        QVERIFY(pattern.save(file));
        // swaybg paints it: a Wayland client of its own on the output's background layer.
        QVERIFY(paint(background(file, QStringLiteral("stretch"))));
    }

    void theCastShowsThePictureOfTheDesktop()
    {
        QVERIFY(platform::backends::waylandDuplication().usable());
        QVERIFY(platform::wayland::loadRestoreToken().isEmpty());
        const DuplStatus opened = openOutput();
        QVERIFY2(opened == DuplStatus::Ok, qPrintable(QStringLiteral("%1; the portal backend said:\n%2")
                                                          .arg(QString::fromLatin1(platform::duplStatusText(opened)),
                                                               portalLogTail())));
        QCOMPARE(questionsAsked(), 1);
        QCOMPARE(int(m_outputs.size()), 1);
        const platform::DuplOutputDesc desc = m_outputs.front()->describe();
        QCOMPARE(desc.desktop, (platform::Rect{0, 0, kWidth, kHeight}));
        QVERIFY(desc.primary);
        QCOMPARE(acquireUntil(showsPattern), DuplStatus::Ok);
        QCOMPARE(platform::backends::waylandScreen().primarySize(), (platform::ScreenSize{kWidth, kHeight}));

        // The plain grabber's reader shares the cast and sees the same picture.
        std::unique_ptr<platform::ScreenCopy> copy = platform::backends::waylandScreenCopy().open(0);
        QVERIFY(copy);
        QCOMPARE(copy->size(), (platform::ScreenSize{kWidth, kHeight}));
        std::vector<uint8_t> bgra(size_t(kWidth) * kHeight * 4);
        QVERIFY(copy->copy(bgra.data(), kWidth, kHeight));
        QVERIFY(showsPattern(bgra.data(), kWidth * 4));
        QVERIFY(!platform::backends::waylandScreenCopy().open(42)); // no single windows on a cast monitor

        // The HTTP server's snapshot too.
        QImage snapshot;
        QCOMPARE(int(platform::backends::waylandScreenGrab().grabDesktop(&snapshot)),
                 int(platform::ScreenGrab::Result::ok));
        QCOMPARE(snapshot.size(), QSize(kWidth, kHeight));
        QVERIFY(near(snapshot.pixel(kPattern[0].at), kPattern[0].colour));
    }

    void anUnchangedScreenIsTheTimeout()
    {
        if (m_outputs.empty())
            QSKIP("no cast");
        // The desktop may send the same picture again: that is nothing new.
        int timeouts = 0;
        for (int i = 0; i < 10 && timeouts == 0; ++i) {
            platform::DuplFrameInfo info;
            const DuplStatus s = m_outputs.front()->acquireNextFrame(200, info);
            QVERIFY(s == DuplStatus::Ok || s == DuplStatus::Timeout);
            if (s == DuplStatus::Ok)
                m_outputs.front()->releaseFrame();
            timeouts += s == DuplStatus::Timeout;
        }
        QVERIFY(timeouts > 0);
    }

    void aChangeReachesTheGrabber()
    {
        if (m_outputs.empty())
            QSKIP("no cast");
        QVERIFY(paint(background(QStringLiteral("#00ff00"), QStringLiteral("solid_color"))));
        const auto allGreen = [](const uint8_t *bits, int pitch) {
            for (const Quadrant &q : kPattern) {
                if (!near(pixel(bits, pitch, q.at.x(), q.at.y()), qRgb(0, 255, 0)))
                    return false;
            }
            return true;
        };
        QCOMPARE(acquireUntil(allGreen), DuplStatus::Ok);
    }

    void theRestoreTokenStandsForTheAnswer()
    {
        if (m_outputs.empty())
            QSKIP("no cast");
        // The first cast left its token; the next cast starts with it, without asking.
        const QString first = platform::wayland::loadRestoreToken();
        QVERIFY(!first.isEmpty());
        QFile::Permissions owner = QFile::ReadOwner | QFile::WriteOwner;
        QCOMPARE(QFile::permissions(platform::wayland::restoreTokenFile()) & ~(owner | QFile::ReadUser | QFile::WriteUser),
                 QFile::Permissions());
        QVERIFY(answerQuestions("no")); // a question now would be refused
        {
            platform::wayland::PortalCapture second;
            std::shared_ptr<platform::wayland::PipeWireStream> stream;
            QCOMPARE(int(second.stream(&stream)), int(platform::wayland::PortalCapture::Result::ok));
            QCOMPARE(stream->size(), (platform::ScreenSize{kWidth, kHeight}));
            platform::wayland::StreamFrame frame;
            platform::wayland::PipeWireStream::Result r = platform::wayland::PipeWireStream::Result::timeout;
            for (int i = 0; i < 8 && r == platform::wayland::PipeWireStream::Result::timeout; ++i) {
                redraw(); // its first picture comes with the next drawing
                r = stream->waitFrame(0, 1000, frame);
            }
            QCOMPARE(int(r), int(platform::wayland::PipeWireStream::Result::ok));
            QVERIFY(near(pixel(frame.bgra.data(), frame.width * 4, kPattern[0].at.x(), kPattern[0].at.y()),
                         qRgb(0, 255, 0)));
        }
        QCOMPARE(questionsAsked(), 1);
        // A token is good for one start: the one that came with the second cast is kept.
        QVERIFY(!platform::wayland::loadRestoreToken().isEmpty());
        QVERIFY(answerQuestions("HEADLESS-1"));
    }

    void aRefusalHoldsForTheRun()
    {
        if (m_outputs.empty())
            QSKIP("no cast");
        // Without a token the user is asked, and says no.
        platform::wayland::saveRestoreToken(QString());
        QVERIFY(answerQuestions("no"));
        const int asked = questionsAsked();
        platform::wayland::PortalCapture refused;
        std::shared_ptr<platform::wayland::PipeWireStream> stream;
        QCOMPARE(int(refused.stream(&stream)), int(platform::wayland::PortalCapture::Result::refused));
        QVERIFY(!stream);
        QCOMPARE(questionsAsked(), asked + 1);
        QVERIFY(refused.refused());
        QVERIFY(!refused.usable());
        // Not asked again: the answer stands.
        QCOMPARE(int(refused.stream(&stream)), int(platform::wayland::PortalCapture::Result::refused));
        QCOMPARE(questionsAsked(), asked + 1);
        QVERIFY(answerQuestions("HEADLESS-1"));
        // The running cast of the process was not touched.
        QVERIFY(paint(background(QStringLiteral("#0000ff"), QStringLiteral("solid_color"))));
        QCOMPARE(acquireUntil([](const uint8_t *bits, int pitch) { return near(pixel(bits, pitch, 0, 0), qRgb(0, 0, 255)); }),
                 DuplStatus::Ok);
    }

    void aNewSizeIsAccessLostAndTheNextDeviceHasIt()
    {
        if (m_outputs.empty())
            QSKIP("no cast");
        QVERIFY(swaymsg({QStringLiteral("output"), QStringLiteral("HEADLESS-1"), QStringLiteral("resolution"),
                         QStringLiteral("800x600")}));
        QCOMPARE(acquireUntil([](const uint8_t *, int) { return false; }), DuplStatus::AccessLost);
        QCOMPARE(openOutput(), DuplStatus::Ok);
        QCOMPARE(m_outputs.front()->describe().desktop, (platform::Rect{0, 0, 800, 600}));
        QCOMPARE(acquireUntil([](const uint8_t *, int) { return true; }), DuplStatus::Ok);
    }

    void anEndedCastIsAccessLost()
    {
        if (m_outputs.empty())
            QSKIP("no cast");
        // The desktop ends every cast: its screen-cast service goes (sway here cannot switch
        // its only headless output off, which would end the cast the same way).
        const qint64 pid = qEnvironmentVariableIntValue("TELVANO_SCREENCAST_BACKEND_PID");
        QVERIFY(pid > 0);
        QCOMPARE(::kill(pid_t(pid), SIGTERM), 0);
        QCOMPARE(acquireUntil([](const uint8_t *, int) { return false; }), DuplStatus::AccessLost);
        QVERIFY(platform::wayland::PortalCapture::instance().current() == nullptr);
        // No new cast can be had: the grabber's failure, not a hang.
        QElapsedTimer timer;
        timer.start();
        QVERIFY(openOutput() != DuplStatus::Ok);
        QVERIFY(!platform::backends::waylandScreenCopy().open(0));
        QVERIFY(timer.elapsed() < 60000);
    }
};

QTEST_GUILESS_MAIN(TestWaylandCapture)
#include "tst_wayland_capture.moc"
