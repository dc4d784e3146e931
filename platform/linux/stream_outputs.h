// The duplication output and the screen copy of a Wayland session over one
// screen-cast stream (made by wayland_capture.cpp; tests give them a stream of their own).
#pragma once

#include "platform/duplication.h"
#include "platform/linux/pipewire_stream.h"
#include "platform/screencopy.h"

#include <memory>

namespace platform {
namespace wayland {

// The primary (and only) output: a frame when the picture or the pointer changed
// within the wait (with the rectangles that changed, where the stream knows them),
// the time-out otherwise, access lost once the stream ended or its size is no
// longer the one the output was made with. It keeps its picture for the grabber
// to read and draw into in place.
std::unique_ptr<DuplOutput> makeStreamOutput(std::shared_ptr<PipeWireStream> stream);
// The newest picture of the stream and its pointer.
std::unique_ptr<ScreenCopy> makeStreamScreenCopy(std::shared_ptr<PipeWireStream> stream);

} // namespace wayland
} // namespace platform
