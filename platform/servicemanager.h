// The system's service manager as the service controller sees it: the state
// and configuration of one service, and the requests to start, stop, pause or
// resume it. On Linux this is systemd over D-Bus; a service name without a
// unit suffix means the ".service" unit of that name.
#pragma once

#include "platform/registry.h"

#include <QString>

namespace platform {

class ServiceManager
{
public:
    enum class Result {
        ok,
        noBus,       // no connection to the service manager
        noUnit,      // the service is not known (or not loaded)
        denied,      // the manager refused the request
        timeout,     // the manager did not answer in time
        unsupported, // the manager has no such operation
        error,       // any other failure
    };

    enum class State { stopped, starting, running, stopping, paused };

    struct Config
    {
        QString description;
        QString executable;     // path of the program the service runs
        bool automatic = false; // started by the system at boot
    };

    virtual ~ServiceManager() = default;

    virtual Result state(const QString &service, State *state) = 0;
    // ok when the service is installed; noUnit when it is not.
    virtual Result config(const QString &service, Config *config) = 0;
    virtual Result start(const QString &service) = 0;
    // Asks for the stop and returns; the state says when it has happened.
    virtual Result stop(const QString &service) = 0;
    virtual Result pause(const QString &service) = 0;
    virtual Result resume(const QString &service) = 0;
    // Sends a signal to the service's main process.
    virtual Result signalMain(const QString &service, int signal) = 0;
    // Makes the manager read the installed services again.
    virtual Result reload() = 0;
};

// The manager of the system's services.
inline ServiceManager &serviceManager() { return Registry<ServiceManager>::get(); }
// The manager of the calling user's own services (on Linux the user's systemd,
// on the session bus).
ServiceManager &userServiceManager();

const char *toString(ServiceManager::Result result);

} // namespace platform
