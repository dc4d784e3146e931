/*
 * Both conversions first look up where the four colour bytes sit in the source layout, then move
 * them pixel by pixel: toBgraRow into a row of bytes, cursorFromBitmap into packed 32-bit words.
 * They refuse bad input before writing anything, and a layout without alpha comes out opaque.
 */
#include "platform/linux/stream_pixels.h"

#include <cstring>

namespace platform {
namespace wayland {

namespace {
// Where blue, green, red and alpha sit in a 4-byte pixel; alpha -1: padding.
struct Order
{
    int b, g, r, a;
};

// Offsets count from the pixel's first byte in memory: xrgb holds X, R, G, B, so blue is byte 3,
// green 2 and red 1.
bool orderOf(StreamPixels layout, Order &order)
{
    switch (layout) {
    case StreamPixels::bgrx: order = {0, 1, 2, -1}; return true;
    case StreamPixels::bgra: order = {0, 1, 2, 3}; return true;
    case StreamPixels::rgbx: order = {2, 1, 0, -1}; return true;
    case StreamPixels::rgba: order = {2, 1, 0, 3}; return true;
    case StreamPixels::xrgb: order = {3, 2, 1, -1}; return true;
    case StreamPixels::argb: order = {3, 2, 1, 0}; return true;
    case StreamPixels::xbgr: order = {1, 2, 3, -1}; return true;
    case StreamPixels::abgr: order = {1, 2, 3, 0}; return true;
    case StreamPixels::unknown: break;
    }
    return false;
}
} // namespace

bool toBgraRow(StreamPixels layout, const uint8_t *src, uint8_t *dst, int width)
{
    Order o{};
    if (!orderOf(layout, o) || width < 0)
        return false;
    if (layout == StreamPixels::bgra) {
        std::memcpy(dst, src, size_t(width) * 4);
        return true;
    }
    if (layout == StreamPixels::bgrx) {
        // One pass over whole words (the compiler turns it into vector code): the padding
        // byte is the top byte of each little-endian word.
        for (int i = 0; i < width; ++i) {
            uint32_t word;
            std::memcpy(&word, src + size_t(i) * 4, 4);
            word |= 0xff000000u;
            std::memcpy(dst + size_t(i) * 4, &word, 4);
        }
        return true;
    }
    // src and dst must not overlap: with red and blue swapped in place, q[0] would overwrite the
    // byte that q[2] still has to read.
    for (int i = 0; i < width; ++i) {
        const uint8_t *p = src + i * 4;
        uint8_t *q = dst + i * 4;
        q[0] = p[o.b];
        q[1] = p[o.g];
        q[2] = p[o.r];
        q[3] = o.a < 0 ? 0xff : p[o.a];
    }
    return true;
}

bool cursorFromBitmap(StreamPixels layout, const uint8_t *bits, int width, int height, int stride,
                      CursorImage &image)
{
    // A row may be longer than its pixels but not shorter: width 24 needs a stride of at least 96.
    Order o{};
    if (!orderOf(layout, o) || !bits || width <= 0 || height <= 0 || stride < width * 4)
        return false;
    image.width = width;
    image.height = height;
    image.pixels.assign(size_t(width) * height, 0);
    for (int y = 0; y < height; ++y) {
        const uint8_t *row = bits + size_t(y) * stride;
        for (int x = 0; x < width; ++x) {
            const uint8_t *p = row + x * 4;
            const uint32_t a = o.a < 0 ? 0xff : p[o.a];
            // In bgra the bytes 30 20 10 80 (hex) give 0x80102030. The image has no row padding,
            // so its index uses width, not stride.
            image.pixels[size_t(y) * width + x] =
                (a << 24) | (uint32_t(p[o.r]) << 16) | (uint32_t(p[o.g]) << 8) | uint32_t(p[o.b]);
        }
    }
    return true;
}

} // namespace wayland
} // namespace platform
