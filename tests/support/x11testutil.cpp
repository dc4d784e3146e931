/*
 * Paints and moves the pointer over an X connection of its own, and waits with XSync after each
 * change so that the server has handled it when the method returns. The screen size is switched by
 * running xrandr and reading its listing. Window states are read through Qt's own connection
 * instead, so that part needs a running Qt application on X11.
 */
#include "x11testutil.h"

#include "testenv.h"

#include <QX11Info>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>

#include <cstdlib>
#include <cstring>
#include <random>

namespace x11test {

// Connects to the server named by DISPLAY. dpy is null when that fails, and the painting methods
// need it to be non-null.
Painter::Painter() : dpy(XOpenDisplay(nullptr)) {}

Painter::~Painter()
{
    if (dpy)
        XCloseDisplay(dpy);
}

unsigned long Painter::root() const
{
    return DefaultRootWindow(dpy);
}

void Painter::noise(int width, int height, unsigned seed)
{
    std::mt19937 random(seed);
    // The buffer has to come from malloc, because XDestroyImage releases it with free.
    auto *data = static_cast<char *>(malloc(size_t(width) * height * 4));
    for (int i = 0; i < width * height; ++i) {
        // Depth 24 uses the low three bytes of each 4-byte pixel, so the top byte stays zero.
        const uint32_t v = random() & 0xffffff;
        memcpy(data + size_t(i) * 4, &v, 4);
    }
    // The image owns data from here on.
    XImage *image =
        XCreateImage(dpy, DefaultVisual(dpy, 0), 24, ZPixmap, 0, data, unsigned(width), unsigned(height), 32, 0);
    GC gc = XCreateGC(dpy, root(), 0, nullptr);
    XPutImage(dpy, root(), gc, image, 0, 0, 0, 0, unsigned(width), unsigned(height));
    XFreeGC(dpy, gc);
    XDestroyImage(image);
    XSync(dpy, False);
}

void Painter::fill(int x, int y, int w, int h, unsigned long rgb)
{
    GC gc = XCreateGC(dpy, root(), 0, nullptr);
    XSetForeground(dpy, gc, rgb);
    XFillRectangle(dpy, root(), gc, x, y, unsigned(w), unsigned(h));
    XFreeGC(dpy, gc);
    XSync(dpy, False);
}

void Painter::movePointer(int x, int y)
{
    // With None as the source window the move is absolute, in root coordinates.
    XWarpPointer(dpy, None, root(), 0, 0, 0, 0, x, y);
    XSync(dpy, False);
}

QRect Painter::cursorRect()
{
    XFixesCursorImage *cursor = XFixesGetCursorImage(dpy);
    if (!cursor)
        return {};
    const QRect rect(cursor->x, cursor->y, cursor->width, cursor->height);
    XFree(cursor);
    return rect;
}

bool setScreenSize(int width, int height)
{
    QByteArray listing;
    testenv::runProgram(QStringLiteral("xrandr"), {}, &listing);
    QString output;
    // The leading space matters: "DP-1 disconnected" does not contain " connected". The name is
    // the text before the first space.
    for (const QByteArray &line : listing.split('\n'))
        if (line.contains(" connected"))
            output = QString::fromLatin1(line.left(line.indexOf(' ')));
    if (output.isEmpty())
        return false;
    const QString mode = QStringLiteral("m%1x%2").arg(width).arg(height);
    const QString w = QString::number(width), h = QString::number(height);
    // The exit codes of this step and the next are ignored; the final switch alone decides the
    // result.
    testenv::runProgram(QStringLiteral("xrandr"), {"--newmode", mode, "10", w, w, w, w, h, h, h, h});
    testenv::runProgram(QStringLiteral("xrandr"), {"--addmode", output, mode});
    // A size the server already offers keeps its own mode.
    const QString native = QStringLiteral("%1x%2").arg(width).arg(height);
    QStringList args{"--output", output, "--mode", listing.contains(native.toLatin1() + " ") ? native : mode};
    return testenv::runProgram(QStringLiteral("xrandr"), args) == 0;
}

QVector<QByteArray> netWmState(WId window)
{
    QVector<QByteArray> names;
    Display *display = QX11Info::display();
    Atom type = None;
    int format = 0;
    unsigned long count = 0, remaining = 0;
    unsigned char *data = nullptr;
    // Reads at most 64 atoms. A window without the property gives null data and so an empty list.
    if (XGetWindowProperty(display, window, XInternAtom(display, "_NET_WM_STATE", False), 0, 64, False, XA_ATOM,
                           &type, &format, &count, &remaining, &data) == Success && data) {
        // Xlib hands out 32-bit property items as an array of longs, which is why the cast to Atom
        // also fits on 64-bit systems.
        const Atom *atoms = reinterpret_cast<const Atom *>(data);
        for (unsigned long i = 0; i < count; ++i) {
            char *name = XGetAtomName(display, atoms[i]);
            names.append(QByteArray(name));
            XFree(name);
        }
        XFree(data);
    }
    return names;
}

} // namespace x11test
