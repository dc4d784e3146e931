// Include after the Qt headers (Xlib defines macros that clash with them).
// Whether another X client could take the keyboard now: a keyboard grab held
// by us (a widget's grabKeyboard is a grab of the whole X server) makes
// XGrabKeyboard of any other client answer AlreadyGrabbed.
#pragma once

#include <X11/Xlib.h>

namespace xkeyboard {

inline bool freeForOtherClients()
{
    Display *dpy = XOpenDisplay(nullptr);
    if (!dpy)
        return false;
    const int result = XGrabKeyboard(dpy, DefaultRootWindow(dpy), False, GrabModeAsync, GrabModeAsync, CurrentTime);
    if (result == GrabSuccess)
        XUngrabKeyboard(dpy, CurrentTime);
    XCloseDisplay(dpy);
    return result == GrabSuccess;
}

} // namespace xkeyboard
