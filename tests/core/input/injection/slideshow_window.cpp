// A stand-in for a presentation program: one window at a given rectangle
// that names itself the active window and its owner process, with a cursor
// of the chosen kind. Prints "ready", then "key <keysym>" for every key press.
//
//   slideshow_window --rect X,Y,W,H --cursor named|hidden|drawn
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/cursorfont.h>
#include <X11/extensions/Xfixes.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

int main(int argc, char **argv)
{
    int x = 0, y = 0, w = 0, h = 0;
    std::string cursorKind = "named";
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--rect"))
            std::sscanf(argv[i + 1], "%d,%d,%d,%d", &x, &y, &w, &h);
        else if (!std::strcmp(argv[i], "--cursor"))
            cursorKind = argv[i + 1];
    }
    Display *display = XOpenDisplay(nullptr);
    if (!display)
        return 1;
    const Window root = DefaultRootWindow(display);
    if (w <= 0 || h <= 0) {
        w = DisplayWidth(display, DefaultScreen(display));
        h = DisplayHeight(display, DefaultScreen(display));
    }
    XSetWindowAttributes attributes;
    attributes.override_redirect = True;
    attributes.event_mask = KeyPressMask | StructureNotifyMask;
    const Window window = XCreateWindow(display, root, x, y, unsigned(w), unsigned(h), 0, CopyFromParent, InputOutput,
                                        CopyFromParent, CWOverrideRedirect | CWEventMask, &attributes);

    Cursor cursor = None;
    if (cursorKind == "named") {
        cursor = XCreateFontCursor(display, XC_left_ptr);
        XFixesSetCursorName(display, cursor, "left_ptr");
    } else {
        // hidden: a fully transparent shape; drawn: a visible block nobody named
        static const char bits[32] = {char(0xff), char(0xff), char(0xff), char(0xff), char(0xff), char(0xff),
                                      char(0xff), char(0xff), char(0xff), char(0xff), char(0xff), char(0xff),
                                      char(0xff), char(0xff), char(0xff), char(0xff)};
        static const char empty[32] = {};
        const Pixmap shape = XCreateBitmapFromData(display, window, bits, 16, 16);
        const Pixmap mask = XCreateBitmapFromData(display, window, cursorKind == "hidden" ? empty : bits, 16, 16);
        XColor black;
        std::memset(&black, 0, sizeof black);
        cursor = XCreatePixmapCursor(display, shape, mask, &black, &black, 0, 0);
    }
    XDefineCursor(display, window, cursor);

    const long pid = long(getpid());
    XChangeProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char *>(&pid), 1);
    XMapRaised(display, window);
    for (;;) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == MapNotify)
            break;
    }
    // No window manager runs under the test server: say ourselves which window is active.
    const long active = long(window);
    XChangeProperty(display, root, XInternAtom(display, "_NET_ACTIVE_WINDOW", False), XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char *>(&active), 1);
    XSetInputFocus(display, window, RevertToPointerRoot, CurrentTime);
    XWarpPointer(display, None, window, 0, 0, 0, 0, w / 2, h / 2);
    XSync(display, False);
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == KeyPress) {
            std::printf("key %lx\n", XLookupKeysym(&event.xkey, 0));
            std::fflush(stdout);
        } else if (event.type == MappingNotify) {
            XRefreshKeyboardMapping(&event.xmapping);
        }
    }
}
