#include "platform/screengrab.h"
#include "platform/linux/backends.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

// One X connection of our own, used by one grab at a time. The X server reads
// the picture out one request after the other anyway, and several large image
// replies in flight at once slow it down far more than waiting here does; the
// scaling and encoding that follow a grab still run in parallel.
class LinuxScreenGrab : public platform::ScreenGrab
{
public:
    ~LinuxScreenGrab() override
    {
        if (mXcb)
            xcb_disconnect(mXcb);
    }

    Result grabDesktop(QImage *image) override
    {
        *image = QImage();
        std::lock_guard<std::mutex> lock(mMutex);
        if (mXcb && xcb_connection_has_error(mXcb)) {
            xcb_disconnect(mXcb); // the server went away; try a new connection
            mXcb = nullptr;
        }
        if (!mXcb) {
            mXcb = xcb_connect(nullptr, &mScreen);
            if (xcb_connection_has_error(mXcb)) {
                xcb_disconnect(mXcb);
                mXcb = nullptr;
                return Result::noDisplay;
            }
        }
        return grab(image);
    }

private:
    Result grab(QImage *image)
    {
        const xcb_setup_t *setup = xcb_get_setup(mXcb);
        xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
        for (int i = 0; i < mScreen && it.rem; ++i)
            xcb_screen_next(&it);
        if (!it.rem)
            return Result::error;
        const xcb_screen_t *screen = it.data;
        if (setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST || !isRgb32(setup, screen))
            return Result::error;

        // The root's size now, not at connection time: XRandR may have changed it.
        xcb_generic_error_t *error = nullptr;
        xcb_get_geometry_reply_t *geometry =
            xcb_get_geometry_reply(mXcb, xcb_get_geometry(mXcb, screen->root), &error);
        free(error);
        if (!geometry)
            return Result::error;
        const int width = geometry->width;
        const int height = geometry->height;
        free(geometry);
        if (width <= 0 || height <= 0)
            return Result::error;

        QImage picture(width, height, QImage::Format_RGB32);
        if (picture.isNull())
            return Result::error;
        const int stride = width * 4;

        // Bands of rows, all requested before the first reply is read: smaller
        // replies keep the server's output buffers small and the requests overlap.
        const int bandRows = qMax(1, kBandBytes / stride);
        const int bands = (height + bandRows - 1) / bandRows;
        std::vector<xcb_get_image_cookie_t> cookies(static_cast<size_t>(bands));
        for (int b = 0; b < bands; ++b) {
            const int y = b * bandRows;
            cookies[b] = xcb_get_image(mXcb, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, 0, int16_t(y), uint16_t(width),
                                       uint16_t(qMin(bandRows, height - y)), ~0u);
        }
        bool ok = true;
        for (int b = 0; b < bands; ++b) {
            error = nullptr;
            xcb_get_image_reply_t *reply = xcb_get_image_reply(mXcb, cookies[b], &error);
            free(error);
            const int y = b * bandRows;
            const int rows = qMin(bandRows, height - y);
            // Every reply is collected, even after a failure, so none is left queued.
            if (!reply || reply->depth != screen->root_depth || xcb_get_image_data_length(reply) < stride * rows) {
                ok = false;
            } else if (ok) {
                std::memcpy(picture.scanLine(y), xcb_get_image_data(reply), size_t(stride) * size_t(rows));
            }
            free(reply);
        }
        if (!ok)
            return Result::error; // e.g. the size changed between the requests
        *image = picture;
        return Result::ok;
    }

    // Depth 24 or 32 stored in 32 bits per pixel with red, green, blue masks
    // 0xff0000, 0xff00, 0xff: the layout of QImage::Format_RGB32.
    static bool isRgb32(const xcb_setup_t *setup, const xcb_screen_t *screen)
    {
        bool bpp32 = false;
        for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem; xcb_format_next(&f)) {
            if (f.data->depth == screen->root_depth)
                bpp32 = f.data->bits_per_pixel == 32;
        }
        if (!bpp32)
            return false;
        for (auto d = xcb_screen_allowed_depths_iterator(screen); d.rem; xcb_depth_next(&d)) {
            for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v)) {
                if (v.data->visual_id == screen->root_visual)
                    return v.data->red_mask == 0xff0000 && v.data->green_mask == 0xff00
                           && v.data->blue_mask == 0xff;
            }
        }
        return false;
    }

    static const int kBandBytes = 256 * 1024;
    std::mutex mMutex;
    xcb_connection_t *mXcb = nullptr;
    int mScreen = 0;
};

} // namespace

platform::ScreenGrab &platform::backends::x11ScreenGrab()
{
    static LinuxScreenGrab instance;
    return instance;
}
