// The pointer from the X server: its position from XQueryPointer, made
// relative to the primary output, and whether a visible cursor goes with it
// from the XFixes cursor image (a cursor whose pixels are all transparent
// counts as none, the way a hidden Windows cursor has no handle).
#include "platform/pointer.h"
#include "platform/linux/backends.h"
#include "platform/linux/injection_display.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

namespace {

using Result = platform::Pointer::Result;

class X11Pointer : public platform::Pointer
{
public:
    Result state(State *state) override
    {
        platform::InjectionDisplay::Use use(mDisplay);
        Display *display = use.display();
        if (!display)
            return Result::unavailable;

        Window root = DefaultRootWindow(display), rootReturn = None, child = None;
        int rootX = 0, rootY = 0, winX = 0, winY = 0;
        unsigned int mask = 0;
        // False only when the pointer is on another screen of the display.
        const bool onThisScreen =
            XQueryPointer(display, root, &rootReturn, &child, &rootX, &rootY, &winX, &winY, &mask);
        const QRect primary = platform::InjectionDisplay::primaryRect(display);

        bool visible = false;
        int eventBase = 0, errorBase = 0;
        if (XFixesQueryExtension(display, &eventBase, &errorBase)) {
            if (XFixesCursorImage *image = XFixesGetCursorImage(display)) {
                const unsigned long pixels = static_cast<unsigned long>(image->width) * image->height;
                for (unsigned long i = 0; i < pixels && !visible; ++i)
                    visible = (image->pixels[i] >> 24) != 0;
                XFree(image);
            }
        }
        if (!use.sync())
            return Result::error;
        if (!onThisScreen)
            return Result::unavailable;
        state->hasCursor = visible;
        state->position = QPoint(rootX, rootY) - primary.topLeft();
        return Result::ok;
    }

private:
    platform::InjectionDisplay mDisplay;
};

} // namespace

platform::Pointer &platform::backends::x11Pointer()
{
    static X11Pointer instance;
    return instance;
}
