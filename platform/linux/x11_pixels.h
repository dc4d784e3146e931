// Conversions from X images and cursors to the BGRA layout the grabbers use.
#pragma once

#include "platform/screencopy.h"

#include <X11/Xlib.h>

#include <cstdint>

namespace platform {
namespace x11 {

// Copies a rows x columns block of an XImage (from its top-left) into BGRA rows of dstPitch bytes.
// False for an image layout it cannot read.
bool imageToBgra(const XImage *image, int columns, int rows, uint8_t *dst, int dstPitch);

// The current cursor through XFixes, un-premultiplied; false when XFixes has none to give.
bool fetchCursor(Display *display, CursorImage &image);

} // namespace x11
} // namespace platform
