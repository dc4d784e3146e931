// A screen of any size that a test can change while a stream runs.
#pragma once

#include "platform/screen.h"

#include <atomic>

namespace platform {

// Width and height share one 64-bit atomic, as do x and y, so a reader on another thread never
// sees half of a change. Size and offset are loaded separately, however, and may come from
// different moments.
class FakeScreen : public Screen
{
public:
    FakeScreen(int width = 1920, int height = 1080) { setSize(width, height); }
    ScreenSize primarySize() override
    {
        ++mCalls;
        const long long packed = mPacked.load();
        return ScreenSize{int(packed >> 32), int(packed & 0xffffffff)};
    }
    ScreenRect primaryRect() override
    {
        // Goes through primarySize(), so this counts as a call too.
        const ScreenSize size = primarySize();
        const long long offset = mOffset.load();
        return ScreenRect{int(offset >> 32), int(offset & 0xffffffff), size.width, size.height};
    }
    void setSize(int width, int height) { mPacked.store((static_cast<long long>(width) << 32) | unsigned(height)); }
    // unsigned() stops a negative y from sign-extending over x: -1 fills just the low half and
    // reads back as -1.
    void setOffset(int x, int y) { mOffset.store((static_cast<long long>(x) << 32) | unsigned(y)); }
    int calls() const { return mCalls.load(); }

private:
    std::atomic<long long> mPacked{0};
    std::atomic<long long> mOffset{0};
    std::atomic<int> mCalls{0};
};

} // namespace platform
