// The size of the primary screen, asked afresh on every call so that a change
// of resolution shows at once (the video pipeline asks before every frame).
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

class Screen
{
public:
    virtual ~Screen() = default;
    // The primary output's size, else the whole screen's; 0 x 0 without a display.
    virtual ScreenSize primarySize() = 0;
};

inline Screen &screen() { return Registry<Screen>::get(); }

} // namespace platform
