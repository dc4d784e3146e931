/*
 * Words service manager outcomes as static text. An unreachable manager (noBus) and a service it
 * does not know (noUnit) keep separate phrases, so a message shows which of them failed.
 */
#include "platform/servicemanager.h"

namespace platform {

const char *toString(ServiceManager::Result result)
{
    switch (result) {
    case ServiceManager::Result::ok: return "ok";
    case ServiceManager::Result::noBus: return "no service manager";
    case ServiceManager::Result::noUnit: return "no such service";
    case ServiceManager::Result::denied: return "access denied";
    case ServiceManager::Result::timeout: return "no answer in time";
    case ServiceManager::Result::unsupported: return "not supported";
    case ServiceManager::Result::error: return "failed";
    }
    return "failed";
}

} // namespace platform
