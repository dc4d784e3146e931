/*
 * Chooses between Wayland and X11 from two environment values; the decision depends only on its
 * arguments, apart from the cached environment read and its log line.
 */
#include "platform/session.h"
#include "logging/logger.h"

namespace platform {

const char *toString(SessionType type)
{
    return type == SessionType::wayland ? "wayland" : "x11";
}

SessionType detectSession(const QByteArray &waylandDisplay, const QByteArray &xdgSessionType)
{
    // A non-blank display name wins even when the session type says "x11".
    if (!waylandDisplay.trimmed().isEmpty())
        return SessionType::wayland;
    if (xdgSessionType.trimmed().toLower() == "wayland")
        return SessionType::wayland;
    return SessionType::x11;
}

SessionType sessionType()
{
    // The initialiser runs once, even with concurrent first callers; later environment changes go
    // unnoticed.
    static const SessionType type = [] {
        const SessionType t = detectSession(qgetenv("WAYLAND_DISPLAY"), qgetenv("XDG_SESSION_TYPE"));
        if (t == SessionType::wayland) {
            QLOG_INFO() << "desktop session: wayland; screen capture through the screen-cast portal and PipeWire";
        } else {
            QLOG_INFO() << "desktop session: x11; screen capture and input through the X server";
        }
        return t;
    }();
    return type;
}

} // namespace platform
