#include "platform/screen.h"
#include "platform/linux/backends.h"
#include "platform/linux/x11_error_trap.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <mutex>

namespace {

// One private connection shared by every caller; the lock keeps Xlib single-threaded on it.
class LinuxScreen : public platform::Screen
{
public:
    ~LinuxScreen() override { platform::x11::closeTrappedDisplay(mDisplay); }

    platform::ScreenSize primarySize() override
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mDisplay && platform::x11::isBroken(mDisplay)) {
            platform::x11::closeTrappedDisplay(mDisplay);
            mDisplay = nullptr;
        }
        if (!mDisplay)
            mDisplay = platform::x11::openTrappedDisplay();
        if (!mDisplay)
            return {};
        platform::x11::ErrorTrap trap(mDisplay);
        platform::ScreenSize size = primaryOutputSize();
        if (size.width <= 0 || size.height <= 0)
            size = rootSize();
        if (trap.failed())
            return {};
        return size;
    }

private:
    platform::ScreenSize primaryOutputSize()
    {
        int eventBase = 0, errorBase = 0;
        if (!XRRQueryExtension(mDisplay, &eventBase, &errorBase))
            return {};
        const Window root = DefaultRootWindow(mDisplay);
        const RROutput primary = XRRGetOutputPrimary(mDisplay, root);
        if (primary == None)
            return {};
        platform::ScreenSize size;
        XRRScreenResources *resources = XRRGetScreenResourcesCurrent(mDisplay, root);
        if (!resources)
            return {};
        if (XRROutputInfo *output = XRRGetOutputInfo(mDisplay, resources, primary)) {
            if (output->crtc != None) {
                if (XRRCrtcInfo *crtc = XRRGetCrtcInfo(mDisplay, resources, output->crtc)) {
                    size.width = int(crtc->width);
                    size.height = int(crtc->height);
                    XRRFreeCrtcInfo(crtc);
                }
            }
            XRRFreeOutputInfo(output);
        }
        XRRFreeScreenResources(resources);
        return size;
    }

    platform::ScreenSize rootSize()
    {
        // The cached DisplayWidth would miss a change made after the connection opened.
        Window rootReturn = 0;
        int x = 0, y = 0;
        unsigned width = 0, height = 0, border = 0, depth = 0;
        if (!XGetGeometry(mDisplay, DefaultRootWindow(mDisplay), &rootReturn, &x, &y, &width, &height, &border,
                          &depth))
            return {};
        return platform::ScreenSize{int(width), int(height)};
    }

    std::mutex mMutex;
    Display *mDisplay = nullptr;
};

} // namespace

platform::Screen &platform::backends::x11Screen()
{
    static LinuxScreen instance;
    return instance;
}
