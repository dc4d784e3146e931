/*
 * Each query or control becomes a call to the service manager under the stored name, and its
 * result code is reduced to a bool, a string or a startup type. Nothing is cached, so two calls in
 * a row may see different states of the service. Installing runs the service's own program,
 * removal goes through the installer, and custom commands and the check for a listening service go
 * through the service host. Errors reach the caller only as false, an empty string or manual
 * startup; stop() and sendCommand() also log theirs.
 */
#include "services/servicecontroller.h"
#include "logging/logger.h"
#include "platform/clock.h"
#include "platform/servicehost.h"
#include "platform/serviceinstaller.h"
#include "platform/servicemanager.h"

#include <csignal>

#include <QProcess>
#include <QtGlobal>

using Manager = platform::ServiceManager;

class ServiceControllerPrivate
{
public:
    ServiceControllerPrivate(ServiceController *controller, const QString &name, Manager *manager)
        : q(controller), serviceName(name), mManager(manager)
    {
    }

    // Chosen at each call: the manager given to the constructor, or the system's when that pointer
    // is null. The installer and the service host have no such replacement, so uninstall(),
    // pause(), resume() and sendCommand() reach the platform's own even with a given manager.
    Manager &manager() const { return mManager ? *mManager : platform::serviceManager(); }

    ServiceController *q;
    QString serviceName;

private:
    // Not owned: a given manager must outlive the controller.
    Manager *mManager;
};

ServiceController::ServiceController(const QString &name) : d_ptr(new ServiceControllerPrivate(this, name, nullptr))
{
}

ServiceController::ServiceController(const QString &name, platform::ServiceManager *manager)
    : d_ptr(new ServiceControllerPrivate(this, name, manager))
{
}

ServiceController::~ServiceController()
{
    delete d_ptr;
}

QString ServiceController::serviceName() const
{
    return d_ptr->serviceName;
}

bool ServiceController::isInstalled() const
{
    Manager::Config config;
    return d_ptr->manager().config(d_ptr->serviceName, &config) == Manager::Result::ok;
}

bool ServiceController::isRunning() const
{
    Manager::State state = Manager::State::stopped;
    // A failed query counts as not running, so false does not prove that the service is stopped.
    return d_ptr->manager().state(d_ptr->serviceName, &state) == Manager::Result::ok &&
           state != Manager::State::stopped;
}

QString ServiceController::serviceDescription() const
{
    Manager::Config config;
    if (d_ptr->manager().config(d_ptr->serviceName, &config) != Manager::Result::ok)
        return QString();
    return config.description;
}

QString ServiceController::serviceFilePath() const
{
    Manager::Config config;
    if (d_ptr->manager().config(d_ptr->serviceName, &config) != Manager::Result::ok)
        return QString();
    return config.executable;
}

ServiceController::StartupType ServiceController::startupType() const
{
    Manager::Config config;
    // Manual is also the answer when the configuration can't be read; isInstalled() tells the two
    // apart.
    if (d_ptr->manager().config(d_ptr->serviceName, &config) != Manager::Result::ok)
        return ManualStartup;
    return config.automatic ? AutoStartup : ManualStartup;
}

bool ServiceController::install(const QString &serviceFilePath, const QString &account, const QString &password)
{
    // A user unit needs no password: it stays off the command line, where any
    // user could read it.
    Q_UNUSED(password);
    // Blocks until the program ends. A program that can't be started or crashes gives a negative
    // code, so it counts as failure like any nonzero exit.
    return QProcess::execute(serviceFilePath, {QStringLiteral("-i"), account}) == 0;
}

bool ServiceController::uninstall()
{
    if (platform::serviceInstaller().uninstall(d_ptr->serviceName) != platform::ServiceInstaller::Result::ok)
        return false;
    // The unit file is already removed here, so false can also mean that only the reload failed.
    return d_ptr->manager().reload() == Manager::Result::ok;
}

bool ServiceController::start(const QStringList &arguments)
{
    if (!arguments.isEmpty())
        return false;
    return d_ptr->manager().start(d_ptr->serviceName) == Manager::Result::ok;
}

bool ServiceController::start()
{
    return start(QStringList());
}

bool ServiceController::stop()
{
    Manager &manager = d_ptr->manager();
    const Manager::Result asked = manager.stop(d_ptr->serviceName);
    if (asked != Manager::Result::ok) {
        qWarning("stopping: %s", platform::toString(asked));
        return false;
    }
    // systemd may unload a unit as soon as it has stopped; a unit that is gone is stopped.
    auto stopped = [&](bool *known) {
        // Any error but noUnit leaves the state unknown, which ends the polling below with false.
        Manager::State state = Manager::State::stopped;
        const Manager::Result result = manager.state(d_ptr->serviceName, &state);
        *known = result == Manager::Result::ok || result == Manager::Result::noUnit;
        return result == Manager::Result::noUnit || (result == Manager::Result::ok && state == Manager::State::stopped);
    };
    bool known = false;
    bool done = stopped(&known);
    // The first check came before any sleep, so a quick stop returns at once; otherwise 10 rounds
    // of 200 ms make the 2 s.
    for (int i = 0; i < 10 && !done && known; ++i) {
        platform::sleepMs(200);
        done = stopped(&known);
    }
    return done;
}

// SIGUSR1 would end a program that does not expect it, so only a service that
// listens for controls gets the signals.
bool ServiceController::pause()
{
    if (platform::serviceHost().listening(d_ptr->serviceName))
        return d_ptr->manager().signalMain(d_ptr->serviceName, SIGUSR1) == Manager::Result::ok;
    return d_ptr->manager().pause(d_ptr->serviceName) == Manager::Result::ok;
}

bool ServiceController::resume()
{
    if (platform::serviceHost().listening(d_ptr->serviceName))
        return d_ptr->manager().signalMain(d_ptr->serviceName, SIGUSR2) == Manager::Result::ok;
    return d_ptr->manager().resume(d_ptr->serviceName) == Manager::Result::ok;
}

bool ServiceController::sendCommand(int code)
{
    // The range keeps 128 + code within 128 to 255: code 5 goes out as 133, code 127 as 255.
    if (code < 0 || code > 127 || !isRunning())
        return false;
    const platform::ServiceHost::Result result =
        platform::serviceHost().sendCustom(d_ptr->serviceName, 128 + code, 10000);
    if (result != platform::ServiceHost::Result::ok) {
        QLOG_DEBUG() << "service command" << code << "to" << d_ptr->serviceName << platform::toString(result);
    }
    return result == platform::ServiceHost::Result::ok;
}
