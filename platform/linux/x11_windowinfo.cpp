// Foreground window, its program and rectangle, and the cursor, from the X
// server: EWMH properties, the window tree and XFixes.
#include "platform/windowinfo.h"
#include "platform/linux/injection_display.h"

#include <QFileInfo>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

namespace {

using Result = platform::WindowInfo::Result;

// One 32-bit item of a window property, or 0.
unsigned long cardinalProperty(Display *display, Window window, const char *name, Atom type)
{
    // Asking only for an existing atom keeps the lookup from creating one on the server; None
    // means no client has ever used the name.
    const Atom property = XInternAtom(display, name, True);
    if (property == None)
        return 0;
    Atom actualType = None;
    int format = 0;
    unsigned long count = 0, rest = 0;
    unsigned char *data = nullptr;
    unsigned long value = 0;
    // A type mismatch still returns Success, so type, format and count are checked as well. Xlib
    // delivers format 32 items as C longs, even where a long has 64 bits, hence the cast to
    // unsigned long.
    if (XGetWindowProperty(display, window, property, 0, 1, False, type, &actualType, &format, &count, &rest,
                           &data) == Success &&
        data && actualType == type && format == 32 && count == 1)
        value = *reinterpret_cast<unsigned long *>(data);
    if (data)
        XFree(data);
    return value;
}

// One step up the window tree. None comes back both for a failed query and for the root itself, so
// callers climbing with it stop in either case. The child list is fetched along with the parent
// and has to be freed here.
Window parentOf(Display *display, Window window, Window *root)
{
    Window parent = None;
    Window *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, window, root, &parent, &children, &count))
        return None;
    if (children)
        XFree(children);
    return parent;
}

// Each query opens its own use of the display, and the output argument is written only when the
// result is ok, so a caller's value survives a failure.
class X11WindowInfo : public platform::WindowInfo
{
public:
    Result foregroundWindow(WindowId *window) override
    {
        platform::InjectionDisplay::Use use(mDisplay);
        Display *display = use.display();
        if (!display)
            return Result::unavailable;
        Window active = Window(cardinalProperty(display, DefaultRootWindow(display), "_NET_ACTIVE_WINDOW", XA_WINDOW));
        if (active == None) {
            // No window manager says which window is active: the keyboard focus is.
            int revert = 0;
            Window focus = None;
            XGetInputFocus(display, &focus, &revert);
            // PointerRoot and the root window name no particular window, so they count as no
            // focus.
            if (focus != None && focus != PointerRoot && focus != DefaultRootWindow(display))
                active = focus;
        }
        if (!use.sync())
            return Result::error;
        if (active == None)
            return Result::unavailable;
        *window = active;
        return Result::ok;
    }

    Result processName(WindowId window, QString *name) override
    {
        unsigned long pid = 0;
        {
            // This scope ends the use of the display before the process is looked up in /proc,
            // which needs no X server.
            platform::InjectionDisplay::Use use(mDisplay);
            Display *display = use.display();
            if (!display)
                return Result::unavailable;
            // The property sits on the client's top window; focus may be on a child.
            Window current = Window(window);
            Window root = DefaultRootWindow(display);
            while (current != None && current != root && pid == 0) {
                pid = cardinalProperty(display, current, "_NET_WM_PID", XA_CARDINAL);
                if (pid == 0)
                    current = parentOf(display, current, &root);
            }
            // A window that vanished meanwhile has no owner to tell.
            if (!use.sync())
                return Result::unavailable;
        }
        if (pid == 0)
            return Result::unavailable;
        // The exe link leads to the program's file. It reads as empty when the process has gone or
        // may not be inspected, which is reported as an error.
        const QString exe = QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).symLinkTarget();
        if (exe.isEmpty())
            return Result::error;
        *name = QFileInfo(exe).fileName();
        return Result::ok;
    }

    Result windowRect(WindowId window, QRect *rect) override
    {
        platform::InjectionDisplay::Use use(mDisplay);
        Display *display = use.display();
        if (!display)
            return Result::unavailable;
        // The outer rectangle is that of the top-level ancestor (the frame, with a window manager).
        Window root = DefaultRootWindow(display);
        Window top = Window(window);
        // Climbs until the parent is the root. For a window that no longer exists parentOf gives
        // None at once, and the geometry request below then fails.
        for (;;) {
            const Window parent = parentOf(display, top, &root);
            if (parent == None || parent == root)
                break;
            top = parent;
        }
        Window geometryRoot = None;
        int x = 0, y = 0;
        unsigned int width = 0, height = 0, border = 0, depth = 0;
        Window child = None;
        int rootX = 0, rootY = 0;
        // The geometry leaves the border out, and the translated origin lies inside it. The
        // rectangle therefore moves out by one border and grows by two: an inner 100 x 50 at (12,
        // 22) with border 2 becomes 104 x 54 at (10, 20).
        const bool ok = XGetGeometry(display, top, &geometryRoot, &x, &y, &width, &height, &border, &depth) &&
                        XTranslateCoordinates(display, top, root, 0, 0, &rootX, &rootY, &child);
        if (!use.sync() || !ok)
            return Result::error;
        *rect = QRect(rootX - int(border), rootY - int(border), int(width + 2 * border), int(height + 2 * border));
        return Result::ok;
    }

    Result cursor(Cursor *cursor) override
    {
        platform::InjectionDisplay::Use use(mDisplay);
        Display *display = use.display();
        if (!display)
            return Result::unavailable;
        int eventBase = 0, errorBase = 0;
        // A server without XFixes answers unavailable, as opposed to error for a cursor image that
        // could not be fetched.
        if (!XFixesQueryExtension(display, &eventBase, &errorBase))
            return Result::unavailable;
        XFixesCursorImage *image = XFixesGetCursorImage(display);
        if (!use.sync() || !image) {
            if (image)
                XFree(image);
            return Result::error;
        }
        Cursor found;
        found.handle = true;
        found.position = QPoint(image->x, image->y);
        // An application can hide the pointer by setting a fully transparent image, so the cursor
        // counts as showing once one pixel has a non-zero alpha; the loop stops at the first such
        // pixel.
        const unsigned long pixels = static_cast<unsigned long>(image->width) * image->height;
        for (unsigned long i = 0; i < pixels && !found.showing; ++i)
            found.showing = (image->pixels[i] >> 24) != 0;
        // Themed and standard cursors carry a name; one an application drew itself has none.
        found.fromModule = image->atom != None;
        XFree(image);
        *cursor = found;
        return Result::ok;
    }

private:
    platform::InjectionDisplay mDisplay;
};

} // namespace

PLATFORM_DEFAULT_BACKEND(platform::WindowInfo, X11WindowInfo)
