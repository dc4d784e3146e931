// Drawing a cursor image into a BGRA picture, clipped to the picture.
#pragma once

#include <cstdint>

namespace cursor_draw {

// Blends straight-alpha 0xAARRGGBB pixels (rows of pitchPixels) with their top-left
// corner at (x, y) of a BGRA image of imageWidth x imageHeight (stride imageWidth * 4).
void blendArgb(uint8_t *image, int imageWidth, int imageHeight, int x, int y, const uint32_t *argb, int width,
               int height, int pitchPixels);

} // namespace cursor_draw
