// A picture of the whole desktop, for the HTTP server's screen snapshot.
// Safe to call from any thread, several at once: every grab runs on an X
// connection of its own (never the GUI's, so no thread waits on the GUI
// thread), and an X error comes back with its reply instead of reaching the
// process-wide Xlib error handler.
#pragma once

#include "platform/registry.h"

#include <QImage>

namespace platform {

class ScreenGrab
{
public:
    enum class Result {
        ok,        // *image holds the desktop
        noDisplay, // no X server could be reached
        error      // the server refused the read or its format is not 32-bit RGB
    };

    virtual ~ScreenGrab() = default;
    // The whole root window as QImage::Format_RGB32; *image is null unless ok.
    virtual Result grabDesktop(QImage *image) = 0;
};

inline ScreenGrab &screenGrab() { return Registry<ScreenGrab>::get(); }

} // namespace platform
