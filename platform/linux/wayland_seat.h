// Whether the compositor's seat has a keyboard. A desktop with no keyboard of its own
// (a touch-only board, a headless desktop) has one only while some remote session's
// keyboard exists, and GNOME makes that one with the session's first key: a window
// that takes up a keyboard learns of keys already down as held, not as pressed, so
// the remote-desktop input brings the keyboard in first and watches it arrive here.
#pragma once

#include <memory>

namespace platform {
namespace wayland {

class SeatWatch
{
public:
    enum class Keyboard { present, absent, unknown };
    virtual ~SeatWatch() = default;
    // What the seat has now; unknown when there is no Wayland display to ask.
    virtual Keyboard keyboard() = 0;
};

// A connection of its own to the session's Wayland display.
std::unique_ptr<SeatWatch> makeSeatWatch();

} // namespace wayland
} // namespace platform
