/*
 * Gives the outcome of installing or removing a service a phrase for messages, held in static
 * storage so nobody frees it.
 */
#include "platform/serviceinstaller.h"

namespace platform {

const char *toString(ServiceInstaller::Result result)
{
    switch (result) {
    case ServiceInstaller::Result::ok: return "ok";
    case ServiceInstaller::Result::invalidName: return "not a valid service name";
    case ServiceInstaller::Result::unsafePath:
        return "the program's path holds a quote, an apostrophe, a backslash or a control character, which a unit "
               "file cannot name";
    case ServiceInstaller::Result::undecodablePath:
        return "the program's path is not valid UTF-8, which a unit file cannot name";
    case ServiceInstaller::Result::exists: return "already installed";
    case ServiceInstaller::Result::notInstalled: return "not installed";
    case ServiceInstaller::Result::error: return "failed";
    }
    // With no default label, compilers can warn when a new enumerator lacks a case; only a value
    // outside the enum gets here.
    return "failed";
}

} // namespace platform
