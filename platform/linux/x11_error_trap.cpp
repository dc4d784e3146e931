// The logger (Qt) must come before Xlib, whose macros clash with Qt names.
#include "logging/logger.h"
#include "platform/linux/x11_error_trap.h"

#include <map>
#include <mutex>

namespace platform {
namespace x11 {

namespace {

struct State
{
    std::mutex mutex;
    // Our connections and the first error code caught on each since its trap began.
    std::map<Display *, int> errors;
    std::map<Display *, bool> broken;
    XErrorHandler previous = nullptr;
};

State &state()
{
    // Never destroyed: process-wide backends close their connections during exit.
    static State *s = new State;
    return *s;
}

int onError(Display *display, XErrorEvent *event)
{
    State &s = state();
    XErrorHandler previous = nullptr;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        auto it = s.errors.find(display);
        if (it != s.errors.end()) {
            if (it->second == 0)
                it->second = event->error_code ? event->error_code : -1;
            return 0;
        }
        previous = s.previous;
    }
    // Someone else in the program owns this connection: leave it to their handler.
    return previous ? previous(display, event) : 0;
}

void onConnectionLost(Display *display, void *)
{
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.broken[display] = true;
}

void installHandler()
{
    static std::once_flag once;
    std::call_once(once, [] {
        XErrorHandler previous = XSetErrorHandler(onError);
        std::lock_guard<std::mutex> lock(state().mutex);
        state().previous = previous;
    });
}

void setError(Display *display, int code)
{
    std::lock_guard<std::mutex> lock(state().mutex);
    auto it = state().errors.find(display);
    if (it != state().errors.end())
        it->second = code;
}

int takeError(Display *display)
{
    std::lock_guard<std::mutex> lock(state().mutex);
    auto it = state().errors.find(display);
    return it == state().errors.end() ? 0 : it->second;
}

} // namespace

Display *openTrappedDisplay()
{
    installHandler();
    Display *display = XOpenDisplay(nullptr);
    if (!display)
        return nullptr;
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        state().errors[display] = 0;
        state().broken[display] = false;
    }
    // A lost server must not take the process with it; the connection is only marked broken.
    XSetIOErrorExitHandler(display, onConnectionLost, nullptr);
    return display;
}

void closeTrappedDisplay(Display *display)
{
    if (!display)
        return;
    const bool wasBroken = isBroken(display);
    if (wasBroken) {
        QLOG_DEBUG() << "X connection was lost; leaving it unclosed";
    } else {
        XCloseDisplay(display);
    }
    std::lock_guard<std::mutex> lock(state().mutex);
    state().errors.erase(display);
    state().broken.erase(display);
}

bool isBroken(Display *display)
{
    std::lock_guard<std::mutex> lock(state().mutex);
    auto it = state().broken.find(display);
    return it != state().broken.end() && it->second;
}

ErrorTrap::ErrorTrap(Display *display) : mDisplay(display)
{
    if (mDisplay && !isBroken(mDisplay)) {
        XSync(mDisplay, False); // errors of earlier requests are not ours...
        mOuter = takeError(mDisplay); // ...but an enclosing trap's, which it gets back at the end
        setError(mDisplay, 0);
    }
}

ErrorTrap::~ErrorTrap()
{
    if (!mDisplay)
        return;
    if (!mSynced && !isBroken(mDisplay))
        XSync(mDisplay, False);
    // An enclosing trap saw these requests too: it keeps its own error, or learns of ours.
    const int inner = takeError(mDisplay);
    setError(mDisplay, mOuter ? mOuter : inner);
}

bool ErrorTrap::failed()
{
    if (!mDisplay)
        return true;
    if (isBroken(mDisplay))
        return true;
    XSync(mDisplay, False);
    mSynced = true;
    if (isBroken(mDisplay))
        return true;
    mCode = takeError(mDisplay);
    return mCode != 0;
}

} // namespace x11
} // namespace platform
