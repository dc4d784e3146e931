/*
 * Words the outcome of a request to a service as static text; a value outside the enum falls past
 * the switch and reads like error.
 */
#include "platform/servicehost.h"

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

} // namespace platform
