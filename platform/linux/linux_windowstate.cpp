// Top-most through the window manager's _NET_WM_STATE_ABOVE state.
#include "platform/windowstate.h"
#include "logging/logger.h"

#include <QGuiApplication>
#include <QX11Info>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

bool hasAtom(Display *display, Window window, Atom property, Atom wanted)
{
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long remaining = 0;
    unsigned char *data = nullptr;
    if (XGetWindowProperty(display, window, property, 0, 1024, False, XA_ATOM, &type, &format, &count,
                           &remaining, &data) != Success)
        return false;
    bool found = false;
    if (data && type == XA_ATOM && format == 32) {
        const Atom *atoms = reinterpret_cast<const Atom *>(data);
        for (unsigned long i = 0; i < count && !found; ++i)
            found = atoms[i] == wanted;
    }
    if (data)
        XFree(data);
    return found;
}

class LinuxWindowState : public platform::WindowState
{
public:
    platform::WindowStateResult setTopmost(WId id) override
    {
        if (!QX11Info::isPlatformX11() || !QX11Info::display())
            return platform::WindowStateResult::NoDisplay;
        Display *display = QX11Info::display();
        const Window window = static_cast<Window>(id);
        XWindowAttributes attributes;
        // The toolkit's error handler swallows the X error; the zero status tells us.
        if (window == 0 || !XGetWindowAttributes(display, window, &attributes)) {
            QLOG_DEBUG() << "setTopmost: no such window" << Qt::hex << id;
            return platform::WindowStateResult::Error;
        }
        const Atom state = XInternAtom(display, "_NET_WM_STATE", False);
        const Atom above = XInternAtom(display, "_NET_WM_STATE_ABOVE", False);
        if (attributes.map_state == IsUnmapped) {
            // A withdrawn window's state belongs to the client; the window
            // manager reads it when the window is mapped.
            if (!hasAtom(display, window, state, above))
                XChangeProperty(display, window, state, XA_ATOM, 32, PropModeAppend,
                                reinterpret_cast<const unsigned char *>(&above), 1);
        } else {
            // A mapped window's state belongs to the window manager: ask it.
            XEvent event = {};
            event.xclient.type = ClientMessage;
            event.xclient.window = window;
            event.xclient.message_type = state;
            event.xclient.format = 32;
            event.xclient.data.l[0] = 1; // _NET_WM_STATE_ADD
            event.xclient.data.l[1] = static_cast<long>(above);
            event.xclient.data.l[2] = 0;
            event.xclient.data.l[3] = 1; // from a normal application
            XSendEvent(display, attributes.root, False, SubstructureRedirectMask | SubstructureNotifyMask,
                       &event);
        }
        XFlush(display);
        return platform::WindowStateResult::Ok;
    }

    bool compositingManagerRunning() override
    {
        // Outside X (a Wayland session) the display server is the compositor.
        if (!QX11Info::isPlatformX11() || !QX11Info::display())
            return true;
        return QX11Info::isCompositingManagerRunning();
    }
};

} // namespace

PLATFORM_DEFAULT_BACKEND(platform::WindowState, LinuxWindowState)
