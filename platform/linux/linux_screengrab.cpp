#include "platform/screengrab.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <mutex>
#include <vector>

namespace {

struct Connection
{
    xcb_connection_t *xcb = nullptr;
    int screen = 0;
};

// Connections are kept for the next grab; concurrent grabs each take their own.
class LinuxScreenGrab : public platform::ScreenGrab
{
public:
    ~LinuxScreenGrab() override
    {
        for (const Connection &c : mIdle)
            xcb_disconnect(c.xcb);
    }

    Result grabDesktop(QImage *image) override
    {
        *image = QImage();
        Connection c = take();
        if (!c.xcb)
            return Result::noDisplay;
        const Result result = grab(c, image);
        give(c);
        return result;
    }

private:
    Connection take()
    {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            if (!mIdle.empty()) {
                Connection c = mIdle.back();
                mIdle.pop_back();
                return c;
            }
        }
        Connection c;
        c.xcb = xcb_connect(nullptr, &c.screen);
        if (xcb_connection_has_error(c.xcb)) {
            xcb_disconnect(c.xcb);
            return Connection();
        }
        return c;
    }

    void give(const Connection &c)
    {
        if (xcb_connection_has_error(c.xcb)) {
            xcb_disconnect(c.xcb);
            return;
        }
        std::lock_guard<std::mutex> lock(mMutex);
        if (mIdle.size() < kMaxIdle)
            mIdle.push_back(c);
        else
            xcb_disconnect(c.xcb);
    }

    static Result grab(const Connection &c, QImage *image)
    {
        const xcb_setup_t *setup = xcb_get_setup(c.xcb);
        xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
        for (int i = 0; i < c.screen && it.rem; ++i)
            xcb_screen_next(&it);
        if (!it.rem)
            return Result::error;
        const xcb_screen_t *screen = it.data;

        if (setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST || !isRgb32(setup, screen))
            return Result::error;

        // The root's size now, not at connection time: XRandR may have changed it.
        xcb_generic_error_t *error = nullptr;
        xcb_get_geometry_reply_t *geometry =
            xcb_get_geometry_reply(c.xcb, xcb_get_geometry(c.xcb, screen->root), &error);
        free(error);
        if (!geometry)
            return Result::error;
        const int width = geometry->width;
        const int height = geometry->height;
        free(geometry);
        if (width <= 0 || height <= 0)
            return Result::error;

        error = nullptr;
        xcb_get_image_reply_t *reply = xcb_get_image_reply(
            c.xcb,
            xcb_get_image(c.xcb, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, 0, 0, uint16_t(width),
                          uint16_t(height), ~0u),
            &error);
        free(error);
        if (!reply)
            return Result::error; // e.g. the size changed between the two requests
        const int length = xcb_get_image_data_length(reply);
        const int stride = width * 4;
        if (reply->depth != screen->root_depth || length < stride * height) {
            free(reply);
            return Result::error;
        }
        // The image wraps the reply and frees it when the last copy goes.
        *image = QImage(xcb_get_image_data(reply), width, height, stride, QImage::Format_RGB32,
                        [](void *r) { free(r); }, reply);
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

    static const size_t kMaxIdle = 4;
    std::mutex mMutex;
    std::vector<Connection> mIdle;
};

} // namespace

PLATFORM_DEFAULT_BACKEND(platform::ScreenGrab, LinuxScreenGrab)
