/*
 * Turns the outcome of a pointer query into a fixed word; a value outside the enum gives "?".
 */
#include "platform/pointer.h"

namespace platform {

const char *toString(Pointer::Result result)
{
    switch (result) {
    case Pointer::Result::ok:
        return "ok";
    case Pointer::Result::unavailable:
        return "unavailable";
    case Pointer::Result::error:
        return "error";
    }
    return "?";
}

} // namespace platform
