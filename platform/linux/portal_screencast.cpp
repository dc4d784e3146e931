/*
 * Runs the desktop portal's conversations over D-Bus, for screen casting and for remote input.
 * Both start methods create a session, choose what it may use, ask for consent and read back the
 * stream, in that order, since the later calls need the session handle from the first. Those steps
 * go through one shared request routine that turns the portal's two-stage answer, a reply and then
 * a signal, into a single blocking result. A start that fails after its session exists closes that
 * session again, so a grant holds a live session only with an ok result. Input events take a
 * shorter way, as plain calls whose failure is only logged.
 */
#include "platform/linux/portal_screencast.h"
#include "logging/logger.h"
#include "platform/threadstop.h"

#include <QDBusArgument>
#include <QDBusInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDBusUnixFileDescriptor>
#include <QDBusVariant>
#include <QEventLoop>
#include <QTimer>

#include <atomic>
#include <fcntl.h>
#include <unistd.h>

namespace platform {
namespace wayland {

namespace {

const char *kScreenCast = "org.freedesktop.portal.ScreenCast";
const char *kRequest = "org.freedesktop.portal.Request";
const char *kSession = "org.freedesktop.portal.Session";
const char *kRemoteDesktop = "org.freedesktop.portal.RemoteDesktop";
// Device kinds are bits of one mask: keyboard and pointer make 3, and a touchscreen added to them
// makes 7.
constexpr uint kDeviceKeyboard = 1;
constexpr uint kDevicePointer = 2;
constexpr uint kDeviceTouchscreen = 4;
constexpr uint kSourceMonitor = 1;
constexpr uint kCursorEmbedded = 2;
constexpr uint kCursorMetadata = 4;
constexpr uint kPersistUntilRevoked = 2;
// Far shorter than the default request time-out, because input events come in a row and each one
// holds up its caller while the portal is silent.
constexpr int kNotifyTimeoutMs = 1000;
// How often a wait for the user looks whether the work that asked was stopped.
constexpr int kStopLookMs = 20;

// Gives a token unique on the bus connection: the process id and a counter, so the third call in
// process 4211 ends in "4211_3". The counter is atomic because several threads may ask at once,
// and request and session tokens share it.
QString nextToken()
{
    static std::atomic<int> counter{0};
    return QStringLiteral("telvano%1_%2").arg(::getpid()).arg(++counter);
}

// The Request path the portal will use for a token: our unique name without
// the colon and with dots as underscores.
QString requestPath(const QDBusConnection &bus, const QString &token)
{
    // A unique name such as ":1.42" becomes "1_42". The result has to match the portal's own
    // spelling exactly, or the early subscription in request() listens on a path where nothing is
    // sent.
    QString sender = bus.baseService();
    sender.remove(0, 1).replace(QLatin1Char('.'), QLatin1Char('_'));
    return QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2").arg(sender, token);
}

// Accepts a handle sent either as an object path or as a plain string. A missing value gives an
// empty string, which the callers test for.
QString pathText(const QVariant &value)
{
    if (value.canConvert<QDBusObjectPath>())
        return value.value<QDBusObjectPath>().path();
    return value.toString();
}

// Takes the node id and size of the first stream. Returns false when the value is absent or the
// list is empty, and then leaves both outputs untouched.
bool readStreams(const QVariant &value, uint32_t *node, QSize *size)
{
    if (!value.canConvert<QDBusArgument>())
        return false;
    // Const picks the reading overloads of beginStructure() and endStructure(); the non-const ones
    // are for building an argument.
    const QDBusArgument arg = value.value<QDBusArgument>();
    bool found = false;
    arg.beginArray();
    while (!arg.atEnd()) {
        uint id = 0;
        QVariantMap props;
        // Each entry is read in full, even one that is then ignored, since reading is what moves
        // the argument on towards atEnd().
        arg.beginStructure();
        arg >> id >> props;
        arg.endStructure();
        if (found)
            continue; // one monitor was asked for: further streams are ignored
        found = true;
        *node = id;
        // The size is optional: without it *size keeps the caller's value, which after the reset
        // in the start methods is an invalid QSize.
        const QVariant sizeValue = props.value(QStringLiteral("size"));
        if (sizeValue.canConvert<QDBusArgument>()) {
            const QDBusArgument s = sizeValue.value<QDBusArgument>();
            int w = 0, h = 0;
            s.beginStructure();
            s >> w >> h;
            s.endStructure();
            *size = QSize(w, h);
        }
    }
    arg.endArray();
    return found;
}

} // namespace

const char *toString(ScreenCastPortal::Result result)
{
    switch (result) {
    case ScreenCastPortal::Result::ok: return "ok";
    case ScreenCastPortal::Result::refused: return "refused";
    case ScreenCastPortal::Result::unavailable: return "unavailable";
    case ScreenCastPortal::Result::error: return "error";
    case ScreenCastPortal::Result::cancelled: return "cancelled";
    }
    return "?";
}

ScreenCastPortal::ScreenCastPortal(const QDBusConnection &bus, int requestTimeoutMs, int consentTimeoutMs)
    : m_bus(bus), m_requestTimeoutMs(requestTimeoutMs), m_consentTimeoutMs(consentTimeoutMs)
{
}

// One GetAll fetches source types and cursor modes together. *cursorModes is written only when the
// result is true.
bool ScreenCastPortal::available(uint32_t *cursorModes)
{
    if (!m_bus.isConnected())
        return false;
    QDBusMessage get = QDBusMessage::createMethodCall(QString::fromLatin1(kService), QString::fromLatin1(kPath),
                                                      QStringLiteral("org.freedesktop.DBus.Properties"),
                                                      QStringLiteral("GetAll"));
    get << QString::fromLatin1(kScreenCast);
    const QDBusMessage reply = m_bus.call(get, QDBus::Block, m_requestTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return false;
    const QVariantMap props = qdbus_cast<QVariantMap>(reply.arguments().first());
    // A missing property reads as 0 and counts as no monitor support. With 3 the monitor bit is
    // set and the check passes, with 2 it is not.
    if (!(props.value(QStringLiteral("AvailableSourceTypes")).toUInt() & kSourceMonitor))
        return false;
    if (cursorModes)
        *cursorModes = props.value(QStringLiteral("AvailableCursorModes")).toUInt();
    return true;
}

// Makes one portal request and blocks until its Response signal, the time-out or a stop. *results
// is written only with ok, *error only with the other results. The options come by value because
// the request's own token is added to them.
ScreenCastPortal::Result ScreenCastPortal::request(const QString &interface, const QString &method,
                                                   const QVariantList &leading, QVariantMap options, int timeoutMs,
                                                   QVariantMap *results, QString *error)
{
    if (platform::threadStopRequested()) {
        // Nothing to ask for any more: the work is ending.
        *error = QStringLiteral("%1: not asked, the work that asked was stopped").arg(method);
        return Result::cancelled;
    }
    // A fresh token for each request gives each its own path, so a late answer to an earlier
    // question cannot end this wait.
    const QString token = nextToken();
    options.insert(QStringLiteral("handle_token"), token);
    PortalResponse response;
    QString path = requestPath(m_bus, token);
    // Listening before the call: the answer may come before the call returns.
    m_bus.connect(QString(), path, QString::fromLatin1(kRequest), QStringLiteral("Response"), &response,
                  SLOT(onResponse(uint, QVariantMap)));

    QDBusMessage call = QDBusMessage::createMethodCall(QString::fromLatin1(kService), QString::fromLatin1(kPath),
                                                       interface, method);
    // The options go last, after the method's own arguments: Start is sent as session, parent
    // window, options.
    QVariantList args = leading;
    args << options;
    call.setArguments(args);
    // This reply only says that the request was taken on, so the short time-out is enough even
    // where the user then has minutes to decide.
    const QDBusMessage reply = m_bus.call(call, QDBus::Block, m_requestTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage) {
        m_bus.disconnect(QString(), path, QString::fromLatin1(kRequest), QStringLiteral("Response"), &response,
                         SLOT(onResponse(uint, QVariantMap)));
        *error = QStringLiteral("%1: %2").arg(method, reply.errorMessage());
        // These three errors mean that the service, interface or method is not there at all.
        // Callers can tell that apart from a portal that exists but failed.
        return reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown") ||
                       reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.UnknownInterface") ||
                       reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.UnknownMethod")
                   ? Result::unavailable
                   : Result::error;
    }
    // A reply without a usable path leaves the predicted one in force.
    const QString actual = reply.arguments().isEmpty() ? QString() : pathText(reply.arguments().first());
    if (!actual.isEmpty() && actual != path) {
        // An older portal picks its own path: follow it.
        m_bus.disconnect(QString(), path, QString::fromLatin1(kRequest), QStringLiteral("Response"), &response,
                         SLOT(onResponse(uint, QVariantMap)));
        path = actual;
        m_bus.connect(QString(), path, QString::fromLatin1(kRequest), QStringLiteral("Response"), &response,
                      SLOT(onResponse(uint, QVariantMap)));
    }
    bool withdrawn = false;
    // If the answer is already in, done() has been emitted and could no longer quit a loop started
    // now, which would then run until the time-out.
    if (!response.answered && !platform::threadStopRequested()) {
        QEventLoop loop;
        QTimer timer;
        timer.setSingleShot(true);
        QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
        QObject::connect(&response, &PortalResponse::done, &loop, &QEventLoop::quit);
        // A stream stopped meanwhile does not wait out the user (up to minutes).
        QTimer stopLook;
        // Nothing signals a stop to this loop, so the flag is polled, and a stop is noticed after
        // about 20 ms instead of at the end of timeoutMs.
        QObject::connect(&stopLook, &QTimer::timeout, &loop, [&loop] {
            if (platform::threadStopRequested())
                loop.quit();
        });
        stopLook.start(kStopLookMs);
        timer.start(timeoutMs);
        // Returns on an answer, the time-out or a stop alike; which one it was is worked out below
        // from the answered flag and the stop flag.
        loop.exec();
    }
    // An answer wins over a stop: if both happened, the answer is still handled, so a session just
    // created reaches the caller and can be closed.
    withdrawn = !response.answered && platform::threadStopRequested();
    m_bus.disconnect(QString(), path, QString::fromLatin1(kRequest), QStringLiteral("Response"), &response,
                     SLOT(onResponse(uint, QVariantMap)));
    if (!response.answered) {
        // Withdraw the question so that no dialog is left behind.
        QDBusMessage close = QDBusMessage::createMethodCall(QString::fromLatin1(kService), path,
                                                            QString::fromLatin1(kRequest), QStringLiteral("Close"));
        m_bus.call(close, QDBus::Block, m_requestTimeoutMs);
        if (withdrawn) {
            *error = QStringLiteral("%1: withdrawn, the work that asked was stopped").arg(method);
            return Result::cancelled;
        }
        *error = QStringLiteral("%1: no answer within %2 ms").arg(method).arg(timeoutMs);
        return Result::error;
    }
    // Response code 0 is success and 1 a refusal by the user; any other code, such as 2, is
    // reported as an error.
    if (response.code == 1) {
        *error = QStringLiteral("%1: refused").arg(method);
        return Result::refused;
    }
    if (response.code != 0) {
        *error = QStringLiteral("%1: failed (response %2)").arg(method).arg(response.code);
        return Result::error;
    }
    *results = response.results;
    return Result::ok;
}

ScreenCastPortal::Result ScreenCastPortal::createSession(const QString &interface, Grant *grant, QString *error)
{
    QVariantMap results;
    QVariantMap options;
    // This token names the session, while the handle_token added in request() names the question;
    // the two must not be mixed up.
    options.insert(QStringLiteral("session_handle_token"), nextToken());
    const Result result =
        request(interface, QStringLiteral("CreateSession"), {}, options, m_requestTimeoutMs, &results, error);
    if (result != Result::ok)
        return result;
    grant->session = pathText(results.value(QStringLiteral("session_handle")));
    // Without a handle the later calls would have no session to name, and closeSession() would do
    // nothing.
    if (grant->session.isEmpty()) {
        *error = QStringLiteral("CreateSession: no session handle");
        return Result::error;
    }
    return Result::ok;
}

// Leaves *error as the caller set it and passes the result through, so a failing step can return
// in one line. The handle is cleared so that the session is not closed a second time. No
// descriptor needs closing here, as grant->fd is still negative at each call.
ScreenCastPortal::Result ScreenCastPortal::abandon(Grant *grant, Result result)
{
    closeSession(grant->session);
    grant->session.clear();
    return result;
}

// On ok the caller owns both the session and the descriptor and has to release each. On any other
// result grant->session is empty and there is no descriptor to close.
ScreenCastPortal::Result ScreenCastPortal::start(const QString &restoreToken, Grant *grant, QString *error)
{
    *grant = Grant();
    // Decides the cursor_mode option below: 6 selects metadata, 2 selects embedded, and 1 leaves
    // the option out, so the portal's default applies.
    uint32_t cursorModes = 0;
    if (!available(&cursorModes)) {
        *error = QStringLiteral("no screen-cast portal on the session bus");
        return Result::unavailable;
    }
    // A failure here needs no abandon(), because the handle is then still empty.
    Result result = createSession(QString::fromLatin1(kScreenCast), grant, error);
    if (result != Result::ok)
        return result;
    QVariantMap results;
    QVariantMap options;
    const QVariant session = QVariant::fromValue(QDBusObjectPath(grant->session));
    options.insert(QStringLiteral("types"), kSourceMonitor);
    options.insert(QStringLiteral("multiple"), false);
    // The pointer as metadata lets the grabber draw it like the X path does; where the
    // portal cannot, the desktop paints it into the picture itself.
    if (cursorModes & kCursorMetadata)
        options.insert(QStringLiteral("cursor_mode"), kCursorMetadata);
    else if (cursorModes & kCursorEmbedded)
        options.insert(QStringLiteral("cursor_mode"), kCursorEmbedded);
    options.insert(QStringLiteral("persist_mode"), kPersistUntilRevoked);
    if (!restoreToken.isEmpty())
        options.insert(QStringLiteral("restore_token"), restoreToken);
    result = request(QString::fromLatin1(kScreenCast), QStringLiteral("SelectSources"), {session}, options, m_requestTimeoutMs, &results, error);
    if (result != Result::ok)
        return abandon(grant, result);

    // The empty string is the parent window, so the dialog is tied to none. This step may wait for
    // the user and therefore gets the consent time-out, by default 120000 ms against 10000 ms for
    // the others.
    result = request(QString::fromLatin1(kScreenCast), QStringLiteral("Start"), {session, QString()}, {}, m_consentTimeoutMs, &results, error);
    if (result != Result::ok)
        return abandon(grant, result);
    if (!readStreams(results.value(QStringLiteral("streams")), &grant->node, &grant->size)) {
        *error = QStringLiteral("Start: no stream");
        return abandon(grant, Result::error);
    }
    // Taken from the answer, not from the token passed in, so the caller should keep this one for
    // next time.
    grant->restoreToken = results.value(QStringLiteral("restore_token")).toString();

    // This method returns its descriptor directly in the reply and sends no Response signal, so it
    // bypasses request().
    QDBusMessage open = QDBusMessage::createMethodCall(QString::fromLatin1(kService), QString::fromLatin1(kPath),
                                                       QString::fromLatin1(kScreenCast),
                                                       QStringLiteral("OpenPipeWireRemote"));
    open << session << QVariantMap();
    const QDBusMessage reply = m_bus.call(open, QDBus::Block, m_requestTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        *error = QStringLiteral("OpenPipeWireRemote: %1").arg(reply.errorMessage());
        return abandon(grant, Result::error);
    }
    const QDBusUnixFileDescriptor fd = qvariant_cast<QDBusUnixFileDescriptor>(reply.arguments().first());
    // The D-Bus object closes its own descriptor when it is destroyed, so the grant needs a
    // duplicate. The duplicate is numbered 3 or higher, clear of the standard streams, and is not
    // inherited by programs started later.
    grant->fd = fd.isValid() ? fcntl(fd.fileDescriptor(), F_DUPFD_CLOEXEC, 3) : -1;
    if (grant->fd < 0) {
        *error = QStringLiteral("OpenPipeWireRemote: no descriptor");
        return abandon(grant, Result::error);
    }
    return Result::ok;
}

// Does nothing for an empty handle or a lost connection, so it can be called after a failed start.
// It closes only the session, not the PipeWire descriptor, and the outcome of the call is not
// reported.
void ScreenCastPortal::closeSession(const QString &session)
{
    if (session.isEmpty() || !m_bus.isConnected())
        return;
    QDBusMessage close = QDBusMessage::createMethodCall(QString::fromLatin1(kService), session,
                                                        QString::fromLatin1(kSession), QStringLiteral("Close"));
    m_bus.call(close, QDBus::Block, m_requestTimeoutMs);
}

// Follows the same path as start(), but opens no PipeWire remote, so grant->fd stays -1, and uses
// no restore token. *devices counts only when the result is ok.
ScreenCastPortal::Result ScreenCastPortal::startRemoteDesktop(Grant *grant, uint32_t *devices, QString *error)
{
    *grant = Grant();
    *devices = 0;
    const QString remote = QString::fromLatin1(kRemoteDesktop);
    Result result = createSession(remote, grant, error);
    if (result != Result::ok)
        return result;
    QVariantMap results;
    QVariantMap options;
    const QVariant session = QVariant::fromValue(QDBusObjectPath(grant->session));
    // A touchscreen too where the desktop has one to offer.
    uint types = kDeviceKeyboard | kDevicePointer;
    QDBusMessage get = QDBusMessage::createMethodCall(QString::fromLatin1(kService), QString::fromLatin1(kPath),
                                                      QStringLiteral("org.freedesktop.DBus.Properties"),
                                                      QStringLiteral("Get"));
    get << remote << QStringLiteral("AvailableDeviceTypes");
    const QDBusMessage offered = m_bus.call(get, QDBus::Block, m_requestTimeoutMs);
    // The property arrives wrapped in a variant and is unwrapped first. Only the touchscreen bit
    // is taken: an offer of 7 makes types 7, an offer of 3 leaves it at 3. A failed query just
    // means that no touchscreen is asked for.
    if (offered.type() == QDBusMessage::ReplyMessage && !offered.arguments().isEmpty())
        types |= qdbus_cast<QDBusVariant>(offered.arguments().first()).variant().toUInt() & kDeviceTouchscreen;
    options.insert(QStringLiteral("types"), types);
    result = request(remote, QStringLiteral("SelectDevices"), {session}, options, m_requestTimeoutMs, &results, error);
    if (result != Result::ok)
        return abandon(grant, result);
    options.clear();
    // The same key as for SelectDevices, but here it holds kinds of picture source, not of input
    // device.
    options.insert(QStringLiteral("types"), kSourceMonitor);
    options.insert(QStringLiteral("multiple"), false);
    // The monitor is chosen through the screen-cast interface on the remote-desktop session, and
    // before Start, whose answer then carries the stream that positions refer to.
    result = request(QString::fromLatin1(kScreenCast), QStringLiteral("SelectSources"), {session}, options,
                     m_requestTimeoutMs, &results, error);
    if (result != Result::ok)
        return abandon(grant, result);
    result = request(remote, QStringLiteral("Start"), {session, QString()}, {}, m_consentTimeoutMs, &results, error);
    if (result != Result::ok)
        return abandon(grant, result);
    *devices = results.value(QStringLiteral("devices")).toUInt();
    if (!readStreams(results.value(QStringLiteral("streams")), &grant->node, &grant->size)) {
        *error = QStringLiteral("Start: no stream to place the pointer on");
        return abandon(grant, Result::error);
    }
    return Result::ok;
}

// Blocks for at most kNotifyTimeoutMs and returns nothing, so the caller does not learn that an
// event failed.
void ScreenCastPortal::notify(const QString &session, const QString &method, const QVariantList &arguments)
{
    QDBusMessage call = QDBusMessage::createMethodCall(QString::fromLatin1(kService), QString::fromLatin1(kPath),
                                                       QString::fromLatin1(kRemoteDesktop), method);
    // Here the empty options map comes second, right after the session, and the event's own
    // arguments follow, unlike in request().
    QVariantList args;
    args << QVariant::fromValue(QDBusObjectPath(session)) << QVariantMap();
    args << arguments;
    call.setArguments(args);
    // Each event waits for its answer: the portal may serve calls that arrive together on
    // threads of its own, and a button release handled before its press is lost.
    const QDBusMessage reply = m_bus.call(call, QDBus::Block, kNotifyTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage) {
        QLOG_WARN() << "remote-desktop" << method << "failed:" << reply.errorMessage();
    }
}

} // namespace wayland
} // namespace platform
