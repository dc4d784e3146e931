// Whether the compositor's seat has a keyboard, a pointer or a touchscreen. A desktop
// without one of its own (a touch-only board, a PC without a touchscreen, a headless
// desktop) has it only while some remote session's device exists, and GNOME makes that
// one with the session's first event for it: a window that takes up a keyboard learns
// of keys already down as held, not as pressed, and one that takes up a pointer or a
// touchscreen never hears of the press that brought it. The remote-desktop input
// watches the device arrive here.
#pragma once

#include <memory>

namespace platform {
namespace wayland {

class SeatWatch
{
public:
    enum class Device { keyboard, pointer, touch };
    enum class Presence { present, absent, unknown };
    virtual ~SeatWatch() = default;
    // What the seat has now; unknown when there is no Wayland display to ask.
    virtual Presence has(Device device) = 0;
};

// A connection of its own to the session's Wayland display.
std::unique_ptr<SeatWatch> makeSeatWatch();

} // namespace wayland
} // namespace platform
