// Window stacking: keeping a top-level window above every other normal window,
// for dialogs that must not get lost behind a full-screen program.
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
};

inline WindowState &windowState() { return Registry<WindowState>::get(); }

} // namespace platform
