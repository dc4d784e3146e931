/*
 * Turns a sleep into a step of the tick count, after any real wait.
 */
#include "platform/fake/fake_clock.h"

#include <thread>

namespace platform {

void FakeClock::sleepMs(uint32_t ms)
{
    mSlept.fetch_add(ms);
    if (mRealSleep)
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    mTicks.fetch_add(ms);
}

} // namespace platform
