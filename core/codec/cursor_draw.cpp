/*
 * Mixes a small straight-alpha image into a BGRA picture in place: the overlap of the two is
 * worked out first, then each pixel inside it is weighted by its own alpha.
 */
#include "core/codec/cursor_draw.h"

#include <algorithm>

namespace cursor_draw {

void blendArgb(uint8_t *image, int imageWidth, int imageHeight, int x, int y, const uint32_t *argb, int width,
               int height, int pitchPixels)
{
    if (!image || !argb)
        return;
    const int x0 = std::max(0, x), y0 = std::max(0, y);
    const int x1 = std::min(imageWidth, x + width), y1 = std::min(imageHeight, y + height);
    for (int iy = y0; iy < y1; ++iy) {
        // Counted from the image's own top, so an image at y = -3 starts with its row 3.
        const uint32_t *src = argb + size_t(iy - y) * pitchPixels;
        uint8_t *dst = image + (size_t(iy) * imageWidth) * 4;
        for (int ix = x0; ix < x1; ++ix) {
            const uint32_t p = src[ix - x];
            const uint32_t a = p >> 24;
            if (a == 0)
                continue;
            uint8_t *d = dst + size_t(ix) * 4;
            const uint32_t channels[3] = {p & 0xff, (p >> 8) & 0xff, (p >> 16) & 0xff};
            // Adding 127 rounds to nearest: 200 at alpha 128 over 100 gives 38427 / 255 = 150.
            for (int c = 0; c < 3; ++c)
                d[c] = uint8_t((channels[c] * a + d[c] * (255 - a) + 127) / 255);
        }
    }
}

} // namespace cursor_draw
