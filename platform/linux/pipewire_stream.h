// One PipeWire video stream (a portal's screen-cast node) read into BGRA frames,
// with the pointer as the stream's cursor metadata. The stream runs on a
// PipeWire thread of its own; callers wait for frames with a time-out.
#pragma once

#include "platform/duplication.h"
#include "platform/screencopy.h"
#include "platform/screen.h"

#include <cstdint>
#include <memory>
#include <vector>

#include <QString>

namespace platform {
namespace wayland {

// Whether this build can read PipeWire streams at all.
bool pipeWireBuilt();

// A picture as the stream delivered it, turned into BGRA rows of width * 4 bytes.
struct StreamFrame
{
    int width = 0, height = 0;
    std::vector<uint8_t> bgra;
    uint64_t sequence = 0;  // grows with every picture that differs from the one before
    bool pointerVisible = false;
    CursorImage cursor;     // x, y: the hot spot on the picture
    // Set by waitFrame: whether only changedRects of bgra differ from the picture the
    // frame held before (a busy change listed as the band of whole rows it spans); false:
    // any of it may have. The rectangles lie within the picture and may overlap.
    bool changesKnown = false;
    std::vector<Rect> changedRects;
    // Set by the caller: parts of bgra it drew into since the last wait; the next picture
    // brings them back from the stream (and counts them as changed).
    std::vector<Rect> written;
};

class PipeWireStream
{
public:
    enum class Result {
        ok,      // frame holds a newer picture
        timeout, // nothing new within the wait
        ended,   // the stream is gone (closed by the desktop, the connection lost)
        error,
    };

    virtual ~PipeWireStream() = default;
    // The negotiated size; 0 x 0 once the stream has ended.
    virtual ScreenSize size() = 0;
    virtual bool ended() = 0;
    // Where the pointer is (its hot spot on the picture) and whether it shows; false
    // while the stream has told nothing about it (no cursor metadata).
    virtual bool pointer(bool *visible, int *x, int *y) = 0;
    // Waits up to timeoutMs for a picture newer than afterSequence and copies it out: only
    // what changed since the picture frame holds, where the stream still knows that.
    virtual Result waitFrame(uint64_t afterSequence, uint32_t timeoutMs, StreamFrame &frame) = 0;
};

// Connects to the PipeWire remote behind fd (taken over, closed on failure too)
// and to the node; waits up to timeoutMs for the format. Null with *error on failure.
std::unique_ptr<PipeWireStream> openPipeWireStream(int fd, uint32_t node, int timeoutMs, QString *error);

const char *toString(PipeWireStream::Result result);

} // namespace wayland
} // namespace platform
