#include "platform/screencopy.h"
#include "platform/linux/backends.h"
#include "logging/logger.h"
#include "platform/linux/x11_error_trap.h"
#include "platform/linux/x11_pixels.h"

#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>

namespace {

// XGetImage over a private connection: every call reads the whole area anew.
class X11ScreenCopy : public platform::ScreenCopy
{
public:
    X11ScreenCopy(Display *display, Window window) : mDisplay(display), mWindow(window)
    {
        int eventBase = 0, errorBase = 0;
        mHasFixes = XFixesQueryExtension(mDisplay, &eventBase, &errorBase);
    }
    ~X11ScreenCopy() override { platform::x11::closeTrappedDisplay(mDisplay); }

    platform::ScreenSize size() override
    {
        platform::x11::ErrorTrap trap(mDisplay);
        Window root = 0;
        int x = 0, y = 0;
        unsigned width = 0, height = 0, border = 0, depth = 0;
        if (!XGetGeometry(mDisplay, mWindow, &root, &x, &y, &width, &height, &border, &depth) || trap.failed())
            return {};
        return platform::ScreenSize{int(width), int(height)};
    }

    bool copy(uint8_t *bgra, int width, int height) override
    {
        if (!bgra || width <= 0 || height <= 0)
            return false;
        platform::x11::ErrorTrap trap(mDisplay);
        XImage *image = XGetImage(mDisplay, mWindow, 0, 0, unsigned(width), unsigned(height), AllPlanes, ZPixmap);
        const bool trapped = trap.failed();
        if (!image || trapped) {
            if (image)
                XDestroyImage(image);
            return false;
        }
        const bool ok = platform::x11::imageToBgra(image, width, height, bgra, width * 4);
        if (!ok) {
            QLOG_DEBUG() << "screen copy: unsupported pixel layout, bits per pixel" << image->bits_per_pixel;
        }
        XDestroyImage(image);
        return ok;
    }

    bool cursor(platform::CursorImage &image) override
    {
        if (!mHasFixes)
            return false;
        platform::x11::ErrorTrap trap(mDisplay);
        if (!platform::x11::fetchCursor(mDisplay, image) || trap.failed())
            return false;
        if (mWindow != DefaultRootWindow(mDisplay)) {
            // The cursor comes in screen coordinates; a window reader wants them relative to the window.
            Window child = 0;
            int wx = 0, wy = 0;
            if (!XTranslateCoordinates(mDisplay, mWindow, DefaultRootWindow(mDisplay), 0, 0, &wx, &wy, &child) ||
                trap.failed())
                return false;
            image.x -= wx;
            image.y -= wy;
        }
        return true;
    }

private:
    Display *mDisplay;
    Window mWindow;
    bool mHasFixes = false;
};

class X11ScreenCopyFactory : public platform::ScreenCopyFactory
{
public:
    std::unique_ptr<platform::ScreenCopy> open(unsigned long window) override
    {
        Display *display = platform::x11::openTrappedDisplay();
        if (!display)
            return nullptr;
        return std::make_unique<X11ScreenCopy>(display, window ? Window(window) : DefaultRootWindow(display));
    }
};

} // namespace

platform::ScreenCopyFactory &platform::backends::x11ScreenCopy()
{
    static X11ScreenCopyFactory instance;
    return instance;
}
