// A calendar clock for tests: set and stepped by hand.
#pragma once

#include "platform/wallclock.h"

#include <atomic>

namespace platform {

class FakeWallClock : public WallClock
{
public:
    explicit FakeWallClock(int64_t start = 1700000000000) : mNow(start) {}
    int64_t msecsSinceEpoch() override { return mNow.load(); }
    void set(int64_t now) { mNow.store(now); }
    void advance(int64_t ms) { mNow.fetch_add(ms); }

private:
    std::atomic<int64_t> mNow;
};

} // namespace platform
