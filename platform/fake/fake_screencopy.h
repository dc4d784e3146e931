// A screen reader for tests: a settable picture, a read that can fail, and a
// cursor anywhere (also at negative coordinates, which a real screen never gives).
#pragma once

#include "platform/screencopy.h"

#include <mutex>

namespace platform {

class FakeScreenCopyFactory : public ScreenCopyFactory
{
public:
    std::unique_ptr<ScreenCopy> open(unsigned long window) override;

    // What every reader made by this factory sees.
    void setSize(int width, int height);
    void setColor(uint32_t bgra);            // the whole picture in one colour
    void setFailing(bool failing);           // copy() answers false
    void setCursor(bool present, const CursorImage &image = CursorImage());
    void setOpenFails(bool fails);
    int copies() const;
    ScreenRect lastArea() const;            // the area the last copy asked for

private:
    friend class FakeScreenCopy;
    mutable std::mutex mMutex;
    ScreenSize mSize{640, 480};
    uint32_t mColor = 0xff000000;
    bool mFailing = false;
    bool mOpenFails = false;
    bool mCursorPresent = false;
    CursorImage mCursor;
    int mCopies = 0;
    ScreenRect mLastArea;
};

} // namespace platform
