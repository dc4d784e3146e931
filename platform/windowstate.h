// Window stacking: keeping a top-level window above every other normal window,
// for dialogs that must not get lost behind a full-screen program; and whether
// translucent windows are blended with the desktop.
#pragma once

#include "platform/registry.h"

#include <QtGui/qwindowdefs.h>

namespace platform {

enum class WindowStateResult {
    Ok,        // the request went to the window system
    NoDisplay, // no window system to ask (an offscreen run)
    Error      // the window is unknown to the window system
};

class WindowState
{
public:
    virtual ~WindowState() = default;
    // Puts the native window above the others without moving, resizing or
    // activating it. It stays there until it is hidden; callers ask again
    // before each showing.
    virtual WindowStateResult setTopmost(WId window) = 0;
    // Whether a compositing manager blends translucent windows with what lies under
    // them; without one a translucent window shows black where it is transparent.
    virtual bool compositingManagerRunning() = 0;
};

inline WindowState &windowState() { return Registry<WindowState>::get(); }

} // namespace platform
