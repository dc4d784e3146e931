// A screen reader for tests: a settable picture, a read that can fail, and a
// cursor anywhere (also at negative coordinates, which a real screen never gives).
#pragma once

#include "platform/screencopy.h"

#include <chrono>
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
    void setNoiseFrom(int copy);             // from this copy on (1: the first) noise, new each copy; 0: never
    void setFailAfter(int copies);           // copies after this many fail; 0: never
    // A screen that refreshes every ms: a copy after the first waits for the next refresh
    // (0: never waits). The refreshes keep their times, however late a copy comes.
    void setRefreshMs(int ms);
    // Copy number `copy` (1: the first) takes `ms` longer, as a screen read stuck behind
    // a busy display server; 0: none does.
    void setStall(int copy, int ms);
    // The tick count (platform::tickCount()) when that stall ended; 0 before.
    uint32_t stallEndedAt() const;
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
    int mNoiseFrom = 0;
    int mFailAfter = 0;
    int mRefreshMs = 0;
    int mStallCopy = 0;
    int mStallMs = 0;
    uint32_t mStallEndedAt = 0;
    std::chrono::steady_clock::time_point mFirstRefresh;
    bool mRefreshed = false;
    ScreenRect mLastArea;
};

} // namespace platform
