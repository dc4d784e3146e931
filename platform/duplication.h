// Desktop duplication: each output of the desktop hands out a frame only when
// something on it changed (or the wait ran out), together with the pointer's
// position and shape. Results are explicit so that the grabber can tell "nothing
// new" and "not now" from a duplication that has to be made anew.
#pragma once

#include "platform/registry.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace platform {

enum class DuplStatus {
    Ok = 0,
    Timeout,      // nothing new within the wait
    AccessDenied, // the desktop cannot be duplicated at the moment
    AccessLost,   // the duplication is stale (mode change): make it anew
    MoreData,     // the buffer given is too small; the size needed is reported
    Unavailable,  // no duplication on this system (no display, missing extension)
    Error,        // any other failure
};

const char *duplStatusText(DuplStatus status);

struct Rect
{
    int left = 0, top = 0, right = 0, bottom = 0;
    int width() const { return right - left; }
    int height() const { return bottom - top; }
    bool isEmpty() const { return right <= left || bottom <= top; }
    bool operator==(const Rect &o) const
    {
        return left == o.left && top == o.top && right == o.right && bottom == o.bottom;
    }
    bool operator!=(const Rect &o) const { return !(*this == o); }
};

// How an output's frames are turned relative to the desktop.
enum DuplRotation { RotationUnspecified = 0, RotationIdentity = 1, Rotation90 = 2, Rotation180 = 3, Rotation270 = 4 };

struct DuplOutputDesc
{
    Rect desktop;                     // where the output lies on the desktop
    int rotation = RotationIdentity;
    bool attachedToDesktop = true;
    bool primary = false;             // shows the primary monitor
};

struct DuplFrameInfo
{
    bool pointerVisible = false;
    int pointerX = 0, pointerY = 0;   // top-left of the pointer shape, relative to the output
    uint32_t pointerShapeBufferSize = 0;
    // The rows of the output (from its top) that changed since the frame before, as
    // far as the duplication knows them: changedRows < 0 means any of them may have.
    int changedTop = 0, changedRows = -1;
    // Where it knows more: the changed rectangles of the output, all within those rows
    // (empty: every column of those rows may have changed).
    std::vector<Rect> changedRects;
};

enum DuplPointerType { PointerMonochrome = 1, PointerColor = 2, PointerMaskedColor = 4 };

struct DuplPointerShape
{
    int type = 0;
    int width = 0, height = 0, pitch = 0;
    int hotX = 0, hotY = 0;
};

// One duplicated output. Between acquireNextFrame and releaseFrame the frame
// may be mapped; its rows are the output's own (not yet turned upright).
class DuplOutput
{
public:
    virtual ~DuplOutput() = default;
    virtual DuplOutputDesc describe() = 0;
    virtual DuplStatus acquireNextFrame(uint32_t timeoutMs, DuplFrameInfo &info) = 0;
    virtual DuplStatus map(const uint8_t **bits, int *pitch) = 0;
    virtual void unmap() = 0;
    virtual void releaseFrame() = 0;
    // The pointer shape of the acquired frame: MoreData with *required set when size is too small.
    virtual DuplStatus pointerShape(uint8_t *buffer, uint32_t size, uint32_t *required, DuplPointerShape &shape) = 0;
    // Where the last acquired frame stays readable (and writable) after its release, until
    // the next acquireNextFrame; null where the platform keeps no such copy.
    virtual uint8_t *keptFrame(int *pitch)
    {
        (void)pitch;
        return nullptr;
    }
    // The caller wrote into that part of the kept frame (in the output's own pixels): the
    // next frame reads it anew and counts it as changed.
    virtual void areaWritten(const Rect &area) { (void)area; }
};

// A connection to the desktop with every output that is attached to it.
class DuplDevice
{
public:
    virtual ~DuplDevice() = default;
    virtual DuplStatus duplicateOutputs(std::vector<std::unique_ptr<DuplOutput>> &outputs) = 0;
};

class Duplication
{
public:
    virtual ~Duplication() = default;
    // Whether duplication can work here at all (a cheap test, no device made).
    virtual bool usable() = 0;
    virtual DuplStatus openDevice(std::unique_ptr<DuplDevice> &device) = 0;
};

inline Duplication &duplication() { return Registry<Duplication>::get(); }

} // namespace platform
