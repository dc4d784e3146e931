// Reading the screen (or one window) the slow, simple way: one full copy per
// call, plus the current mouse cursor for drawing it into the copy.
#pragma once

#include "platform/registry.h"
#include "platform/screen.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace platform {

// The mouse cursor's image: straight (not premultiplied) alpha, 0xAARRGGBB, rows top-down.
struct CursorImage
{
    int x = 0, y = 0;       // pointer position (the hot spot) relative to what is copied
    int hotX = 0, hotY = 0; // hot spot inside the image
    int width = 0, height = 0;
    std::vector<uint32_t> pixels;
};

class ScreenCopy
{
public:
    virtual ~ScreenCopy() = default;
    // The size of the window read, or of the whole screen.
    virtual ScreenSize size() = 0;
    // Copies the area (x, y) to (x + width, y + height) as BGRA rows of width * 4 bytes; false when the
    // read failed or the area is not wholly on the screen.
    virtual bool copyArea(uint8_t *bgra, int x, int y, int width, int height) = 0;
    bool copy(uint8_t *bgra, int width, int height) { return copyArea(bgra, 0, 0, width, height); }
    // The current cursor; false when there is none.
    virtual bool cursor(CursorImage &image) = 0;
};

class ScreenCopyFactory
{
public:
    virtual ~ScreenCopyFactory() = default;
    // A reader of the whole screen (window 0) or of one window; null without a display.
    virtual std::unique_ptr<ScreenCopy> open(unsigned long window) = 0;
};

inline std::unique_ptr<ScreenCopy> openScreenCopy(unsigned long window = 0)
{
    return Registry<ScreenCopyFactory>::get().open(window);
}

} // namespace platform
