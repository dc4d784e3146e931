/*
 * Reads the system's real-time clock as milliseconds since 1970, dropping the fraction; it can
 * jump when the clock is set.
 */
#include "platform/wallclock.h"

#include <ctime>

namespace {

class LinuxWallClock : public platform::WallClock
{
public:
    int64_t msecsSinceEpoch() override
    {
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
    }
};

} // namespace

PLATFORM_DEFAULT_BACKEND(platform::WallClock, LinuxWallClock)
