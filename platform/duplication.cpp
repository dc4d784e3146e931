/*
 * Maps each duplication status to a constant string.
 */
#include "platform/duplication.h"

namespace platform {

const char *duplStatusText(DuplStatus status)
{
    switch (status) {
    case DuplStatus::Ok: return "ok";
    case DuplStatus::Timeout: return "timeout";
    case DuplStatus::AccessDenied: return "access denied";
    case DuplStatus::AccessLost: return "access lost";
    case DuplStatus::MoreData: return "more data";
    case DuplStatus::Unavailable: return "unavailable";
    case DuplStatus::Error: return "error";
    }
    // Reached only by a value outside the enumerators, since the switch covers all of them.
    return "unknown";
}

} // namespace platform
