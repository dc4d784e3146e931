// Input on a GNOME desktop (mutter's headless mode, the desktop portal with its
// GNOME backend): the remote-desktop route is chosen, what the receiver sends
// lands where it should, as a Wayland client on that desktop sees it, and the
// screen cast shows that client with the pointer as cursor metadata.
#include "core/input/pointercontrl.h"
#include "inputmessages.h"
#include "logging/destination.h"
#include "logging/logger.h"
#include "platform/fake/fake_servicemanager.h"
#include "platform/linux/portal_capture.h"
#include "platform/linux/wayland_input.h"
#include "platform/session.h"
#include "receiverpeer.h"
#include "testenv.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QColor>
#include <QProcess>
#include <QtTest>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <memory>
#include <thread>

namespace {

// The sender's own log goes with the test's output, time-stamped, for a run that fails.
void toStderr(const QString &line, Logging::Level)
{
    std::fprintf(stderr, "%s %s\n", qPrintable(QTime::currentTime().toString(QStringLiteral("HH:mm:ss.zzz"))),
                 qPrintable(line));
}

// The Wayland client that reports what reaches its full-screen window.
class PointerClient
{
public:
    bool start()
    {
        m_process.setProgram(QStringLiteral(POINTER_CLIENT));
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start();
        return m_process.waitForStarted(5000) && !waitFor(QStringLiteral("ready"), 20000).isEmpty();
    }
    ~PointerClient()
    {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
    // The first line that starts with prefix, skipping others; empty after the time-out.
    QString waitFor(const QString &prefix, int timeoutMs = 10000)
    {
        QElapsedTimer timer;
        timer.start();
        for (;;) {
            while (m_process.canReadLine()) {
                const QString line = QString::fromUtf8(m_process.readLine()).trimmed();
                m_seen << line;
                if (line.startsWith(prefix))
                    return line;
            }
            const qint64 left = timeoutMs - timer.elapsed();
            if (left <= 0)
                return QString();
            m_process.waitForReadyRead(int(qMin<qint64>(100, left)));
        }
    }
    // The next event of a finger (down, motion, up or cancel), skipping the seat's news;
    // empty when none came within the time-out.
    QString nextTouch(int timeoutMs = 10000)
    {
        QElapsedTimer timer;
        timer.start();
        QString line;
        do
            line = waitFor(QStringLiteral("touch "), int(qMax<qint64>(0, timeoutMs - timer.elapsed())));
        while (line == QLatin1String("touch here") || line == QLatin1String("touch gone"));
        return line;
    }
    QStringList seen() const { return m_seen; }

private:
    QProcess m_process;
    QStringList m_seen;
};

// The user at the desktop, who says yes to every question of the portal: clicks on the
// dialog's monitor, on its "Allow remote interaction" switch and on "Share", again and
// again until stopped, on a thread of its own, through mutter's own remote-desktop
// service (which asks nobody). Its session's pointer is the only one this desktop has
// until the sender's comes, so it stays until the end.
class DesktopUser
{
public:
    DesktopUser() : m_bus(QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("desktop-user"))) {}
    ~DesktopUser()
    {
        stopClicking();
        if (!m_session.isEmpty())
            call(m_session, kRemote + QStringLiteral(".Session"), QStringLiteral("Stop"), {});
        QDBusConnection::disconnectFromBus(QStringLiteral("desktop-user"));
    }
    // Where the user clicks, in this order, again and again; toggle is a switch that is
    // clicked only while the desktop shows it off.
    bool start(const QVector<QPoint> &clicks, const QPoint &toggle)
    {
        m_toggle = toggle;
        QDBusMessage reply = call(QStringLiteral("/org/gnome/Mutter/RemoteDesktop"), kRemote, QStringLiteral("CreateSession"), {});
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
            return false;
        m_session = qvariant_cast<QDBusObjectPath>(reply.arguments().first()).path();
        // Pointer positions are given on a recorded monitor of a screen cast tied to the session.
        QDBusMessage id = QDBusMessage::createMethodCall(kRemote, m_session, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                         QStringLiteral("Get"));
        id << kRemote + QStringLiteral(".Session") << QStringLiteral("SessionId");
        reply = m_bus.call(id, QDBus::Block, 5000);
        if (reply.arguments().isEmpty())
            return false;
        QVariantMap options;
        options.insert(QStringLiteral("remote-desktop-session-id"), qvariant_cast<QDBusVariant>(reply.arguments().first()).variant());
        reply = call(QStringLiteral("/org/gnome/Mutter/ScreenCast"), kCast, QStringLiteral("CreateSession"), {options});
        if (reply.arguments().isEmpty())
            return false;
        const QString cast = qvariant_cast<QDBusObjectPath>(reply.arguments().first()).path();
        reply = call(cast, kCast + QStringLiteral(".Session"), QStringLiteral("RecordMonitor"), {QString(), QVariantMap()});
        if (reply.arguments().isEmpty())
            return false;
        m_stream = qvariant_cast<QDBusObjectPath>(reply.arguments().first());
        if (call(m_session, kRemote + QStringLiteral(".Session"), QStringLiteral("Start"), {}).type() != QDBusMessage::ReplyMessage)
            return false;
        m_thread = std::thread([this, clicks] {
            while (!m_stop) {
                for (const QPoint &at : clicks) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(300));
                    if (at == m_toggle && toggleShownOn())
                        continue;
                    click(at);
                }
            }
        });
        return true;
    }

    void stopClicking()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    // A dialog that shows up between two clicks can take a click on its switch whose Share
    // then found no monitor chosen: the next round's click would turn the switch off again.
    // What the desktop shows comes through the sender's own cast, once the screen is shared.
    bool toggleShownOn()
    {
        const std::shared_ptr<platform::wayland::PipeWireStream> stream =
            platform::wayland::PortalCapture::instance().current();
        platform::wayland::StreamFrame frame;
        if (!stream || stream->waitFrame(0, 1000, frame) != platform::wayland::PipeWireStream::Result::ok)
            return false;
        // Left of the middle: the knob of a switch that is off, the accent of one that is on.
        const QPoint at = m_toggle - QPoint(12, 0);
        if (at.x() < 0 || at.y() < 0 || at.x() >= frame.width || at.y() >= frame.height)
            return false;
        const uint8_t *p = frame.bgra.data() + (size_t(at.y()) * frame.width + size_t(at.x())) * 4;
        return p[0] > 160 && p[2] < 120;
    }
    void click(const QPoint &at)
    {
        const QString session = kRemote + QStringLiteral(".Session");
        call(m_session, session, QStringLiteral("NotifyPointerMotionAbsolute"),
             {QVariant::fromValue(m_stream.path()), double(at.x()), double(at.y())});
        const int kLeft = 0x110; // BTN_LEFT
        call(m_session, session, QStringLiteral("NotifyPointerButton"), {kLeft, true});
        call(m_session, session, QStringLiteral("NotifyPointerButton"), {kLeft, false});
    }
    QDBusMessage call(const QString &path, const QString &interface, const QString &method, const QVariantList &args)
    {
        const QString service = interface.startsWith(kCast) ? kCast : kRemote;
        QDBusMessage m = QDBusMessage::createMethodCall(service, path, interface, method);
        m.setArguments(args);
        const QDBusMessage reply = m_bus.call(m, QDBus::Block, 5000);
        if (reply.type() != QDBusMessage::ReplyMessage)
            qWarning() << method << reply.errorMessage();
        return reply;
    }
    const QString kRemote = QStringLiteral("org.gnome.Mutter.RemoteDesktop");
    const QString kCast = QStringLiteral("org.gnome.Mutter.ScreenCast");
    QDBusConnection m_bus;
    QString m_session;
    QDBusObjectPath m_stream;
    QPoint m_toggle;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
};

} // namespace

class TestWaylandRemoteInput : public QObject
{
    Q_OBJECT

    platform::FakeServiceManager m_services;
    platform::ScopedBackend<platform::ServiceManager> m_useServices{&m_services};
    ReceiverPeer m_peer;
    PointerClient m_client;
    std::unique_ptr<DesktopUser> m_user;
    std::unique_ptr<pointercontrl> m_channel;

    bool send(const QByteArray &bytes)
    {
        return m_peer.call(QStringLiteral("input"), QStringLiteral("send"),
                           {{QStringLiteral("hex"), QString::fromLatin1(bytes.toHex())}})
                   .toObject()
                   .value(QStringLiteral("sent"))
                   .toInt() == bytes.size();
    }

private slots:
    void initTestCase()
    {
        Logging::Logger::instance().addDestination(Logging::MakeFunctorDestination(&toStderr));
        QVERIFY(platform::sessionType() == platform::SessionType::wayland);
        // Qt holds back the signals of a session bus first used on the main thread until that
        // thread's event loop has run once; this test's main thread mostly waits outside its
        // loop, while the input channel's thread waits for the portal's answers (signals).
        QVERIFY(QDBusConnection::sessionBus().isConnected());
        QCoreApplication::processEvents();
        QVERIFY(m_peer.start({QStringLiteral("--services"), QStringLiteral("input")}));
        QVERIFY2(m_client.start(), qPrintable(m_client.seen().join(QLatin1Char('\n'))));
    }

    void theRemoteDesktopPortalIsTheRoute()
    {
        platform::wayland::SystemInputProbe probe;
        QCOMPARE(int(platform::wayland::chooseInputRoute(probe)), int(platform::wayland::InputRoute::portal));
    }

    void theFirstKeysAndMoveWaitForTheUsersYes()
    {
        // The portal asks first (to cast the screen, whose size places the pointer, and to
        // control the keyboard and pointer): the user picks the monitor, allows remote
        // interaction and shares. On this screen the screen-share dialog has its monitor at 410 and the
        // remote-desktop one at 370, with the switch below; "Share" is top right.
        m_user = std::make_unique<DesktopUser>();
        QVERIFY(m_user->start({QPoint(683, 410), QPoint(683, 370), QPoint(872, 456), QPoint(895, 257)}, QPoint(872, 456)));
        m_channel = std::make_unique<pointercontrl>(m_peer.address());
        QVERIFY(m_peer.waitForRecords(QStringLiteral("input"), QStringLiteral("connected"), 1, 10000).size() >= 1);
        // Keys first, all at once: the desktop's keyboard for the session is new then, and a
        // key sent before the window has taken it up would be lost; those that queue behind
        // it while it waits must follow in order. (The key that brings the keyboard in, 240,
        // may reach the window too, and types nothing.)
        QVERIFY(send(msg::key(true, 0x61) + msg::key(false, 0x61) + msg::key(true, 0xFF1B) + msg::key(false, 0xFF1B) +
                     msg::key(true, 0xFFE1) + msg::key(true, 0x62) + msg::key(false, 0x62) + msg::key(false, 0xFFE1) +
                     msg::key(true, 0xFF51) + msg::key(false, 0xFF51) + msg::key(true, 0xFF8D) +
                     msg::key(false, 0xFF8D)));
        const QStringList expected{"key 30 down", "key 30 up",  "key 1 down",   "key 1 up",
                                   "key 42 down", "key 48 down", "key 48 up",   "key 42 up",
                                   "key 105 down", "key 105 up", "key 96 down", "key 96 up"};
        QStringList keys;
        while (keys.size() < expected.size()) {
            const QString line = m_client.waitFor(QStringLiteral("key "), keys.isEmpty() ? 60000 : 10000);
            if (line.isEmpty())
                break;
            if (!line.startsWith(QLatin1String("key 240 ")))
                keys << line;
        }
        QVERIFY2(keys == expected, qPrintable(m_client.seen().join(QLatin1Char('\n'))));
        // 960, 540 of the receiver's 1920 x 1080 is the middle of this 1366 x 768 screen; the
        // user's clicks are elsewhere.
        QVERIFY(send(msg::mouseLE(2, 960, 540)));
        const QString moved = m_client.waitFor(QStringLiteral("motion 683 384"), 60000);
        QVERIFY2(!moved.isEmpty(), qPrintable(m_client.seen().join(QLatin1Char('\n'))));
    }

    // The user has said yes (or the test failed): no more clicks from now on.
    void cleanup()
    {
        if (m_user)
            m_user->stopClicking();
    }

    // The middle is where the first test moved.
    void pointerLandsOnPixel_data() { msg::addPointerPixelRows(false); }
    void pointerLandsOnPixel()
    {
        QFETCH(QByteArray, message);
        QFETCH(QPoint, pixel);
        if (!m_channel)
            QSKIP("no remote-desktop session");
        QVERIFY(send(message));
        const QString expected = QStringLiteral("motion %1 %2").arg(pixel.x()).arg(pixel.y());
        QVERIFY2(!m_client.waitFor(expected).isEmpty(), qPrintable(m_client.seen().mid(m_client.seen().size() - 5).join(QLatin1Char('\n'))));
    }

    // Presses and releases in the order the receiver sent them, none lost.
    void buttonsReachTheWindowInOrder()
    {
        if (!m_channel)
            QSKIP("no remote-desktop session");
        QVERIFY(send(msg::mouseLE(0, 960, 540) + msg::mouseLE(1, 960, 540) + msg::mouseLE(4, 960, 540) +
                     msg::mouseLE(8, 960, 540) + msg::mouseLE(0, 960, 540) + msg::mouseLE(1, 960, 540)));
        QStringList buttons;
        for (int i = 0; i < 6; ++i)
            buttons << m_client.waitFor(QStringLiteral("button"));
        QCOMPARE(buttons, (QStringList{"button 272 down", "button 272 up", "button 273 down", "button 273 up",
                                       "button 272 down", "button 272 up"}));
    }

    // The screen cast that placed the pointer (the user shared the monitor for it) shows
    // this desktop, with the pointer where the receiver put it, told as cursor metadata.
    void theCastShowsTheWindowAndThePointer()
    {
        if (!m_channel)
            QSKIP("no remote-desktop session");
        std::shared_ptr<platform::wayland::PipeWireStream> stream;
        QCOMPARE(int(platform::wayland::PortalCapture::instance().stream(&stream)),
                 int(platform::wayland::PortalCapture::Result::ok));
        QCOMPARE(stream->size(), (platform::ScreenSize{1366, 768}));
        QVERIFY(send(msg::mouseLE(2, 1000, 500)));
        QVERIFY(!m_client.waitFor(QStringLiteral("motion 711 356")).isEmpty());
        bool visible = false;
        int x = -1, y = -1;
        QElapsedTimer timer;
        timer.start();
        platform::wayland::StreamFrame frame;
        // On a busy machine the desktop can leave out the news of a pointer that moved over
        // a still picture, and tells it with the next change only: the pointer is nudged
        // off and back then.
        qint64 nudged = 0;
        while (timer.elapsed() < 10000 && !(stream->pointer(&visible, &x, &y) && visible && x == 711 && y == 356)) {
            if (timer.elapsed() - nudged > 2000) {
                nudged = timer.elapsed();
                QVERIFY(send(msg::mouseLE(2, 1004, 504) + msg::mouseLE(2, 1000, 500)));
            }
            stream->waitFrame(frame.sequence, 200, frame);
        }
        QVERIFY(visible);
        QCOMPARE(QPoint(x, y), QPoint(711, 356));
        QCOMPARE(int(stream->waitFrame(0, 5000, frame)), int(platform::wayland::PipeWireStream::Result::ok));
        // The client's window colour, away from the pointer.
        const uint8_t *p = frame.bgra.data() + (size_t(100) * frame.width + 100) * 4;
        QCOMPARE(QColor(p[2], p[1], p[0]), QColor(0x30, 0x50, 0x70));
        QVERIFY(!frame.cursor.pixels.empty());
    }

    // A key of the receiver reaches the focused window as a press, then a release, of
    // its evdev key.
    void keysReachTheFocusedWindow_data()
    {
        QTest::addColumn<QByteArray>("message");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("'a'") << msg::key(true, 0x61) + msg::key(false, 0x61)
                                            << QStringList{"key 30 down", "key 30 up"};
        QTest::newRow("escape") << msg::key(true, 0xFF1B) + msg::key(false, 0xFF1B)
                                << QStringList{"key 1 down", "key 1 up"};
        QTest::newRow("'A' is its key without shift") << msg::key(true, 0x41) + msg::key(false, 0x41)
                                                      << QStringList{"key 30 down", "key 30 up"};
        QTest::newRow("left arrow, keypad enter")
            << msg::key(true, 0xFF51) + msg::key(false, 0xFF51) + msg::key(true, 0xFF8D) + msg::key(false, 0xFF8D)
            << QStringList{"key 105 down", "key 105 up", "key 96 down", "key 96 up"};
        QTest::newRow("held shift around a key")
            << msg::key(true, 0xFFE1) + msg::key(true, 0x62) + msg::key(false, 0x62) + msg::key(false, 0xFFE1)
            << QStringList{"key 42 down", "key 48 down", "key 48 up", "key 42 up"};
        QTest::newRow("typed 'x'") << msg::character(u'x') << QStringList{"key 45 down", "key 45 up"};
    }
    void keysReachTheFocusedWindow()
    {
        QFETCH(QByteArray, message);
        QFETCH(QStringList, expected);
        if (!m_channel)
            QSKIP("no remote-desktop session");
        QVERIFY(send(message));
        QStringList keys;
        while (keys.size() < expected.size()) {
            const QString line = m_client.waitFor(QStringLiteral("key"));
            if (line.isEmpty())
                break;
            keys << line;
        }
        QVERIFY2(keys == expected, qPrintable(m_client.seen().mid(m_client.seen().size() - 8).join(QLatin1Char('\n'))));
    }

    // A tap of the receiver (its reference 1920 x 1080 spread over this screen) reaches
    // the window as one press and its release; the first one too, though this desktop has
    // no touchscreen until it comes. A press heard twice is a double tap to the window.
    void tapsReachTheWindow()
    {
        if (!m_channel)
            QSKIP("no remote-desktop session");
        for (const QPoint &at : {QPoint(960, 540), QPoint(1000, 500)}) {
            QVERIFY(send(msg::touch(0, at.x(), at.y()) + msg::touch(1, at.x(), at.y())));
            const QStringList expected = at.x() == 960 ? QStringList{"683", "384"} : QStringList{"711", "356"};
            // Every event of a finger the window heard, in order: the press where the tap
            // was, the desktop's own word that the finger stays there, its release.
            const QStringList down = m_client.nextTouch().split(QLatin1Char(' '));
            QVERIFY2(down.size() == 5 && down[1] == QLatin1String("down") && down.mid(3) == expected,
                     qPrintable(m_client.seen().mid(m_client.seen().size() - 8).join(QLatin1Char('\n'))));
            // The desktop numbers the touches as it likes: the rest must be the down's.
            const QString stays = QStringLiteral("touch motion %1 %2").arg(down[2], expected.join(QLatin1Char(' ')));
            QString next;
            do
                next = m_client.nextTouch();
            while (next == stays);
            QVERIFY2(next == QStringLiteral("touch up ") + down[2],
                     qPrintable(m_client.seen().mid(m_client.seen().size() - 8).join(QLatin1Char('\n'))));
            // And nothing after it: a finger pressed again once the desktop had its
            // touchscreen would reach the window as a second tap (a double tap).
            const QString after = m_client.nextTouch(400);
            QVERIFY2(after.isEmpty(), qPrintable(m_client.seen().mid(m_client.seen().size() - 8).join(QLatin1Char('\n'))));
        }
    }

    void cleanupTestCase()
    {
        m_channel.reset();
        m_user.reset();
    }
};

QTEST_GUILESS_MAIN(TestWaylandRemoteInput)
#include "tst_wayland_remote_input.moc"
