// The base of a Qt program that runs as a service of the system's service
// manager, or is installed, controlled and tried out from its own command line
// (see exec()). On Linux the manager is systemd and the service a user unit.
//
// A service started by the manager keeps SIGTERM, SIGUSR1 and SIGUSR2 for its
// controls: construct the service and call exec() before starting any thread.
#pragma once

#include "services/servicecontroller.h"

#include <QByteArray>
#include <QFlags>
#include <QString>

class ServiceBaseData;

class ServiceBase
{
public:
    enum MessageType { Success = 0, Error = 1, Warning = 2, Information = 3 };

    enum ServiceFlag {
        Default = 0x00,
        CanBeSuspended = 0x01,
        CannotBeStopped = 0x02,
        NeedsStopOnShutdown = 0x04,
    };
    Q_DECLARE_FLAGS(ServiceFlags, ServiceFlag)

    ServiceBase(int argc, char **argv, const QString &name);
    virtual ~ServiceBase();

    ServiceBase(const ServiceBase &) = delete;
    ServiceBase &operator=(const ServiceBase &) = delete;

    QString serviceName() const;
    QString serviceDescription() const;
    void setServiceDescription(const QString &description);
    ServiceController::StartupType startupType() const;
    void setStartupType(ServiceController::StartupType type);
    ServiceFlags serviceFlags() const;
    void setServiceFlags(ServiceFlags flags);

    // One event in the system's event log under the service's name.
    void logMessage(const QString &message, MessageType type = Success, int id = 0, uint category = 0,
                    const QByteArray &data = QByteArray());

    // The command-line dispatcher; returns the process's exit code.
    int exec();

    static ServiceBase *instance();

protected:
    virtual void start() = 0;
    virtual void stop() {}
    virtual void pause() {}
    virtual void resume() {}
    virtual void processCommand(int code) { Q_UNUSED(code); }
    // Must create the Qt application object, which keeps argc and argv.
    virtual void createApplication(int &argc, char **argv) = 0;
    virtual int executeApplication() = 0;

private:
    friend class ServiceBaseData;
    friend class ServiceStarter;
    friend class ServiceControllerHandler;
    ServiceBaseData *d_ptr;
};

Q_DECLARE_OPERATORS_FOR_FLAGS(ServiceBase::ServiceFlags)
