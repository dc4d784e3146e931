/*
 * Maps a process-control outcome to a string literal, which callers may keep but must not free; a
 * value outside the enum reads like error.
 */
#include "platform/processcontrol.h"

namespace platform {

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
