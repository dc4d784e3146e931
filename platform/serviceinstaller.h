// Registering a service with the service manager: on Linux a systemd user unit
// file (the manager is told to reload by the caller, through ServiceManager).
#pragma once

#include "platform/registry.h"

#include <QString>

namespace platform {

class ServiceInstaller
{
public:
    // unsafePath: the executable's path cannot be written into a unit file so that the
    // manager runs that very file; undecodablePath: the path's bytes are not UTF-8 text,
    // which is all a unit file can hold.
    enum class Result { ok, invalidName, unsafePath, undecodablePath, exists, notInstalled, error };

    struct Unit
    {
        QString name;        // the service name, without a unit suffix
        QString description; // one line
        QString executable;  // absolute path
        bool automatic = false; // started with the user's session
    };

    virtual ~ServiceInstaller() = default;
    virtual Result install(const Unit &unit) = 0;
    virtual Result uninstall(const QString &name) = 0;
    // Where the unit file of a name lives (empty for an invalid name).
    virtual QString unitFile(const QString &name) = 0;
};

inline ServiceInstaller &serviceInstaller() { return Registry<ServiceInstaller>::get(); }

const char *toString(ServiceInstaller::Result result);

} // namespace platform
