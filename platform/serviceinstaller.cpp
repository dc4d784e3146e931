#include "platform/serviceinstaller.h"

namespace platform {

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

} // namespace platform
