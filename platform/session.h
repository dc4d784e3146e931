// Which kind of desktop session the program runs in, decided once at start-up:
// the screen, screen-copy, duplication and input backends follow it.
#pragma once

#include <QByteArray>

namespace platform {

enum class SessionType { x11, wayland };

const char *toString(SessionType type);

// A Wayland session when WAYLAND_DISPLAY is set or XDG_SESSION_TYPE says
// "wayland"; X11 otherwise.
SessionType detectSession(const QByteArray &waylandDisplay, const QByteArray &xdgSessionType);

// The session of this process, read from the environment on first use and logged.
SessionType sessionType();

} // namespace platform
