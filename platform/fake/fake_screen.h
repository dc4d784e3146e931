// A screen of any size that a test can change while a stream runs.
#pragma once

#include "platform/screen.h"

#include <atomic>

namespace platform {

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
    void setSize(int width, int height) { mPacked.store((static_cast<long long>(width) << 32) | unsigned(height)); }
    int calls() const { return mCalls.load(); }

private:
    std::atomic<long long> mPacked{0};
    std::atomic<int> mCalls{0};
};

} // namespace platform
