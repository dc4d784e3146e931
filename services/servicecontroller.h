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

    // Runs the service's own program with "-i" and the account; the password is
    // not passed on (a user unit needs none, and a command line is readable by all).
    static bool install(const QString &serviceFilePath, const QString &account = QString(),
                        const QString &password = QString());
    // Removes the user unit file that "-i" wrote and has the manager reload.
    bool uninstall();
    // systemd starts a unit only with the arguments of its unit file, so a
    // start with arguments is refused (false) rather than run without them.
    bool start(const QStringList &arguments);
    bool start();
    // Waits about 2 s at most for the service to reach the stopped state.
    bool stop();
    // A service that listens for controls (one built on ServiceBase) gets
    // SIGUSR1 and SIGUSR2 through the manager; any other unit is frozen and thawed.
    bool pause();
    bool resume();
    // Code 0 to 127, sent as 128 + code through the service's control socket;
    // true once the service has handled it.
    bool sendCommand(int code);

private:
    ServiceControllerPrivate *d_ptr;
};
