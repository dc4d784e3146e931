/*
 * Gives a hot key result as text, spelled like its enumerator.
 */
#include "platform/hotkeys.h"

namespace platform {

QString toString(HotKeys::Result result)
{
    switch (result) {
    case HotKeys::Result::ok: return QStringLiteral("ok");
    case HotKeys::Result::taken: return QStringLiteral("taken");
    case HotKeys::Result::noDisplay: return QStringLiteral("noDisplay");
    case HotKeys::Result::error: return QStringLiteral("error");
    }
    // Reached only by a value outside the enumeration; leaving out a default lets compilers warn
    // about an enumerator without a case.
    return QStringLiteral("error");
}

} // namespace platform
