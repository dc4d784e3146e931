#include "platform/servicehost.h"
#include "platform/processcontrol.h"
#include "platform/serviceinstaller.h"

namespace platform {

const char *toString(ServiceHost::Result result)
{
    switch (result) {
    case ServiceHost::Result::ok: return "ok";
    case ServiceHost::Result::notRunning: return "the service does not listen";
    case ServiceHost::Result::refused: return "refused by the service";
    case ServiceHost::Result::timeout: return "no answer in time";
    case ServiceHost::Result::error: return "failed";
    }
    return "failed";
}

const char *toString(ServiceInstaller::Result result)
{
    switch (result) {
    case ServiceInstaller::Result::ok: return "ok";
    case ServiceInstaller::Result::invalidName: return "not a valid service name";
    case ServiceInstaller::Result::exists: return "already installed";
    case ServiceInstaller::Result::notInstalled: return "not installed";
    case ServiceInstaller::Result::error: return "failed";
    }
    return "failed";
}

const char *toString(ProcessControl::Result result)
{
    switch (result) {
    case ProcessControl::Result::ok: return "ok";
    case ProcessControl::Result::notFound: return "no such process or program";
    case ProcessControl::Result::denied: return "not allowed";
    case ProcessControl::Result::timeout: return "did not end in time";
    case ProcessControl::Result::error: return "failed";
    }
    return "failed";
}

} // namespace platform
