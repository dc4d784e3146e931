// What the desktop says about its foreground window and the mouse cursor:
// the window that has the focus, the program behind it, where it lies, and
// what the cursor looks like. On Linux: EWMH _NET_ACTIVE_WINDOW and
// _NET_WM_PID, /proc/PID/exe, the window geometry and XFixes.
#pragma once

#include "platform/registry.h"

#include <QPoint>
#include <QRect>
#include <QString>

namespace platform {

class WindowInfo
{
public:
    enum class Result {
        ok,
        unavailable, // no desktop, or the desktop does not tell
        error,       // it should tell but the query failed
    };
    using WindowId = quint64;

    struct Cursor
    {
        bool handle = false;     // there is a cursor at all
        bool showing = false;    // it shows something (not hidden or blank)
        bool fromModule = false; // a standard or themed cursor, not one an application drew
        QPoint position;         // on the desktop
    };

    virtual ~WindowInfo() = default;

    virtual Result foregroundWindow(WindowId *window) = 0;
    // The executable's file name (no folder) of the process that owns the window.
    virtual Result processName(WindowId window, QString *name) = 0;
    // The window's outer rectangle in desktop coordinates.
    virtual Result windowRect(WindowId window, QRect *rect) = 0;
    virtual Result cursor(Cursor *cursor) = 0;
};

inline WindowInfo &windowInfo() { return Registry<WindowInfo>::get(); }

} // namespace platform
