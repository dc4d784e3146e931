// The primary screen's place and size, asked afresh on every call so that a
// change of resolution shows at once (the video pipeline asks before every
// frame). The grabbers read this rectangle and the input lands in it, so the
// receiver drives what it sees also when the primary monitor is not at (0, 0).
#pragma once

#include "platform/registry.h"

namespace platform {

struct ScreenSize
{
    int width = 0;
    int height = 0;
    bool operator==(const ScreenSize &o) const { return width == o.width && height == o.height; }
    bool operator!=(const ScreenSize &o) const { return !(*this == o); }
};

// The primary monitor on the desktop: its offset and size.
struct ScreenRect
{
    int x = 0, y = 0, width = 0, height = 0;
    ScreenSize size() const { return ScreenSize{width, height}; }
    bool operator==(const ScreenRect &o) const
    {
        return x == o.x && y == o.y && width == o.width && height == o.height;
    }
};

class Screen
{
public:
    virtual ~Screen() = default;
    // The primary monitor, else the whole screen; 0 x 0 without a display.
    virtual ScreenRect primaryRect() = 0;
    virtual ScreenSize primarySize() { return primaryRect().size(); }
};

inline Screen &screen() { return Registry<Screen>::get(); }

} // namespace platform
