// The service manager backend for systemd, reached over D-Bus. The default
// instance talks to the system bus; tests point one at a private bus where a
// stand-in answers as org.freedesktop.systemd1.
#pragma once

#include "platform/servicemanager.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QMutex>
#include <QVariant>

namespace platform {

class SystemdServiceManager : public ServiceManager
{
public:
    // busAddress empty: the system bus. Every call waits at most timeoutMs.
    explicit SystemdServiceManager(const QString &busAddress = QString(), int timeoutMs = 3000);
    // The user's own manager, on the session bus.
    enum class Scope { user };
    explicit SystemdServiceManager(Scope scope, int timeoutMs = 3000);
    ~SystemdServiceManager() override;

    Result state(const QString &service, State *state) override;
    Result config(const QString &service, Config *config) override;
    Result start(const QString &service) override;
    Result stop(const QString &service) override;
    Result pause(const QString &service) override;
    Result resume(const QString &service) override;
    Result signalMain(const QString &service, int signal) override;
    Result reload() override;

    // "Halvorne" -> "Halvorne.service"; a name with a unit suffix stays as it is.
    // A name is cut at its first zero character, as a C string would be.
    static QString unitName(const QString &service);

private:
    Result connection(QDBusConnection *bus);
    Result call(const QString &path, const QString &interface, const QString &method, const QVariantList &args,
                QDBusMessage *reply);
    Result unitPath(const QString &method, const QString &service, QString *path);
    Result property(const QString &path, const QString &interface, const QString &name, QVariant *value);

    const QString mAddress;
    const bool mSessionBus = false;
    const int mTimeoutMs;
    QString mConnectionName;
    QMutex mMutex;
    bool mConnected = false;
};

} // namespace platform
