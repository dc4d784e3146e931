// The start-up choice of backends: the session kind is read once (and logged),
// and every interface that differs between X11 and Wayland follows it.
#include "platform/linux/backends.h"
#include "platform/session.h"

namespace {
// Any session type other than wayland counts as not Wayland, so the second backend of each pair
// below is also the fallback.
bool wayland()
{
    return platform::sessionType() == platform::SessionType::wayland;
}
} // namespace

// This specialisation serves Duplication alone; another interface that differs by session needs
// one of its own.
template <>
platform::Duplication &platform::Registry<platform::Duplication>::defaultInstance()
{
    // A local static is initialised once, even when several threads arrive together, so the choice
    // made at the first call holds for the rest of the process.
    static platform::Duplication &chosen = wayland() ? backends::waylandDuplication() : backends::x11Duplication();
    return chosen;
}

template <>
platform::ScreenCopyFactory &platform::Registry<platform::ScreenCopyFactory>::defaultInstance()
{
    static platform::ScreenCopyFactory &chosen = wayland() ? backends::waylandScreenCopy() : backends::x11ScreenCopy();
    return chosen;
}

template <>
platform::Screen &platform::Registry<platform::Screen>::defaultInstance()
{
    // Only the chosen branch is evaluated, so the other session's backend function is not called
    // from here.
    static platform::Screen &chosen = wayland() ? backends::waylandScreen() : backends::x11Screen();
    return chosen;
}

template <>
platform::Input &platform::Registry<platform::Input>::defaultInstance()
{
    static platform::Input &chosen = wayland() ? backends::waylandInput() : backends::x11Input();
    return chosen;
}

template <>
platform::ScreenGrab &platform::Registry<platform::ScreenGrab>::defaultInstance()
{
    // The static is a reference: the object belongs to the backend function, and nothing is
    // copied.
    static platform::ScreenGrab &chosen = wayland() ? backends::waylandScreenGrab() : backends::x11ScreenGrab();
    return chosen;
}

template <>
platform::Touch &platform::Registry<platform::Touch>::defaultInstance()
{
    // Without Wayland, touch goes through uinput, while the other interfaces here take an X11
    // backend.
    static platform::Touch &chosen = wayland() ? backends::waylandTouch() : backends::uinputTouch();
    return chosen;
}

template <>
platform::Pointer &platform::Registry<platform::Pointer>::defaultInstance()
{
    static platform::Pointer &chosen = wayland() ? backends::waylandPointer() : backends::x11Pointer();
    return chosen;
}
