// Queries and controls one system service by name. The program itself only
// asks whether the companion service runs; the rest serves the service-side
// classes. On Linux the service is the systemd unit of that name.
#pragma once

#include <QString>
#include <QStringList>

namespace platform {
class ServiceManager;
}

class ServiceControllerPrivate;

class ServiceController
{
public:
    enum StartupType { AutoStartup = 0, ManualStartup = 1 };

    explicit ServiceController(const QString &name);
    // For tests: a given service manager in place of the system's.
    ServiceController(const QString &name, platform::ServiceManager *manager);
    virtual ~ServiceController();

    ServiceController(const ServiceController &) = delete;
    ServiceController &operator=(const ServiceController &) = delete;

    bool isInstalled() const;
    // Starting, stopping and paused count as running; only stopped does not.
    bool isRunning() const;
    QString serviceName() const;
    QString serviceDescription() const;
    QString serviceFilePath() const;
    StartupType startupType() const;

    // Runs the service's own program with "-i", account and password.
    static bool install(const QString &serviceFilePath, const QString &account = QString(),
                        const QString &password = QString());
    // systemd cannot remove a unit over its bus interface: always false.
    bool uninstall();
    // systemd starts a unit only with the arguments of its unit file, so a
    // start with arguments is refused (false) rather than run without them.
    bool start(const QStringList &arguments);
    bool start();
    // Waits about 2 s at most for the service to reach the stopped state.
    bool stop();
    // Pause and resume freeze and thaw the unit.
    bool pause();
    bool resume();
    // Custom control codes have no systemd counterpart: always false.
    bool sendCommand(int code);

private:
    ServiceControllerPrivate *d_ptr;
};
