/*
 * Turns X images and the XFixes cursor into 32-bit pixels. An image whose memory already matches
 * is copied row by row; any other true-colour image goes pixel by pixel through its colour masks,
 * which the two helpers turn into a shift and a scale to 0..255. The cursor takes a separate path
 * that divides the alpha back out of the colours. No state is kept between calls, and both entry
 * points report failure by returning false.
 */
#include "platform/linux/x11_pixels.h"

#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>

#include <cstring>

namespace platform {
namespace x11 {

namespace {

int shiftOf(unsigned long mask)
{
    int shift = 0;
    while (mask && !(mask & 1)) {
        mask >>= 1;
        ++shift;
    }
    return shift;
}

uint8_t channel(unsigned long pixel, unsigned long mask, int shift)
{
    const unsigned long max = mask >> shift;
    if (max == 0)
        return 0;
    // Scaling by the mask's own maximum lets a full channel reach 255: mask 0xf800 with shift 11
    // has the maximum 31, so a value of 16 becomes 16 * 255 / 31 = 131.
    return uint8_t(((pixel & mask) >> shift) * 255 / max);
}

} // namespace

bool imageToBgra(const XImage *image, int columns, int rows, uint8_t *dst, int dstPitch)
{
    if (!image || columns > image->width || rows > image->height)
        return false;
    const bool native = image->bits_per_pixel == 32 && image->red_mask == 0xff0000 &&
                        image->green_mask == 0xff00 && image->blue_mask == 0xff && image->byte_order == LSBFirst;
    // The source's fourth byte is copied as it stands here, while the slow path below writes 0xff.
    if (native) {
        for (int y = 0; y < rows; ++y)
            std::memcpy(dst + size_t(y) * dstPitch, image->data + size_t(y) * image->bytes_per_line,
                        size_t(columns) * 4);
        return true;
    }
    if (image->format != ZPixmap || image->red_mask == 0 || image->green_mask == 0 || image->blue_mask == 0)
        return false;
    // Any other true-colour layout: slow, but correct.
    const int rs = shiftOf(image->red_mask), gs = shiftOf(image->green_mask), bs = shiftOf(image->blue_mask);
    XImage *readable = const_cast<XImage *>(image);
    for (int y = 0; y < rows; ++y) {
        uint8_t *out = dst + size_t(y) * dstPitch;
        for (int x = 0; x < columns; ++x) {
            const unsigned long pixel = XGetPixel(readable, x, y);
            out[4 * x + 0] = channel(pixel, image->blue_mask, bs);
            out[4 * x + 1] = channel(pixel, image->green_mask, gs);
            out[4 * x + 2] = channel(pixel, image->red_mask, rs);
            out[4 * x + 3] = 0xff;
        }
    }
    return true;
}

bool fetchCursor(Display *display, CursorImage &image)
{
    XFixesCursorImage *cursor = XFixesGetCursorImage(display);
    if (!cursor)
        return false;
    image.x = cursor->x;
    image.y = cursor->y;
    image.hotX = cursor->xhot;
    image.hotY = cursor->yhot;
    image.width = cursor->width;
    image.height = cursor->height;
    image.pixels.resize(size_t(cursor->width) * cursor->height);
    for (size_t i = 0; i < image.pixels.size(); ++i) {
        // XFixes hands out premultiplied ARGB in longs; the drawing wants straight alpha.
        const uint32_t p = uint32_t(cursor->pixels[i]);
        const uint32_t a = p >> 24;
        if (a == 0 || a == 255) {
            image.pixels[i] = a == 0 ? 0 : p;
            continue;
        }
        // Rounds to nearest and caps a colour larger than its alpha: c = 64 at a = 128 gives
        // (16320 + 64) / 128 = 128.
        auto un = [a](uint32_t c) { return (c * 255 + a / 2) / a > 255 ? 255u : (c * 255 + a / 2) / a; };
        image.pixels[i] = (a << 24) | (un((p >> 16) & 0xff) << 16) | (un((p >> 8) & 0xff) << 8) | un(p & 0xff);
    }
    XFree(cursor);
    return image.width > 0 && image.height > 0;
}

} // namespace x11
} // namespace platform
