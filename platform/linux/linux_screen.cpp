/*
 * Reports the primary monitor's rectangle through Xlib, opening the connection on the first query
 * and keeping it for later ones. A query that finds the connection broken replaces it before
 * asking. When no connection can be opened, or the trap reports a failure, the caller gets a
 * default-made rectangle.
 */
#include "platform/screen.h"
#include "platform/linux/backends.h"
#include "platform/linux/x11_error_trap.h"
#include "platform/linux/x11_monitors.h"

#include <X11/Xlib.h>

#include <mutex>

namespace {

// One private connection shared by every caller; the lock keeps Xlib single-threaded on it.
class LinuxScreen : public platform::Screen
{
public:
    ~LinuxScreen() override { platform::x11::closeTrappedDisplay(mDisplay); }

    platform::ScreenRect primaryRect() override
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mDisplay && platform::x11::isBroken(mDisplay)) {
            platform::x11::closeTrappedDisplay(mDisplay);
            mDisplay = nullptr;
        }
        if (!mDisplay)
            mDisplay = platform::x11::openTrappedDisplay();
        // mDisplay stays null here, so the next query tries to connect again.
        if (!mDisplay)
            return {};
        platform::x11::ErrorTrap trap(mDisplay);
        const platform::x11::MonitorRect monitor = platform::x11::primaryMonitor(mDisplay);
        if (trap.failed())
            return {};
        return platform::ScreenRect{monitor.x, monitor.y, monitor.width, monitor.height};
    }

private:
    std::mutex mMutex;
    Display *mDisplay = nullptr;
};

} // namespace

platform::Screen &platform::backends::x11Screen()
{
    static LinuxScreen instance;
    return instance;
}
