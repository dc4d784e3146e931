/*
 * Controls and queries services by blocking D-Bus calls to systemd. Each operation turns the
 * service name into a unit name and goes through call(), which borrows the connection, sends the
 * message and translates a D-Bus error name into a Result. Queries take two steps: unitPath() gets
 * the unit's object path, then property() reads values from it. The connection is opened by the
 * first call that needs it, kept by name under mMutex and replaced after it is lost, so callers
 * need no set-up step.
 */
#include "platform/linux/systemd_servicemanager.h"
#include "logging/logger.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusObjectPath>
#include <QDBusVariant>

#include <atomic>

namespace {

const QString kSystemd = QStringLiteral("org.freedesktop.systemd1");
const QString kManagerPath = QStringLiteral("/org/freedesktop/systemd1");
const QString kManager = QStringLiteral("org.freedesktop.systemd1.Manager");
const QString kUnit = QStringLiteral("org.freedesktop.systemd1.Unit");
const QString kService = QStringLiteral("org.freedesktop.systemd1.Service");
const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");

using Result = platform::ServiceManager::Result;

// Names are compared whole, and one that is in none of the lists becomes the general error. noBus
// covers both a bus that cannot be reached and a bus on which nobody owns the systemd name.
Result resultOf(const QString &errorName)
{
    static const QStringList timeouts{QStringLiteral("org.freedesktop.DBus.Error.NoReply"),
                                      QStringLiteral("org.freedesktop.DBus.Error.Timeout"),
                                      QStringLiteral("org.freedesktop.DBus.Error.TimedOut")};
    static const QStringList absent{QStringLiteral("org.freedesktop.DBus.Error.ServiceUnknown"),
                                    QStringLiteral("org.freedesktop.DBus.Error.NameHasNoOwner"),
                                    QStringLiteral("org.freedesktop.DBus.Error.Disconnected"),
                                    QStringLiteral("org.freedesktop.DBus.Error.NoServer")};
    static const QStringList noUnit{QStringLiteral("org.freedesktop.systemd1.NoSuchUnit"),
                                    QStringLiteral("org.freedesktop.systemd1.LoadFailed")};
    static const QStringList denied{QStringLiteral("org.freedesktop.DBus.Error.AccessDenied"),
                                    QStringLiteral("org.freedesktop.DBus.Error.AuthFailed"),
                                    QStringLiteral("org.freedesktop.DBus.Error.InteractiveAuthorizationRequired")};
    static const QStringList unsupported{QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod"),
                                         QStringLiteral("org.freedesktop.DBus.Error.UnknownInterface"),
                                         QStringLiteral("org.freedesktop.DBus.Error.UnknownProperty"),
                                         QStringLiteral("org.freedesktop.DBus.Error.NotSupported")};
    if (timeouts.contains(errorName))
        return Result::timeout;
    if (absent.contains(errorName))
        return Result::noBus;
    if (noUnit.contains(errorName))
        return Result::noUnit;
    if (denied.contains(errorName))
        return Result::denied;
    if (unsupported.contains(errorName))
        return Result::unsupported;
    return Result::error;
}

// First program of an ExecStart list, a(sasbttttuii): the path of each entry
// comes first and the rest is skipped.
QString firstExecutable(const QVariant &value)
{
    // Qt hands over a D-Bus type it has no converter for as an unread QDBusArgument. The signature
    // is checked before reading, because the extraction below fits this one layout only.
    if (!value.canConvert<QDBusArgument>())
        return QString();
    const QDBusArgument arg = value.value<QDBusArgument>();
    if (arg.currentSignature() != QLatin1String("a(sasbttttuii)"))
        return QString();
    QString first;
    arg.beginArray();
    while (!arg.atEnd()) {
        QString path;
        QStringList argv;
        bool ignoreErrors = false;
        qulonglong t1 = 0, t2 = 0, t3 = 0, t4 = 0;
        uint pid = 0;
        int code = 0, status = 0;
        arg.beginStructure();
        // The order and types must follow the signature: s path, as argv, b, four t, u, then two
        // i. Every field is read although only the path is kept, since a QDBusArgument is read
        // strictly in sequence.
        arg >> path >> argv >> ignoreErrors >> t1 >> t2 >> t3 >> t4 >> pid >> code >> status;
        arg.endStructure();
        // Later entries are still read but do not replace the first path that is not empty: /bin/a
        // followed by /bin/b gives /bin/a.
        if (first.isEmpty())
            first = path;
    }
    arg.endArray();
    return first;
}

// Qt keeps connections by name for the whole process, and connecting under a name in use returns
// the existing one. The number keeps managers apart, so that one does not close another's
// connection. It is atomic because mMutex belongs to a single manager.
std::atomic<int> gConnectionCounter{0};

} // namespace

namespace platform {

SystemdServiceManager::SystemdServiceManager(const QString &busAddress, int timeoutMs)
    : mAddress(busAddress), mTimeoutMs(timeoutMs)
{
}

// The scope's value is not read: choosing this constructor is what selects the session bus.
SystemdServiceManager::SystemdServiceManager(Scope, int timeoutMs) : mSessionBus(true), mTimeoutMs(timeoutMs) {}

// No lock is taken here, so no other thread may still be inside a call on this manager.
SystemdServiceManager::~SystemdServiceManager()
{
    // At process exit the bus machinery may already be gone with the application.
    if (!mConnectionName.isEmpty() && QCoreApplication::instance())
        QDBusConnection::disconnectFromBus(mConnectionName);
}

// The name ends at the first NUL, if there is one; otherwise indexOf gives -1 and left(-1) keeps
// the whole string. "cups" becomes "cups.service", "cups.socket" stays as it is, and "my.app"
// becomes "my.app.service" because a dot alone is no unit suffix.
QString SystemdServiceManager::unitName(const QString &whole)
{
    const QString service = whole.left(whole.indexOf(QChar(0)));
    static const QStringList suffixes{QStringLiteral(".service"), QStringLiteral(".socket"),
                                      QStringLiteral(".target"), QStringLiteral(".timer")};
    for (const QString &suffix : suffixes)
        if (service.endsWith(suffix))
            return service;
    return service + QStringLiteral(".service");
}

Result SystemdServiceManager::connection(QDBusConnection *bus)
{
    // Held while connecting too, so two threads that arrive together do not both open a
    // connection. The caller gets its own QDBusConnection handle and uses it after the lock is
    // released.
    QMutexLocker lock(&mMutex);
    if (!mConnectionName.isEmpty()) {
        QDBusConnection existing(mConnectionName);
        if (existing.isConnected()) {
            *bus = existing;
            return Result::ok;
        }
        // The bus went away (or never came): drop it so the next call tries afresh.
        QDBusConnection::disconnectFromBus(mConnectionName);
        mConnectionName.clear();
    }
    const QString name = QStringLiteral("telvano-systemd-%1").arg(++gConnectionCounter);
    // The session flag wins over the address; without it, an empty address means the system bus.
    QDBusConnection fresh = mSessionBus          ? QDBusConnection::connectToBus(QDBusConnection::SessionBus, name)
                            : mAddress.isEmpty() ? QDBusConnection::connectToBus(QDBusConnection::SystemBus, name)
                                                 : QDBusConnection::connectToBus(mAddress, name);
    // The name is stored only once the connection is up. After a failure mConnectionName stays
    // empty, and the next call tries again under a new number.
    if (!fresh.isConnected()) {
        QLOG_DEBUG() << "service manager: no bus:" << fresh.lastError().message();
        QDBusConnection::disconnectFromBus(name);
        return Result::noBus;
    }
    mConnectionName = name;
    *bus = fresh;
    return Result::ok;
}

Result SystemdServiceManager::call(const QString &path, const QString &interface, const QString &method,
                                   const QVariantList &args, QDBusMessage *reply)
{
    // QDBusConnection has no default constructor, so this is an unconnected placeholder for
    // connection() to fill. The braces matter: with QString() the line would declare a function.
    QDBusConnection bus(QString{});
    const Result connected = connection(&bus);
    if (connected != Result::ok)
        return connected;
    QDBusMessage message = QDBusMessage::createMethodCall(kSystemd, path, interface, method);
    message.setArguments(args);
    // Blocking without an event loop: callers may be on any thread.
    const QDBusMessage answer = bus.call(message, QDBus::Block, mTimeoutMs);
    // mMutex is not held during the wait, which can last mTimeoutMs, so other threads can make
    // their calls meanwhile. When time runs out Qt answers with a NoReply error, which resultOf()
    // turns into timeout.
    if (answer.type() == QDBusMessage::ReplyMessage) {
        if (reply)
            *reply = answer;
        return Result::ok;
    }
    const Result result = answer.type() == QDBusMessage::ErrorMessage ? resultOf(answer.errorName()) : Result::error;
    QLOG_DEBUG() << "service manager:" << method << answer.errorName() << answer.errorMessage();
    // A lost connection outranks whatever the error name said. The request is not repeated: this
    // caller gets noBus, and forgetting the name lets the next call connect afresh.
    if (!bus.isConnected()) {
        QMutexLocker lock(&mMutex);
        QDBusConnection::disconnectFromBus(mConnectionName);
        mConnectionName.clear();
        return Result::noBus;
    }
    return result;
}

// Serves GetUnit and LoadUnit, which both take a unit name and return an object path. A reply of
// another shape, or an empty path, counts as an error.
Result SystemdServiceManager::unitPath(const QString &method, const QString &service, QString *path)
{
    QDBusMessage reply;
    const Result result = call(kManagerPath, kManager, method, {unitName(service)}, &reply);
    if (result != Result::ok)
        return result;
    const QVariantList values = reply.arguments();
    if (values.isEmpty() || !values.first().canConvert<QDBusObjectPath>())
        return Result::error;
    *path = values.first().value<QDBusObjectPath>().path();
    return path->isEmpty() ? Result::error : Result::ok;
}

Result SystemdServiceManager::property(const QString &path, const QString &interface, const QString &name,
                                       QVariant *value)
{
    QDBusMessage reply;
    const Result result = call(path, kProperties, QStringLiteral("Get"), {interface, name}, &reply);
    if (result != Result::ok)
        return result;
    const QVariantList values = reply.arguments();
    if (values.isEmpty())
        return Result::error;
    // Properties.Get wraps its value in a variant, so one layer is removed here: ActiveState then
    // reads as a plain string, while ExecStart is still the QDBusArgument that firstExecutable()
    // expects. On failure *value is left untouched.
    QVariant v = values.first();
    if (v.canConvert<QDBusVariant>())
        v = v.value<QDBusVariant>().variant();
    *value = v;
    return Result::ok;
}

Result SystemdServiceManager::state(const QString &service, State *state)
{
    // GetUnit answers only for loaded units; one that is not loaded is not running either.
    QString path;
    // For a unit that is not loaded this gives noUnit, not State::stopped, and *state keeps its
    // old value.
    Result result = unitPath(QStringLiteral("GetUnit"), service, &path);
    if (result != Result::ok)
        return result;
    QVariant active;
    result = property(path, kUnit, QStringLiteral("ActiveState"), &active);
    if (result != Result::ok)
        return result;
    // A failed unit has no running service, so it counts as stopped. The text is compared exactly,
    // and one not named in these branches ends in the last, as running or paused.
    const QString text = active.toString();
    if (text == QLatin1String("inactive") || text == QLatin1String("failed")) {
        *state = State::stopped;
    } else if (text == QLatin1String("activating")) {
        *state = State::starting;
    } else if (text == QLatin1String("deactivating")) {
        *state = State::stopping;
    } else {
        // active, reloading, refreshing: a frozen unit is what a paused service is elsewhere.
        QVariant freezer;
        // A systemd without this property makes the read fail, which counts as not frozen, so the
        // service is reported as running. A unit still on its way to frozen already counts as
        // paused.
        const bool frozen = property(path, kUnit, QStringLiteral("FreezerState"), &freezer) == Result::ok &&
                            (freezer.toString() == QLatin1String("frozen") ||
                             freezer.toString() == QLatin1String("freezing"));
        *state = frozen ? State::paused : State::running;
    }
    return Result::ok;
}

Result SystemdServiceManager::config(const QString &service, Config *config)
{
    // LoadUnit gives a unit object for any name; its LoadState says whether it exists.
    QString path;
    // GetUnit would miss a service that is installed but not loaded, so the configuration is asked
    // for through LoadUnit.
    Result result = unitPath(QStringLiteral("LoadUnit"), service, &path);
    if (result != Result::ok)
        return result;
    QVariant value;
    result = property(path, kUnit, QStringLiteral("LoadState"), &value);
    if (result != Result::ok)
        return result;
    if (value.toString() == QLatin1String("not-found"))
        return Result::noUnit;
    // From here on a failed read only leaves its field at the default, and the result is still ok.
    // *config is written once at the end, so an earlier failure does not change it.
    Config found;
    if (property(path, kUnit, QStringLiteral("Description"), &value) == Result::ok)
        found.description = value.toString();
    // Other states, such as "static" or "disabled", leave automatic false.
    if (property(path, kUnit, QStringLiteral("UnitFileState"), &value) == Result::ok)
        found.automatic = value.toString() == QLatin1String("enabled") ||
                          value.toString() == QLatin1String("enabled-runtime");
    // ExecStart belongs to the Service interface, so a socket, target or timer unit leaves
    // executable empty.
    if (property(path, kService, QStringLiteral("ExecStart"), &value) == Result::ok)
        found.executable = firstExecutable(value);
    *config = found;
    return Result::ok;
}

// ok means that systemd accepted the job, not that the service is up; state() tells how far it
// got. "replace" lets this job displace a conflicting one already queued for the unit.
Result SystemdServiceManager::start(const QString &service)
{
    return call(kManagerPath, kManager, QStringLiteral("StartUnit"), {unitName(service), QStringLiteral("replace")},
                nullptr);
}

// As with start(), the job may still be running when this returns, and state() can report stopping
// for a while.
Result SystemdServiceManager::stop(const QString &service)
{
    return call(kManagerPath, kManager, QStringLiteral("StopUnit"), {unitName(service), QStringLiteral("replace")},
                nullptr);
}

// Freezing suspends the unit's processes without ending them, and state() sees it through
// FreezerState. A systemd that does not know the method yields unsupported.
Result SystemdServiceManager::pause(const QString &service)
{
    return call(kManagerPath, kManager, QStringLiteral("FreezeUnit"), {unitName(service)}, nullptr);
}

Result SystemdServiceManager::resume(const QString &service)
{
    return call(kManagerPath, kManager, QStringLiteral("ThawUnit"), {unitName(service)}, nullptr);
}

// "main" limits the signal to the service's main process; its child processes do not get it.
// KillUnit expects a 32-bit signed number, hence the explicit qint32.
Result SystemdServiceManager::signalMain(const QString &service, int signal)
{
    return call(kManagerPath, kManager, QStringLiteral("KillUnit"),
                {unitName(service), QStringLiteral("main"), QVariant::fromValue(qint32(signal))}, nullptr);
}

// Makes systemd read its unit files again, which is needed before a changed file takes effect.
// Running services are not restarted by it.
Result SystemdServiceManager::reload()
{
    return call(kManagerPath, kManager, QStringLiteral("Reload"), {}, nullptr);
}

// Built on first use, which C++ makes safe between threads, and shared by all callers, who must
// not delete it.
ServiceManager &userServiceManager()
{
    static SystemdServiceManager instance(SystemdServiceManager::Scope::user);
    return instance;
}

} // namespace platform

PLATFORM_DEFAULT_BACKEND(platform::ServiceManager, platform::SystemdServiceManager)
