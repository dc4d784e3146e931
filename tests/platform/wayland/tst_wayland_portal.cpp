// The screen-cast portal conversation against a scripted portal on a private
// session bus: consent asked once and a refusal kept, the restore token stored
// and handed back, the options asked for, a portal that never answers, no
// portal at all; the input channel, which gets ready on its own thread while the
// desktop asks its user; and the choice of the input route on a Wayland desktop.
#include "core/input/pointercontrl.h"
#include "core/stream/desktop_rtsp.h"
#include "inputmessages.h"
#include "owntime.h"
#include "platform/fake/fake_servicemanager.h"
#include "platform/linux/backends.h"
#include "platform/linux/portal_capture.h"
#include "platform/linux/portal_input.h"
#include "platform/linux/portal_screencast.h"
#include "platform/linux/wayland_input.h"
#include "receiverpeer.h"

#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusUnixFileDescriptor>
#include <QElapsedTimer>
#include <QFile>
#include <QMutex>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QtTest>

#include <atomic>

#include <linux/input-event-codes.h>

#include <fcntl.h>
#include <unistd.h>

using platform::wayland::PortalCapture;
using platform::wayland::ScreenCastPortal;
using platform::wayland::SeatWatch;

namespace {
// A seat that has a keyboard or a touchscreen, or has none until some time after it was
// first asked about it.
class FakeSeat : public SeatWatch
{
public:
    struct Answer
    {
        Presence first = Presence::present;
        int showsAfterMs = 0; // < 0: it never comes
        QElapsedTimer asked;
    };
    FakeSeat(Device device, Presence first, int showsAfterMs)
    {
        m_answers[int(device)].first = first;
        m_answers[int(device)].showsAfterMs = showsAfterMs;
    }
    Presence has(Device device) override
    {
        ++queries;
        Answer &a = m_answers[int(device)];
        if (!a.asked.isValid()) {
            a.asked.start();
            return a.first;
        }
        if (a.first == Presence::absent)
            return a.showsAfterMs >= 0 && a.asked.elapsed() >= a.showsAfterMs ? Presence::present : Presence::absent;
        return a.first;
    }

    // Every question of every seat, for a test to tell a wait for the seat from none.
    static std::atomic<int> queries;

private:
    Answer m_answers[3];
};
std::atomic<int> FakeSeat::queries{0};
} // namespace

struct CastStream
{
    uint node = 0;
    QVariantMap props;
};
Q_DECLARE_METATYPE(CastStream)

struct CastSize
{
    int width = 0, height = 0;
};
Q_DECLARE_METATYPE(CastSize)

QDBusArgument &operator<<(QDBusArgument &arg, const CastSize &s)
{
    arg.beginStructure();
    arg << s.width << s.height;
    arg.endStructure();
    return arg;
}
const QDBusArgument &operator>>(const QDBusArgument &arg, CastSize &s)
{
    arg.beginStructure();
    arg >> s.width >> s.height;
    arg.endStructure();
    return arg;
}

QDBusArgument &operator<<(QDBusArgument &arg, const CastStream &s)
{
    arg.beginStructure();
    arg << s.node << s.props;
    arg.endStructure();
    return arg;
}
const QDBusArgument &operator>>(const QDBusArgument &arg, CastStream &s)
{
    arg.beginStructure();
    arg >> s.node >> s.props;
    arg.endStructure();
    return arg;
}

namespace {

const char *kFakeConnection = "fake-portal";

QDBusConnection fakeBus()
{
    return QDBusConnection(QString::fromLatin1(kFakeConnection));
}

// What the scripted portal answers, and what it was asked; shared with its thread.
struct Script
{
    QMutex lock;
    uint startResponse = 0;  // 0 granted, 1 refused, 2 failed
    bool answerStart = true; // false: the dialog stays open until the test answers it
    QString tokenToGive;
    uint deviceTypes = 3;    // remote desktop: keyboard and pointer
    int starts = 0;
    int closes = 0;
    int withdrawn = 0; // questions closed before the user answered
    QList<QVariantMap> selectOptions;
    QList<QVariantMap> deviceOptions;
    QStringList sessions;                 // every session a request named, in order
    QList<QPair<QString, QVariantList>> events; // remote-desktop input, in order
    // The questions still open: their request paths, and what a yes would answer.
    QList<QPair<QString, QVariantMap>> held;
};

Script gScript;

QString senderPart(const QDBusMessage &msg)
{
    QString s = msg.service();
    return s.remove(0, 1).replace(QLatin1Char('.'), QLatin1Char('_'));
}

void respond(const QString &path, uint code, const QVariantMap &results)
{
    QDBusMessage signal = QDBusMessage::createSignal(path, QStringLiteral("org.freedesktop.portal.Request"),
                                                     QStringLiteral("Response"));
    signal << code << results;
    fakeBus().send(signal);
}

QString requestPath(const QDBusMessage &msg, const QVariantMap &options)
{
    return QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2")
        .arg(senderPart(msg), options.value(QStringLiteral("handle_token")).toString());
}

class FakeSession : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Session")
public slots:
    void Close()
    {
        QMutexLocker l(&gScript.lock);
        ++gScript.closes;
    }
};

// A question still open: the asker may close it.
class FakeRequest : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Request")
public:
    explicit FakeRequest(QObject *parent) : QObject(parent) {}
public slots:
    void Close()
    {
        QMutexLocker l(&gScript.lock);
        ++gScript.withdrawn;
    }
};

QDBusObjectPath createSession(const QVariantMap &options, const QDBusMessage &msg)
{
    const QString session = QStringLiteral("/org/freedesktop/portal/desktop/session/%1/%2")
                                .arg(senderPart(msg), options.value(QStringLiteral("session_handle_token")).toString());
    fakeBus().registerObject(session, new FakeSession, QDBusConnection::ExportAllSlots);
    // Answered before the reply goes out: the caller must already listen.
    const QString path = requestPath(msg, options);
    respond(path, 0, {{QStringLiteral("session_handle"), session}});
    return QDBusObjectPath(path);
}

// Answers a consent question as the script says, or leaves it open (the caller holds the script's lock).
void answerOrHold(QObject *parent, const QString &path, const QVariantMap &results)
{
    if (gScript.answerStart) {
        const uint code = gScript.startResponse;
        QTimer::singleShot(0, [path, code, results] { respond(path, code, code == 0 ? results : QVariantMap()); });
        return;
    }
    fakeBus().registerObject(path, new FakeRequest(parent), QDBusConnection::ExportAllSlots);
    gScript.held << qMakePair(path, results);
}

class ScreenCastAdaptor : public QDBusAbstractAdaptor
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.ScreenCast")
    Q_PROPERTY(uint AvailableSourceTypes READ sourceTypes)
    Q_PROPERTY(uint AvailableCursorModes READ cursorModes)
    Q_PROPERTY(uint version READ version)
public:
    explicit ScreenCastAdaptor(QObject *parent) : QDBusAbstractAdaptor(parent) {}
    uint sourceTypes() const { return 1; }
    uint cursorModes() const { return 1 | 2 | 4; }
    uint version() const { return 4; }

public slots:
    QDBusObjectPath CreateSession(const QVariantMap &options, const QDBusMessage &msg)
    {
        return createSession(options, msg);
    }

    QDBusObjectPath SelectSources(const QDBusObjectPath &session, const QVariantMap &options, const QDBusMessage &msg)
    {
        {
            QMutexLocker l(&gScript.lock);
            gScript.selectOptions << options;
            gScript.sessions << session.path();
        }
        const QString path = requestPath(msg, options);
        QTimer::singleShot(0, [path] { respond(path, 0, {}); });
        return QDBusObjectPath(path);
    }

    QDBusObjectPath Start(const QDBusObjectPath &, const QString &, const QVariantMap &options, const QDBusMessage &msg)
    {
        QMutexLocker l(&gScript.lock);
        ++gScript.starts;
        const QString path = requestPath(msg, options);
        QVariantMap results;
        CastStream stream;
        stream.node = 42;
        results.insert(QStringLiteral("streams"), QVariant::fromValue(QList<CastStream>{stream}));
        if (!gScript.tokenToGive.isEmpty())
            results.insert(QStringLiteral("restore_token"), gScript.tokenToGive);
        answerOrHold(this, path, results);
        return QDBusObjectPath(path);
    }

    QDBusUnixFileDescriptor OpenPipeWireRemote(const QDBusObjectPath &, const QVariantMap &)
    {
        // Not a PipeWire remote: the stream that follows fails, after the grant was taken.
        const int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        QDBusUnixFileDescriptor out(fd);
        ::close(fd);
        return out;
    }
};

class RemoteDesktopAdaptor : public QDBusAbstractAdaptor
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.RemoteDesktop")
    Q_PROPERTY(uint AvailableDeviceTypes READ deviceTypes)
public:
    explicit RemoteDesktopAdaptor(QObject *parent) : QDBusAbstractAdaptor(parent) {}
    uint deviceTypes() const
    {
        QMutexLocker l(&gScript.lock);
        return gScript.deviceTypes;
    }

public slots:
    QDBusObjectPath CreateSession(const QVariantMap &options, const QDBusMessage &msg)
    {
        return createSession(options, msg);
    }

    QDBusObjectPath SelectDevices(const QDBusObjectPath &session, const QVariantMap &options, const QDBusMessage &msg)
    {
        {
            QMutexLocker l(&gScript.lock);
            gScript.deviceOptions << options;
            gScript.sessions << session.path();
        }
        const QString path = requestPath(msg, options);
        QTimer::singleShot(0, [path] { respond(path, 0, {}); });
        return QDBusObjectPath(path);
    }

    QDBusObjectPath Start(const QDBusObjectPath &session, const QString &, const QVariantMap &options,
                          const QDBusMessage &msg)
    {
        QMutexLocker l(&gScript.lock);
        ++gScript.starts;
        gScript.sessions << session.path();
        const QString path = requestPath(msg, options);
        CastStream stream;
        stream.node = 42;
        stream.props.insert(QStringLiteral("size"), QVariant::fromValue(CastSize{1280, 720}));
        const QVariantMap results{{QStringLiteral("devices"), gScript.deviceTypes},
                                  {QStringLiteral("streams"), QVariant::fromValue(QList<CastStream>{stream})}};
        answerOrHold(this, path, results);
        return QDBusObjectPath(path);
    }

    void NotifyPointerMotion(const QDBusObjectPath &, const QVariantMap &, double dx, double dy)
    {
        record(QStringLiteral("relative motion"), {dx, dy});
    }
    void NotifyPointerMotionAbsolute(const QDBusObjectPath &, const QVariantMap &, uint stream, double x, double y)
    {
        record(QStringLiteral("motion"), {stream, x, y});
    }
    void NotifyPointerButton(const QDBusObjectPath &, const QVariantMap &, int button, uint state)
    {
        record(QStringLiteral("button"), {button, state});
    }
    void NotifyPointerAxisDiscrete(const QDBusObjectPath &, const QVariantMap &, uint axis, int steps)
    {
        record(QStringLiteral("axis"), {axis, steps});
    }
    void NotifyKeyboardKeycode(const QDBusObjectPath &, const QVariantMap &, int keycode, uint state)
    {
        record(QStringLiteral("keycode"), {keycode, state});
    }
    void NotifyKeyboardKeysym(const QDBusObjectPath &, const QVariantMap &, int keysym, uint state)
    {
        record(QStringLiteral("keysym"), {keysym, state});
    }

    void NotifyTouchDown(const QDBusObjectPath &, const QVariantMap &, uint stream, uint slot, double x, double y)
    {
        record(QStringLiteral("touch down"), {stream, slot, x, y});
    }
    void NotifyTouchMotion(const QDBusObjectPath &, const QVariantMap &, uint stream, uint slot, double x, double y)
    {
        record(QStringLiteral("touch motion"), {stream, slot, x, y});
    }
    void NotifyTouchUp(const QDBusObjectPath &, const QVariantMap &, uint slot)
    {
        record(QStringLiteral("touch up"), {slot});
    }

private:
    static void record(const QString &what, const QVariantList &args)
    {
        QMutexLocker l(&gScript.lock);
        gScript.events << qMakePair(what, args);
    }
};

// Answers on a thread of its own, so that the blocking calls under test get their replies.
class FakePortal
{
public:
    FakePortal()
    {
        m_thread.start();
        m_object = new QObject;
        new ScreenCastAdaptor(m_object);
        new RemoteDesktopAdaptor(m_object);
        m_object->moveToThread(&m_thread);
        QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QString::fromLatin1(kFakeConnection));
        const bool registered = bus.registerObject(QString::fromLatin1(ScreenCastPortal::kPath), m_object,
                                                   QDBusConnection::ExportAdaptors);
        const bool named = bus.registerService(QString::fromLatin1(ScreenCastPortal::kService));
        if (!registered || !named)
            qWarning() << "fake portal:" << registered << named << bus.lastError().message();
        m_ok = registered && named;
    }
    ~FakePortal()
    {
        fakeBus().unregisterService(QString::fromLatin1(ScreenCastPortal::kService));
        QDBusConnection::disconnectFromBus(QString::fromLatin1(kFakeConnection));
        m_object->deleteLater(); // on its own thread, before that thread ends
        m_thread.quit();
        m_thread.wait();
    }
    bool ok() const { return m_ok; }

private:
    QThread m_thread;
    QObject *m_object = nullptr;
    bool m_ok = false;
};

QString storedToken()
{
    QSettings settings(platform::wayland::restoreTokenFile(), QSettings::IniFormat);
    return settings.value(QStringLiteral("screencast/restore_token")).toString();
}

std::unique_ptr<PortalCapture> makeCapture(int consentMs = 5000)
{
    return std::make_unique<PortalCapture>(
        std::make_unique<ScreenCastPortal>(QDBusConnection::sessionBus(), 5000, consentMs), 500);
}

// Touch through a remote-desktop session of the test's own, as the desktop's touch backend does.
class SessionTouch : public platform::Touch
{
public:
    explicit SessionTouch(platform::wayland::PortalInput &input) : m_input(input) {}
    Result initialize(int maxContacts, const QSize &screen, QString *reason) override
    {
        return m_input.touchInitialize(maxContacts, screen, reason);
    }
    Result inject(const QVector<Contact> &contacts) override { return m_input.touchInject(contacts); }

private:
    platform::wayland::PortalInput &m_input;
};

class ScriptedProbe : public platform::wayland::InputProbe
{
public:
    ScriptedProbe(bool portal, bool uinput) : m_portal(portal), m_uinput(uinput) {}
    bool remoteDesktopOffered() override { return m_portal; }
    bool uinputWritable() override { return m_uinput; }

private:
    bool m_portal, m_uinput;
};

} // namespace

class TestWaylandPortal : public QObject
{
    Q_OBJECT

    std::unique_ptr<FakePortal> m_portal;

    void resetScript()
    {
        QMutexLocker l(&gScript.lock);
        gScript.startResponse = 0;
        gScript.answerStart = true;
        gScript.tokenToGive.clear();
        gScript.deviceTypes = 3;
        gScript.starts = 0;
        gScript.closes = 0;
        gScript.withdrawn = 0;
        gScript.selectOptions.clear();
        gScript.deviceOptions.clear();
        gScript.sessions.clear();
        gScript.events.clear();
        gScript.held.clear();
    }

    // Answers the questions still open: yes (with what the portal gives) or no.
    static int answerHeld(bool yes)
    {
        QMutexLocker l(&gScript.lock);
        for (const auto &question : gScript.held)
            respond(question.first, yes ? 0 : 1, yes ? question.second : QVariantMap());
        const int answered = gScript.held.size();
        gScript.held.clear();
        return answered;
    }

    int startsAsked()
    {
        QMutexLocker l(&gScript.lock);
        return gScript.starts;
    }

    int eventCount()
    {
        QMutexLocker l(&gScript.lock);
        return gScript.events.size();
    }

    // The portal heard these first, in this order (the caller holds the script's lock).
    static void verifyEvents(const QList<QPair<QString, QVariantList>> &expected)
    {
        QVERIFY(gScript.events.size() >= expected.size());
        for (int i = 0; i < expected.size(); ++i) {
            QCOMPARE(gScript.events[i].first, expected[i].first);
            QCOMPARE(gScript.events[i].second, expected[i].second);
        }
    }

private slots:
    void initTestCase()
    {
        qDBusRegisterMetaType<CastStream>();
        qDBusRegisterMetaType<QList<CastStream>>();
        qDBusRegisterMetaType<CastSize>();
        QVERIFY(QDBusConnection::sessionBus().isConnected());
    }

    void withoutAPortalTheCastIsUnavailable()
    {
        ScreenCastPortal portal(QDBusConnection::sessionBus(), 2000, 2000);
        QVERIFY(!portal.available());
        ScreenCastPortal::Grant grant;
        QString error;
        QCOMPARE(int(portal.start(QString(), &grant, &error)), int(ScreenCastPortal::Result::unavailable));
        QVERIFY(!makeCapture()->usable());
        platform::wayland::SystemInputProbe probe(QDBusConnection::sessionBus(), QStringLiteral("/nonexistent/uinput"));
        QVERIFY(!probe.remoteDesktopOffered());
    }

    void startFake()
    {
        m_portal = std::make_unique<FakePortal>();
        QVERIFY(m_portal->ok());
        resetScript();
    }

    void theTokenIsStoredAndHandedBack()
    {
        if (!platform::wayland::pipeWireBuilt())
            QSKIP("built without PipeWire: the cast is never asked for");
        resetScript();
        gScript.tokenToGive = QStringLiteral("token-1");
        std::unique_ptr<PortalCapture> capture = makeCapture();
        std::shared_ptr<platform::wayland::PipeWireStream> stream;
        // The grant comes; the stream behind it does not (not a PipeWire remote).
        QCOMPARE(int(capture->stream(&stream)), int(PortalCapture::Result::error));
        QCOMPARE(storedToken(), QStringLiteral("token-1"));
        // Read and write for the user, nothing for group and others.
        QCOMPARE(int(QFile::permissions(platform::wayland::restoreTokenFile()) & 0x0777), 0x600);
        {
            QMutexLocker l(&gScript.lock);
            QCOMPARE(gScript.selectOptions.size(), 1);
            const QVariantMap &o = gScript.selectOptions.first();
            QVERIFY(!o.contains(QStringLiteral("restore_token")));
            QCOMPARE(o.value(QStringLiteral("types")).toUInt(), 1u);            // a monitor
            QCOMPARE(o.value(QStringLiteral("multiple")).toBool(), false);
            QCOMPARE(o.value(QStringLiteral("cursor_mode")).toUInt(), 4u);      // the pointer as metadata
            QCOMPARE(o.value(QStringLiteral("persist_mode")).toUInt(), 2u);
            QCOMPARE(gScript.closes, 1); // the failed session is not left open
            gScript.tokenToGive.clear();
        }
        // The next start hands the token back; a start that gives none leaves none behind.
        QCOMPARE(int(capture->stream(&stream)), int(PortalCapture::Result::error));
        {
            QMutexLocker l(&gScript.lock);
            QCOMPARE(gScript.selectOptions.size(), 2);
            QCOMPARE(gScript.selectOptions.last().value(QStringLiteral("restore_token")).toString(),
                     QStringLiteral("token-1"));
        }
        QVERIFY(storedToken().isEmpty());
    }

    void aPortalThatNeverAnswersIsAnError()
    {
        if (!platform::wayland::pipeWireBuilt())
            QSKIP("built without PipeWire: the cast is never asked for");
        resetScript();
        gScript.answerStart = false;
        std::unique_ptr<PortalCapture> capture = makeCapture(700);
        std::shared_ptr<platform::wayland::PipeWireStream> stream;
        QElapsedTimer timer;
        timer.start();
        QCOMPARE(int(capture->stream(&stream)), int(PortalCapture::Result::error));
        QVERIFY(timer.elapsed() >= 650);
        QVERIFY(timer.elapsed() < 5000);
        QVERIFY(!capture->refused()); // no answer is not a no: a later stream asks again
        QMutexLocker l(&gScript.lock);
        QCOMPARE(gScript.withdrawn, 1); // no dialog is left behind
    }

    void inputGoesThroughARemoteDesktopSession()
    {
        resetScript();
        platform::wayland::PortalInput input(
            std::make_unique<ScreenCastPortal>(QDBusConnection::sessionBus(), 5000, 5000));
        using platform::Input;
        QCOMPARE(int(input.mouse(Input::MouseMove | Input::Absolute, 65535, 0, 0)), int(Input::Result::ok));
        QCOMPARE(int(input.mouse(Input::LeftDown, 0, 0, 0)), int(Input::Result::ok));
        QCOMPARE(int(input.mouse(Input::Wheel, 0, 0, 120)), int(Input::Result::ok));
        QCOMPARE(int(input.key('A', false, false)), int(Input::Result::ok));
        QCOMPARE(int(input.key(0xFF, false, false)), int(Input::Result::unmapped));
        QCOMPARE(int(input.unicode(u'\u00e9', false)), int(Input::Result::ok));
        QCOMPARE(int(input.unicode(u'\xd83d', false)), int(Input::Result::ok)); // U+1F600 in two halves
        QCOMPARE(int(input.unicode(u'\xde00', false)), int(Input::Result::ok));
        QCOMPARE(input.screenRect(), QRect(0, 0, 1280, 720));
        QTRY_COMPARE(eventCount(), 8);

        QMutexLocker l(&gScript.lock);
        const QList<QPair<QString, QVariantList>> expected = {
            // The keyboard is brought onto the desktop's seat first, by a key that types nothing.
            {QStringLiteral("keycode"), {KEY_UNKNOWN, 1u}},
            {QStringLiteral("keycode"), {KEY_UNKNOWN, 0u}},
            {QStringLiteral("motion"), {42u, 1279.0, 0.0}},   // the right edge of the selected monitor
            {QStringLiteral("button"), {BTN_LEFT, 1u}},
            {QStringLiteral("axis"), {0u, -1}},               // one notch away from the user: up
            {QStringLiteral("keycode"), {KEY_A, 1u}},
            {QStringLiteral("keysym"), {0xe9, 1u}},
            {QStringLiteral("keysym"), {0x0101f600, 1u}},
        };
        verifyEvents(expected);
        QCOMPARE(gScript.starts, 1); // asked once for the whole session
        QCOMPARE(gScript.deviceOptions.first().value(QStringLiteral("types")).toUInt(), 3u);
        // The monitor for the pointer is selected in the same session.
        QCOMPARE(gScript.sessions.size(), 3);
        QCOMPARE(QSet<QString>(gScript.sessions.begin(), gScript.sessions.end()).size(), 1);
    }

    void aRefusedRemoteDesktopIsUnavailableAndNotAskedAgain()
    {
        resetScript();
        gScript.startResponse = 1;
        platform::wayland::PortalInput input(
            std::make_unique<ScreenCastPortal>(QDBusConnection::sessionBus(), 5000, 5000));
        using platform::Input;
        QCOMPARE(int(input.mouse(Input::MouseMove, 1, 1, 0)), int(Input::Result::unavailable));
        QCOMPARE(int(input.key('A', false, true)), int(Input::Result::unavailable));
        QMutexLocker l(&gScript.lock);
        QCOMPARE(gScript.starts, 1);
        QVERIFY(gScript.events.isEmpty());
    }

    void touchGoesThroughTheSameSessionWhenOffered()
    {
        using platform::Touch;
        {
            resetScript();
            // Keyboard and pointer only: no touch.
            platform::wayland::PortalInput input(
                std::make_unique<ScreenCastPortal>(QDBusConnection::sessionBus(), 5000, 5000));
            QString reason;
            QCOMPARE(int(input.touchInitialize(2, QSize(1280, 720), &reason)), int(Touch::Result::unavailable));
            QVERIFY(!reason.isEmpty());
        }
        resetScript();
        gScript.deviceTypes = 7;
        platform::wayland::PortalInput input(std::make_unique<ScreenCastPortal>(QDBusConnection::sessionBus(), 5000, 5000));
        QString reason;
        QCOMPARE(int(input.touchInitialize(2, QSize(640, 360), &reason)), int(Touch::Result::ok));
        Touch::Contact finger;
        finger.location = QPoint(320, 180); // the middle of the screen given
        finger.flags = Touch::kDown;
        QCOMPARE(int(input.touchInject({finger})), int(Touch::Result::ok));
        QCOMPARE(int(input.touchInject({finger})), int(Touch::Result::error)); // already down
        finger.flags = Touch::kUpdate;
        finger.location = QPoint(0, 0);
        QCOMPARE(int(input.touchInject({finger})), int(Touch::Result::ok));
        finger.flags = Touch::kUp;
        QCOMPARE(int(input.touchInject({finger})), int(Touch::Result::ok));
        QCOMPARE(int(input.touchInject({finger})), int(Touch::Result::error)); // not down any more
        finger.id = 2;
        finger.flags = Touch::kDown;
        QCOMPARE(int(input.touchInject({finger})), int(Touch::Result::error)); // beyond the two contacts
        QTRY_COMPARE(eventCount(), 5);

        QMutexLocker l(&gScript.lock);
        QCOMPARE(gScript.deviceOptions.first().value(QStringLiteral("types")).toUInt(), 7u);
        const QList<QPair<QString, QVariantList>> expected = {
            {QStringLiteral("keycode"), {KEY_UNKNOWN, 1u}}, // the keyboard brought onto the seat
            {QStringLiteral("keycode"), {KEY_UNKNOWN, 0u}},
            {QStringLiteral("touch down"), {42u, 0u, 640.0, 360.0}}, // placed on the 1280x720 monitor
            {QStringLiteral("touch motion"), {42u, 0u, 0.0, 0.0}},
            {QStringLiteral("touch up"), {0u}},
        };
        verifyEvents(expected);
    }

    // The first key waits for the seat to show the session's keyboard and for the window to
    // take it up; only a seat without a keyboard gets the key that brings one in.
    void theFirstKeyWaitsForTheSeatsKeyboard_data()
    {
        QTest::addColumn<int>("first");
        QTest::addColumn<int>("showsAfterMs");
        QTest::addColumn<bool>("broughtIn");
        QTest::addColumn<int>("atLeastMs");
        QTest::addColumn<int>("atMostMs");
        const int present = int(SeatWatch::Presence::present), absent = int(SeatWatch::Presence::absent);
        // A keyboard of the desktop's own: the key goes at once.
        QTest::newRow("a keyboard on the seat") << present << 0 << false << 0 << 700;
        // Shown 400 ms after the session started, then 250 ms for the window.
        QTest::newRow("shown later") << absent << 400 << true << 650 << 2500;
        // Given up 3 s after the session started.
        QTest::newRow("never shown") << absent << -1 << true << 3000 << 6000;
        // No display to ask: one second after the session started.
        QTest::newRow("no display") << int(SeatWatch::Presence::unknown) << 0 << true << 1000 << 3000;
    }
    void theFirstKeyWaitsForTheSeatsKeyboard()
    {
        QFETCH(int, first);
        QFETCH(int, showsAfterMs);
        QFETCH(bool, broughtIn);
        QFETCH(int, atLeastMs);
        QFETCH(int, atMostMs);
        resetScript();
        platform::wayland::PortalInput input(std::make_unique<ScreenCastPortal>(QDBusConnection::sessionBus(), 5000, 5000),
                                             std::make_unique<FakeSeat>(SeatWatch::Device::keyboard, SeatWatch::Presence(first), showsAfterMs));
        using platform::Input;
        QElapsedTimer timer;
        timer.start();
        QCOMPARE(int(input.key('A', false, false)), int(Input::Result::ok)); // the session starts with it
        const qint64 firstMs = timer.elapsed();
        QVERIFY2(firstMs >= atLeastMs && firstMs <= atMostMs, qPrintable(QString::number(firstMs)));
        timer.restart();
        QCOMPARE(int(input.key('A', false, true)), int(Input::Result::ok));
        QVERIFY(timer.elapsed() < 500); // later keys do not wait
        QList<QPair<QString, QVariantList>> expected;
        if (broughtIn)
            expected << qMakePair(QStringLiteral("keycode"), QVariantList{KEY_UNKNOWN, 1u})
                     << qMakePair(QStringLiteral("keycode"), QVariantList{KEY_UNKNOWN, 0u});
        expected << qMakePair(QStringLiteral("keycode"), QVariantList{KEY_A, 1u})
                 << qMakePair(QStringLiteral("keycode"), QVariantList{KEY_A, 0u});
        QTRY_COMPARE(eventCount(), expected.size());
        QMutexLocker l(&gScript.lock);
        verifyEvents(expected);
    }

    // A seat without a pointer gets one by a move by nothing at the session's start, and
    // the first press waits until the seat shows it.
    void theFirstPressWaitsForTheSeatsPointer_data()
    {
        QTest::addColumn<int>("first");
        QTest::addColumn<int>("showsAfterMs");
        QTest::addColumn<int>("atLeastMs");
        QTest::addColumn<int>("atMostMs");
        QTest::newRow("a pointer on the seat") << int(SeatWatch::Presence::present) << 0 << 0 << 700;
        QTest::newRow("shown later") << int(SeatWatch::Presence::absent) << 300 << 550 << 2500;
    }
    void theFirstPressWaitsForTheSeatsPointer()
    {
        QFETCH(int, first);
        QFETCH(int, showsAfterMs);
        QFETCH(int, atLeastMs);
        QFETCH(int, atMostMs);
        resetScript();
        platform::wayland::PortalInput input(
            std::make_unique<ScreenCastPortal>(QDBusConnection::sessionBus(), 5000, 5000),
            std::make_unique<FakeSeat>(SeatWatch::Device::pointer, SeatWatch::Presence(first), showsAfterMs));
        using platform::Input;
        QElapsedTimer timer;
        timer.start();
        QCOMPARE(int(input.mouse(Input::MouseMove | Input::Absolute | Input::LeftDown, 0, 0, 0)), int(Input::Result::ok));
        const qint64 firstMs = timer.elapsed();
        QVERIFY2(firstMs >= atLeastMs && firstMs <= atMostMs, qPrintable(QString::number(firstMs)));
        timer.restart();
        QCOMPARE(int(input.mouse(Input::LeftUp, 0, 0, 0)), int(Input::Result::ok));
        QVERIFY(timer.elapsed() < 500);
        QStringList kinds;
        QTRY_COMPARE(eventCount(), first == int(SeatWatch::Presence::absent) ? 4 : 3);
        QMutexLocker l(&gScript.lock);
        for (const auto &e : gScript.events)
            kinds << e.first;
        const QStringList press{"motion", "button", "button"};
        QCOMPARE(kinds, first == int(SeatWatch::Presence::absent) ? QStringList{"relative motion"} + press : press);
    }

    // No touch stands for nothing: the first one of a session on a seat without a
    // touchscreen brings it in, and once the seat shows it the finger touches again.
    void theFirstTouchIsPressedAgainOnceTheSeatHasATouchscreen_data()
    {
        QTest::addColumn<int>("first");
        QTest::addColumn<int>("showsAfterMs");
        QTest::addColumn<bool>("pressedAgain");
        QTest::addColumn<int>("atLeastMs");
        QTest::addColumn<int>("atMostMs");
        QTest::newRow("a touchscreen on the seat") << int(SeatWatch::Presence::present) << 0 << false << 0 << 700;
        QTest::newRow("shown later") << int(SeatWatch::Presence::absent) << 300 << true << 550 << 2500;
        QTest::newRow("never shown") << int(SeatWatch::Presence::absent) << -1 << false << 3000 << 6000;
        QTest::newRow("no display") << int(SeatWatch::Presence::unknown) << 0 << false << 0 << 700;
    }
    void theFirstTouchIsPressedAgainOnceTheSeatHasATouchscreen()
    {
        using platform::Touch;
        QFETCH(int, first);
        QFETCH(int, showsAfterMs);
        QFETCH(bool, pressedAgain);
        QFETCH(int, atLeastMs);
        QFETCH(int, atMostMs);
        resetScript();
        gScript.deviceTypes = 7;
        platform::wayland::PortalInput input(
            std::make_unique<ScreenCastPortal>(QDBusConnection::sessionBus(), 5000, 5000),
            std::make_unique<FakeSeat>(SeatWatch::Device::touch, SeatWatch::Presence(first), showsAfterMs));
        QString reason;
        QCOMPARE(int(input.touchInitialize(1, QSize(640, 360), &reason)), int(Touch::Result::ok));
        Touch::Contact finger;
        finger.location = QPoint(320, 180);
        finger.flags = Touch::kDown;
        QElapsedTimer timer;
        timer.start();
        QCOMPARE(int(input.touchInject({finger})), int(Touch::Result::ok));
        const qint64 downMs = timer.elapsed();
        QVERIFY2(downMs >= atLeastMs && downMs <= atMostMs, qPrintable(QString::number(downMs)));
        // Only the first touch waits for the seat: the later ones never ask it.
        const int asked = FakeSeat::queries;
        finger.flags = Touch::kUp;
        QCOMPARE(int(input.touchInject({finger})), int(Touch::Result::ok));
        finger.flags = Touch::kDown;
        QCOMPARE(int(input.touchInject({finger})), int(Touch::Result::ok));
        QCOMPARE(int(FakeSeat::queries), asked);

        const QPair<QString, QVariantList> down{QStringLiteral("touch down"), {42u, 0u, 640.0, 360.0}};
        const QPair<QString, QVariantList> up{QStringLiteral("touch up"), {0u}};
        QList<QPair<QString, QVariantList>> expected{down};
        if (pressedAgain)
            expected << up << down;
        expected << up << down;
        QTRY_COMPARE(eventCount(), expected.size());
        QMutexLocker l(&gScript.lock);
        verifyEvents(expected);
    }

    void keysymsOfCharacters()
    {
        QCOMPARE(platform::wayland::PortalInput::keysymFor('a'), int('a'));
        QCOMPARE(platform::wayland::PortalInput::keysymFor(0xe9), 0xe9);
        QCOMPARE(platform::wayland::PortalInput::keysymFor(0x4e2d), 0x01004e2d);
        QCOMPARE(platform::wayland::PortalInput::keysymFor(0x0d), 0x0100000d);
    }

    // A stream stopped while the desktop asks its user to share the screen (the video
    // pipeline asks for the screen's size) ends at once, not when the question times out
    // after minutes: its owner can start the next one. The question is withdrawn, and
    // neither an error nor a success is reported.
    void aStreamStoppedWhileTheUserIsAskedEnds()
    {
        if (!platform::wayland::pipeWireBuilt())
            QSKIP("built without PipeWire: the cast is never asked for");
        resetScript();
        gScript.answerStart = false;
        platform::ScopedBackend<platform::Screen> useScreen(&platform::backends::waylandScreen());
        ReceiverPeer peer;
        QVERIFY(peer.start({QStringLiteral("--services"), QStringLiteral("rtsp,video,input")}));
        desktop_rtsp rtsp(peer.address().toLocal8Bit().constData());
        QSignalSpy errors(&rtsp, &desktop_rtsp::onStreamError);
        QSignalSpy success(&rtsp, &desktop_rtsp::onStreamSuccess);
        QSignalSpy ended(&rtsp, &desktop_rtsp::streamEnded);
        rtsp.startRTSP();
        QTRY_COMPARE_WITH_TIMEOUT(startsAsked(), 1, 15000);
        QVERIFY(rtsp.requestStop());
        // The question would stay open for 120 s.
        QVERIFY(ended.wait(10000));
        QCOMPARE(errors.count(), 0);
        QCOMPARE(success.count(), 0);
        QMutexLocker l(&gScript.lock);
        QCOMPARE(gScript.withdrawn, 1);
    }

    // Making the input channel asks nothing of the desktop on the maker's thread (the
    // stream's, or a window's): the channel gets ready on its own thread, where the
    // desktop may ask its user to share the screen (for the size that places the
    // pointer) and to allow remote control. The maker's event loop runs on meanwhile;
    // what the receiver sends waits and follows in order once the user said yes, and
    // ending the channel withdraws the question.
    void makingTheInputChannelWaitsForNoAnswer_data()
    {
        QTest::addColumn<bool>("answered");
        QTest::newRow("ended while the user is asked") << false;
        QTest::newRow("the user says yes") << true;
    }
    void makingTheInputChannelWaitsForNoAnswer()
    {
        QFETCH(bool, answered);
        resetScript();
        gScript.answerStart = false;
        platform::wayland::PortalInput input(
            std::make_unique<ScreenCastPortal>(QDBusConnection::sessionBus(), 5000, 60000),
            std::make_unique<FakeSeat>(SeatWatch::Device::keyboard, SeatWatch::Presence::present, 0));
        SessionTouch touch(input);
        platform::ScopedBackend<platform::Input> useInput(&input);
        platform::ScopedBackend<platform::Touch> useTouch(&touch);
        platform::FakeServiceManager services;
        platform::ScopedBackend<platform::ServiceManager> useServices(&services);
        ReceiverPeer peer;
        QVERIFY(peer.start({QStringLiteral("--services"), QStringLiteral("input")}));

        // A maker that waits for the answer would wait for minutes: the question is
        // refused 1 s after it was put, so that it comes back and the test can tell.
        bool answeredWhileMaking = false;
        QElapsedTimer heldFor;
        QTimer answerer;
        connect(&answerer, &QTimer::timeout, this, [&] {
            {
                QMutexLocker l(&gScript.lock);
                if (gScript.held.isEmpty())
                    return;
            }
            if (!heldFor.isValid())
                heldFor.start();
            if (heldFor.elapsed() >= 1000)
                answeredWhileMaking = answerHeld(false) > 0;
        });
        answerer.start(50);
        auto channel = std::make_unique<pointercontrl>(peer.address());
        answerer.stop();
        QVERIFY2(!answeredWhileMaking, "making the input channel waited for the desktop's user");

        QTRY_COMPARE_WITH_TIMEOUT(startsAsked(), 1, 15000);
        // A window that asks for the screen's size meanwhile gets XWayland's, and neither
        // waits for the answer nor puts a question of its own.
        QCOMPARE(platform::backends::waylandScreen().primarySize(), platform::backends::x11Screen().primarySize());
        {
            QMutexLocker l(&gScript.lock);
            QVERIFY2(gScript.held.size() == 1, "the window's thread waited for the desktop's user");
        }
        QCOMPARE(startsAsked(), 1);
        QVERIFY(!peer.waitForRecords(QStringLiteral("input"), QStringLiteral("connected"), 1, 10000).isEmpty());
        // Sent while the user is still asked: it waits for the answer.
        const QByteArray keyA = msg::key(true, 0x61) + msg::key(false, 0x61);
        QVERIFY(peer.call(QStringLiteral("input"), QStringLiteral("send"),
                          {{QStringLiteral("hex"), QString::fromLatin1(keyA.toHex())}})
                    .toObject()
                    .value(QStringLiteral("sent"))
                    .toInt() == keyA.size());
        // While the question is open the maker's loop answers every tick; the time its thread
        // waited for a processor is the machine's, and left out. A wait for the user would
        // last until the answer, which never comes within this look: a second tells them apart.
        qint64 worstGap = 0;
        QElapsedTimer clock;
        clock.start();
        qint64 last = 0;
        qint64 lastWaited = owntime::runQueueWaitMs();
        QTimer tick;
        tick.setTimerType(Qt::PreciseTimer);
        const auto look = [&] {
            const qint64 now = clock.elapsed();
            const qint64 waited = owntime::runQueueWaitMs();
            worstGap = qMax(worstGap, now - last - (waited - lastWaited));
            last = now;
            lastWaited = waited;
        };
        connect(&tick, &QTimer::timeout, this, look);
        tick.start(20);
        QTest::qWait(300);
        look();
        tick.stop();
        QVERIFY2(worstGap < 1000, qPrintable(QString::number(worstGap)));
        QCOMPARE(eventCount(), 0);

        if (!answered) {
            QElapsedTimer ending;
            ending.start();
            channel.reset();
            // Not after the question's 60 s time-out.
            QVERIFY2(ending.elapsed() < 10000, qPrintable(QString::number(ending.elapsed())));
            QMutexLocker l(&gScript.lock);
            QCOMPARE(gScript.withdrawn, 1);
            QVERIFY(gScript.events.isEmpty());
            return;
        }
        // Yes to each question as it comes (the screen, then remote control).
        QVERIFY(QTest::qWaitFor([&] {
            answerHeld(true);
            return eventCount() >= 2;
        }, 20000));
        channel.reset();
        QMutexLocker l(&gScript.lock);
        verifyEvents({{QStringLiteral("keycode"), {KEY_A, 1u}}, {QStringLiteral("keycode"), {KEY_A, 0u}}});
        QCOMPARE(gScript.events.size(), 2);
        QCOMPARE(gScript.withdrawn, 0);
    }

    void aRefusalIsTheGrabbersFailureAndIsNotAskedAgain()
    {
        if (!platform::wayland::pipeWireBuilt())
            QSKIP("built without PipeWire: the cast is never asked for");
        resetScript();
        gScript.startResponse = 1;
        platform::Duplication &duplication = platform::backends::waylandDuplication();
        QVERIFY(duplication.usable());
        std::unique_ptr<platform::DuplDevice> device;
        QCOMPARE(int(duplication.openDevice(device)), int(platform::DuplStatus::AccessDenied));
        QVERIFY(!device);
        QCOMPARE(int(duplication.openDevice(device)), int(platform::DuplStatus::AccessDenied));
        QVERIFY(!duplication.usable());
        QVERIFY(!platform::backends::waylandScreenCopy().open(0));
        QImage snapshot;
        QCOMPARE(int(platform::backends::waylandScreenGrab().grabDesktop(&snapshot)),
                 int(platform::ScreenGrab::Result::error));
        QVERIFY(snapshot.isNull());
        QMutexLocker l(&gScript.lock);
        QCOMPARE(gScript.starts, 1);
    }

    // The refusal (it stands for the run) ends a stream with its own error, which the
    // window tells as such; never as a missing video encoder.
    void aStreamOnARefusedScreenEndsWithItsOwnError()
    {
        if (!platform::wayland::pipeWireBuilt())
            QSKIP("built without PipeWire: the cast is never asked for");
        // XWayland tells a size here too: the refusal must still be known before the stream
        // reports itself started, not left to a grabber that then shows nothing.
        QVERIFY(platform::backends::x11Screen().primarySize().width > 0);
        platform::ScopedBackend<platform::Screen> useScreen(&platform::backends::waylandScreen());
        platform::ScopedBackend<platform::Duplication> useDuplication(&platform::backends::waylandDuplication());
        platform::ScopedBackend<platform::ScreenCopyFactory> useCopy(&platform::backends::waylandScreenCopy());
        ReceiverPeer peer;
        QVERIFY(peer.start({QStringLiteral("--services"), QStringLiteral("rtsp,video,input")}));
        desktop_rtsp rtsp(peer.address().toLocal8Bit().constData());
        QSignalSpy errors(&rtsp, &desktop_rtsp::onStreamError);
        QSignalSpy success(&rtsp, &desktop_rtsp::onStreamSuccess);
        QSignalSpy ended(&rtsp, &desktop_rtsp::streamEnded);
        rtsp.startRTSP();
        QTRY_COMPARE_WITH_TIMEOUT(errors.count(), 1, 15000);
        QCOMPARE(errors.at(0).at(0).toInt(), 262); // no screen to capture, not 261 (no encoder)
        // It ends by itself, having said so once.
        QTRY_COMPARE_WITH_TIMEOUT(ended.count(), 1, 10000);
        QCOMPARE(errors.count(), 1);
        QCOMPARE(success.count(), 0);
        rtsp.stopRTSP();
    }

    void theInputRouteFollowsWhatTheDesktopOffers_data()
    {
        QTest::addColumn<bool>("portal");
        QTest::addColumn<bool>("uinput");
        QTest::addColumn<int>("route");
        QTest::newRow("portal first") << true << true << int(platform::wayland::InputRoute::portal);
        QTest::newRow("portal only") << true << false << int(platform::wayland::InputRoute::portal);
        QTest::newRow("uinput") << false << true << int(platform::wayland::InputRoute::uinput);
        QTest::newRow("nothing") << false << false << int(platform::wayland::InputRoute::unavailable);
    }

    void theInputRouteFollowsWhatTheDesktopOffers()
    {
        QFETCH(bool, portal);
        QFETCH(bool, uinput);
        QFETCH(int, route);
        ScriptedProbe probe(portal, uinput);
        QCOMPARE(int(platform::wayland::chooseInputRoute(probe)), route);
    }

    void theSystemProbesAskTheBusAndTheDevice()
    {
        QTemporaryDir dir;
        const QString writable = dir.filePath(QStringLiteral("uinput"));
        QFile f(writable);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.close();
        platform::wayland::SystemInputProbe probe(QDBusConnection::sessionBus(), writable);
        QVERIFY(probe.remoteDesktopOffered());
        QVERIFY(probe.uinputWritable());
        {
            QMutexLocker l(&gScript.lock);
            gScript.deviceTypes = 2; // a pointer without a keyboard is not enough
        }
        platform::wayland::SystemInputProbe partial(QDBusConnection::sessionBus(), dir.filePath(QStringLiteral("none")));
        QVERIFY(!partial.remoteDesktopOffered());
        QVERIFY(!partial.uinputWritable());
    }

    void cleanupTestCase() { m_portal.reset(); }
};

QTEST_GUILESS_MAIN(TestWaylandPortal)
#include "tst_wayland_portal.moc"
