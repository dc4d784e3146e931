/*
 * Gives input injection an X connection of its own whose errors come back as return values. A Use
 * locks the owner, opens the connection on first need and drains its events. After sending
 * requests, the caller asks sync(), which collects the error code that trapError stored for that
 * connection. The handler and its table of eight slots are shared by the whole process.
 */
#include "platform/linux/injection_display.h"
#include "platform/linux/x11_monitors.h"
#include "logging/logger.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <atomic>
#include <mutex>

namespace {

// The connections that belong to us, with the last error code seen on each.
constexpr int kMaxDisplays = 8;
// Null marks a free slot. The same index in gErrors belongs to the connection, and atomics let the
// handler look it up without a lock.
std::atomic<Display *> gDisplays[kMaxDisplays];
std::atomic<int> gErrors[kMaxDisplays];
XErrorHandler gPrevious = nullptr;
std::once_flag gInstalled;

int slotOf(Display *display)
{
    for (int i = 0; i < kMaxDisplays; ++i)
        if (gDisplays[i].load() == display)
            return i;
    return -1;
}

// Returning lets the program go on, whereas Xlib's default handler would exit.
int trapError(Display *display, XErrorEvent *event)
{
    const int slot = slotOf(display);
    if (slot >= 0) {
        gErrors[slot].store(event->error_code);
        return 0;
    }
    return gPrevious ? gPrevious(display, event) : 0;
}

bool registerDisplay(Display *display)
{
    // Installed only once: a second call would get trapError back as the previous handler, and
    // foreign errors would then recurse without end.
    std::call_once(gInstalled, [] { gPrevious = XSetErrorHandler(trapError); });
    for (int i = 0; i < kMaxDisplays; ++i) {
        Display *expected = nullptr;
        if (gDisplays[i].compare_exchange_strong(expected, display)) {
            gErrors[i].store(0);
            return true;
        }
    }
    return false;
}

void unregisterDisplay(Display *display)
{
    const int slot = slotOf(display);
    if (slot >= 0)
        gDisplays[slot].store(nullptr);
}

} // namespace

namespace platform {

InjectionDisplay::~InjectionDisplay()
{
    QMutexLocker lock(&mMutex);
    if (mDisplay) {
        // Closes before giving up the slot, because XCloseDisplay can still receive errors and
        // trapError must find them ours.
        XCloseDisplay(mDisplay);
        unregisterDisplay(mDisplay);
        mDisplay = nullptr;
    }
}

Display *InjectionDisplay::open()
{
    if (mDisplay || mTried)
        return mDisplay;
    // Set before the attempt, so a failed opening is not repeated and later uses get null at once.
    mTried = true;
    Display *display = XOpenDisplay(nullptr);
    if (!display) {
        QLOG_DEBUG() << "input injection: no X display";
        return nullptr;
    }
    if (!registerDisplay(display)) {
        XCloseDisplay(display);
        return nullptr;
    }
    mDisplay = display;
    return mDisplay;
}

void InjectionDisplay::drain()
{
    if (!mDisplay)
        return;
    while (XPending(mDisplay) > 0) {
        XEvent event;
        XNextEvent(mDisplay, &event);
        if (event.type == MappingNotify) {
            // Xlib caches the keymap, so without this refresh later keysym lookups would use the
            // old layout.
            XRefreshKeyboardMapping(&event.xmapping);
            mKeymapChanged = true;
        }
    }
}

// The lock is taken before open() because members are initialised in declaration order. The mutex
// is not recursive, so a second Use of the same owner on one thread would deadlock.
InjectionDisplay::Use::Use(InjectionDisplay &owner) : mOwner(owner), mLock(&owner.mMutex), mDisplay(owner.open())
{
    mOwner.drain();
}

InjectionDisplay::Use::~Use()
{
    if (mDisplay) {
        XFlush(mDisplay);
        mOwner.drain();
    }
}

bool InjectionDisplay::Use::sync()
{
    if (!mDisplay)
        return false;
    // Errors arrive asynchronously; after this round trip those of all earlier requests have
    // reached trapError. The exchange then clears the code for the next check.
    XSync(mDisplay, False);
    const int slot = slotOf(mDisplay);
    const int error = slot >= 0 ? gErrors[slot].exchange(0) : 0;
    if (error != 0) {
        QLOG_DEBUG() << "input injection: X error" << error;
    }
    return error == 0;
}

bool InjectionDisplay::Use::keymapChanged()
{
    // Picks up changes that have arrived since the last drain. The flag lives in the owner, so one
    // noticed during an earlier Use is reported here too.
    mOwner.drain();
    const bool changed = mOwner.mKeymapChanged;
    mOwner.mKeymapChanged = false;
    return changed;
}

QRect InjectionDisplay::primaryRect(Display *display)
{
    const x11::MonitorRect monitor = x11::primaryMonitor(display);
    return QRect(monitor.x, monitor.y, monitor.width, monitor.height);
}

} // namespace platform
