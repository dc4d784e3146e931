// Turning the pixel layouts a screen-cast stream may deliver into the BGRA
// rows the grabbers hand on, and the stream's cursor bitmap into a cursor image.
#pragma once

#include "platform/screencopy.h"

#include <cstdint>

namespace platform {
namespace wayland {

// Byte order in memory, first byte first ("x": a padding byte).
enum class StreamPixels { unknown, bgrx, bgra, rgbx, rgba, xrgb, argb, xbgr, abgr };

// Copies one row of width pixels as B, G, R, A bytes; padding becomes opaque.
// False for an unknown layout.
bool toBgraRow(StreamPixels layout, const uint8_t *src, uint8_t *dst, int width);

// Reads a cursor bitmap of that layout (rows of stride bytes) into image.pixels
// (straight alpha 0xAARRGGBB). False when the layout or the sizes do not fit.
bool cursorFromBitmap(StreamPixels layout, const uint8_t *bits, int width, int height, int stride,
                      CursorImage &image);

} // namespace wayland
} // namespace platform
