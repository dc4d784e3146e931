// The X helpers tests share: their own X connection to paint the root window and
// move the pointer, a screen size switch through xrandr, and a window's
// _NET_WM_STATE names as the window manager protocol sees them.
#pragma once

#include <QByteArray>
#include <QRect>
#include <QVector>
#include <QWindow>

// Xlib's macros clash with Qt's headers: the display is only declared here.
typedef struct _XDisplay Display;

namespace x11test {

class Painter
{
public:
    Painter();
    ~Painter();
    Painter(const Painter &) = delete;
    Painter &operator=(const Painter &) = delete;

    unsigned long root() const; // the root window
    // Fills the root's top-left width x height with pseudo-random colours, so that
    // any misplaced pixel shows; the same seed paints the same picture.
    void noise(int width, int height, unsigned seed);
    void fill(int x, int y, int w, int h, unsigned long rgb);
    void movePointer(int x, int y);
    // The rectangle the cursor covers with its image's top-left at the pointer.
    QRect cursorRect();

    Display *dpy;
};

// Switches the X server's only output to a mode of the given size (made when missing).
bool setScreenSize(int width, int height);

// The names in a window's _NET_WM_STATE property (through the application's display).
QVector<QByteArray> netWmState(WId window);

} // namespace x11test
