/*
 * Copies an area of the screen or of one window into a caller's buffer as 32-bit BGRA, and reads
 * the size and the cursor image. The factory opens an Xlib connection and hands it to a reader,
 * which closes it when destroyed. If the default visual has a matching pixel layout, the reader
 * adds an xcb connection for the pixels. copyArea tries that path first and turns to XGetImage
 * when it is unavailable or meets another depth.
 */
#include "platform/screencopy.h"
#include "platform/linux/backends.h"
#include "logging/logger.h"
#include "platform/linux/x11_error_trap.h"
#include "platform/linux/x11_pixels.h"

#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Reads over private connections: every call reads the whole area anew. The pixels come
// through xcb_get_image in bands straight into the caller's rows (XGetImage is many times
// slower for a whole screen); XGetImage stays for layouts other than 32-bit BGRA.
class X11ScreenCopy : public platform::ScreenCopy
{
public:
    X11ScreenCopy(Display *display, Window window) : mDisplay(display), mWindow(window)
    {
        int eventBase = 0, errorBase = 0;
        mHasFixes = XFixesQueryExtension(mDisplay, &eventBase, &errorBase);
        const Visual *visual = DefaultVisual(mDisplay, DefaultScreen(mDisplay));
        const int depth = DefaultDepth(mDisplay, DefaultScreen(mDisplay));
        // copyThroughXcb uses a plain memcpy, so the pixels must already lie in memory as BGRA:
        // with red at 0xff0000 in a little-endian word, the bytes run blue, green, red.
        mNative = (depth == 24 || depth == 32) && visual->red_mask == 0xff0000 && visual->green_mask == 0xff00 &&
                  visual->blue_mask == 0xff && ImageByteOrder(mDisplay) == LSBFirst;
        if (mNative) {
            mXcb = xcb_connect(DisplayString(mDisplay), nullptr);
            // xcb_connect returns an object even when it fails, and that object must still be
            // disconnected. With mXcb null, copyArea goes straight to XGetImage.
            if (xcb_connection_has_error(mXcb)) {
                xcb_disconnect(mXcb);
                mXcb = nullptr;
            }
        }
    }
    ~X11ScreenCopy() override
    {
        if (mXcb)
            xcb_disconnect(mXcb);
        platform::x11::closeTrappedDisplay(mDisplay);
    }

    platform::ScreenSize size() override
    {
        platform::x11::ErrorTrap trap(mDisplay);
        Window root = 0;
        int x = 0, y = 0;
        unsigned width = 0, height = 0, border = 0, depth = 0;
        // The geometry request has to run before the trap is asked, because the trap reports on
        // what that request caused.
        if (!XGetGeometry(mDisplay, mWindow, &root, &x, &y, &width, &height, &border, &depth) || trap.failed())
            return {};
        return platform::ScreenSize{int(width), int(height)};
    }

    bool copyArea(uint8_t *bgra, int x, int y, int width, int height) override
    {
        if (!bgra || width <= 0 || height <= 0 || x < 0 || y < 0)
            return false;
        if (mXcb && !xcb_connection_has_error(mXcb)) {
            const int read = copyThroughXcb(bgra, x, y, width, height);
            // Zero is final and returns false. Only -1 goes on to XGetImage, which reads the whole
            // area again.
            if (read >= 0)
                return read == 1;
        }
        platform::x11::ErrorTrap trap(mDisplay);
        XImage *image = XGetImage(mDisplay, mWindow, x, y, unsigned(width), unsigned(height), AllPlanes, ZPixmap);
        // A trapped error rejects the copy even if an image came back, so the image still has to
        // be freed below.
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
            // A cursor at 500,300 with the window's origin at 400,250 becomes 100,50. Left of or
            // above the window the result is negative.
            image.x -= wx;
            image.y -= wy;
        }
        return true;
    }

private:
    // 1 read, 0 failed, -1 not a layout this path reads (the caller takes XGetImage).
    int copyThroughXcb(uint8_t *bgra, int x, int top, int width, int height)
    {
        const int stride = width * 4;
        // Bands of rows, all asked for before the first answer is read, so that the
        // answers stay small and the requests overlap.
        const int bandRows = std::max(1, kBandBytes / stride);
        // Rounded up so that a short last band counts. At 1920x1080 the stride is 7680 bytes, a
        // band holds 34 rows and there are 32 bands, the last with 26 rows.
        const int bands = (height + bandRows - 1) / bandRows;
        std::vector<xcb_get_image_cookie_t> cookies(static_cast<size_t>(bands));
        for (int b = 0; b < bands; ++b) {
            const int y = b * bandRows;
            cookies[size_t(b)] = xcb_get_image(mXcb, XCB_IMAGE_FORMAT_Z_PIXMAP, xcb_drawable_t(mWindow), int16_t(x),
                                               int16_t(top + y),
                                               uint16_t(width), uint16_t(std::min(bandRows, height - y)), ~0u);
        }
        int result = 1;
        for (int b = 0; b < bands; ++b) {
            xcb_generic_error_t *error = nullptr;
            xcb_get_image_reply_t *reply = xcb_get_image_reply(mXcb, cookies[size_t(b)], &error);
            free(error);
            const int y = b * bandRows;
            const int rows = std::min(bandRows, height - y);
            // Every answer is collected, even after a failure, so that none is left queued.
            if (!reply || xcb_get_image_data_length(reply) < stride * rows) {
                // A failed band outranks an unsupported depth, so a mix of both ends as 0. Bands
                // copied before the failure stay in the caller's buffer.
                result = 0;
            } else if (reply->depth != 24 && reply->depth != 32) {
                if (result == 1)
                    result = -1;
            } else if (result == 1) {
                std::memcpy(bgra + size_t(y) * size_t(stride), xcb_get_image_data(reply), size_t(stride) * size_t(rows));
            }
            free(reply);
        }
        return result;
    }

    static const int kBandBytes = 256 * 1024;
    Display *mDisplay;
    Window mWindow;
    bool mHasFixes = false;
    bool mNative = false;
    xcb_connection_t *mXcb = nullptr;
};

class X11ScreenCopyFactory : public platform::ScreenCopyFactory
{
public:
    std::unique_ptr<platform::ScreenCopy> open(unsigned long window) override
    {
        Display *display = platform::x11::openTrappedDisplay();
        if (!display)
            return nullptr;
        // Zero selects the root window, that is the whole screen. The reader takes over the
        // display connection.
        return std::make_unique<X11ScreenCopy>(display, window ? Window(window) : DefaultRootWindow(display));
    }
};

} // namespace

platform::ScreenCopyFactory &platform::backends::x11ScreenCopy()
{
    // Made on the first call and kept until exit. It holds no state, and each open gives a reader
    // with its own connection.
    static X11ScreenCopyFactory instance;
    return instance;
}
