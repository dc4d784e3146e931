// A clock for tests: the tick count is set and stepped by hand; sleeping
// advances it instead of waiting (or really sleeps when asked to).
#pragma once

#include "platform/clock.h"

#include <atomic>

namespace platform {

class FakeClock : public Clock
{
public:
    explicit FakeClock(uint32_t start = 0) : mTicks(start) {}
    uint32_t tickCount() override { return mTicks.load(); }
    void sleepMs(uint32_t ms) override;

    void set(uint32_t ticks) { mTicks.store(ticks); }
    void advance(uint32_t ms) { mTicks.fetch_add(ms); }
    void setRealSleep(bool on) { mRealSleep = on; }
    uint32_t sleptMs() const { return mSlept.load(); }

private:
    std::atomic<uint32_t> mTicks;
    std::atomic<uint32_t> mSlept{0};
    bool mRealSleep = false;
};

} // namespace platform
