// Keyboard and mouse injection into the local desktop, in the terms the input
// channel speaks: Windows-style virtual keys and mouse flags, absolute mouse
// positions in 0..65535 across the primary screen, wheel amounts in steps of
// 120 per notch. On Linux this is XTest; virtual keys are mapped back to
// keysyms of the current keymap.
#pragma once

#include "platform/registry.h"

#include <QRect>

namespace platform {

namespace vk {
constexpr int left = 0x25;
constexpr int right = 0x27;
} // namespace vk

class Input
{
public:
    enum class Result {
        ok,
        unavailable, // no desktop to inject into
        unmapped,    // the keymap has no key for it; nothing was injected
        error,
    };

    enum MouseFlag : unsigned {
        MouseMove = 0x0001,
        LeftDown = 0x0002,
        LeftUp = 0x0004,
        RightDown = 0x0008,
        RightUp = 0x0010,
        MiddleDown = 0x0020,
        MiddleUp = 0x0040,
        Wheel = 0x0800,
        Absolute = 0x8000,
    };
    static constexpr unsigned kButtonDown = LeftDown | RightDown | MiddleDown;
    static constexpr unsigned kButtonUp = LeftUp | RightUp | MiddleUp;
    static constexpr int kWheelNotch = 120;

    virtual ~Input() = default;

    // The primary screen in desktop coordinates; empty without a desktop.
    virtual QRect screenRect() = 0;
    // One mouse action: the move (when asked) first, then the buttons in
    // flag order, then the wheel (positive: away from the user).
    virtual Result mouse(unsigned flags, int x, int y, int wheel) = 0;
    // The virtual key of the key that makes this character in the current
    // keymap, without the shift level it may need; -1 when no key makes it.
    virtual int virtualKeyForChar(char16_t ch) = 0;
    // Presses or releases a virtual key; extended picks the navigation and
    // right-hand keys over their keypad twins.
    virtual Result key(int virtualKey, bool extended, bool up) = 0;
    // Types one UTF-16 unit as text whatever the keymap holds (a surrogate
    // pair arrives as two units, high first).
    virtual Result unicode(char16_t unit, bool up) = 0;
    // Undoes temporary keymap changes; called when an input session ends.
    virtual void reset() = 0;
};

inline Input &input() { return Registry<Input>::get(); }

} // namespace platform
