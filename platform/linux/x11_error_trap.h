// X connections whose protocol errors become failed calls instead of ending the
// process (Xlib's default handler exits on the first error).
#pragma once

#include <X11/Xlib.h>

namespace platform {
namespace x11 {

// Opens a private connection to $DISPLAY with errors trapped; null without a display.
Display *openTrappedDisplay();
// Closes a connection made by openTrappedDisplay (null is fine).
void closeTrappedDisplay(Display *display);
// True once the connection itself broke (the server went away); no call on it can succeed.
bool isBroken(Display *display);

// Collects the errors of the requests made while it lives (traps may nest):
//     ErrorTrap trap(dpy); XGetImage(...); if (trap.failed()) ...
class ErrorTrap
{
public:
    explicit ErrorTrap(Display *display);
    ~ErrorTrap();
    ErrorTrap(const ErrorTrap &) = delete;
    ErrorTrap &operator=(const ErrorTrap &) = delete;

    // Waits for the server to answer everything sent so far, then tells whether any of it failed.
    bool failed();
    // The first error code caught (0 when none).
    int errorCode() const { return mCode; }

private:
    Display *mDisplay;
    int mCode = 0;
    int mOuter = 0;
    bool mSynced = false;
};

} // namespace x11
} // namespace platform
