// The backends of each session kind, for the start-up choice in
// backend_choice.cpp (and for tests that want one kind whatever the session).
#pragma once

#include "platform/duplication.h"
#include "platform/input.h"
#include "platform/pointer.h"
#include "platform/screen.h"
#include "platform/screencopy.h"
#include "platform/screengrab.h"
#include "platform/touch.h"

namespace platform {
namespace backends {

Duplication &x11Duplication();
ScreenCopyFactory &x11ScreenCopy();
Screen &x11Screen();
Input &x11Input();
ScreenGrab &x11ScreenGrab();
Pointer &x11Pointer();

Duplication &waylandDuplication();
ScreenCopyFactory &waylandScreenCopy();
Screen &waylandScreen();
Input &waylandInput();
ScreenGrab &waylandScreenGrab();
Touch &waylandTouch();
Pointer &waylandPointer();

// Touch through uinput, on either kind of session.
Touch &uinputTouch();

} // namespace backends
} // namespace platform
