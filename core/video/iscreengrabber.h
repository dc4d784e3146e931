// What the video pipeline captures through: one call, one desktop image as
// BGRA rows (top-down, stride width * 4) in the grabber's own buffer.
#pragma once

#include "platform/duplication.h"

#include <vector>

class IScreenGrabber
{
public:
    virtual ~IScreenGrabber() = default;
    // The grabber's buffer holding the current image, or null when this call produced none.
    // The pointer stays valid until the next call or the destructor.
    virtual unsigned char *grab() = 0;
    // The buffer itself (null before the first successful sizing); callers may write a
    // full image of bufferSize() bytes into it.
    virtual unsigned char *buffer() = 0;
    // width * height * 4, or 0 while there is no buffer.
    virtual int bufferSize() = 0;
    // Non-zero: draw the mouse cursor into captured images.
    virtual void setDrawCursor(int draw) = 0;
    // The rows the last image-giving grab changed in the buffer, when the grabber knows
    // them (count 0: none); false: unknown, any row may have changed.
    virtual bool changedRows(int *first, int *count)
    {
        (void)first;
        (void)count;
        return false;
    }
    // Where the grabber knows more than the rows: the changed rectangles of the last image,
    // all within the rows changedRows gives; false: every column of those rows may have changed.
    virtual bool changedRects(std::vector<platform::Rect> *rects)
    {
        (void)rects;
        return false;
    }
    // Something else was written into the buffer: the next grab fills all of it.
    virtual void forgetContent() {}
};
