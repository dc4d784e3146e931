/*
 * Reads milliseconds since boot, suspended time included, and sleeps for a full interval even when
 * signals interrupt it.
 */
#include "platform/clock.h"

#include <cerrno>
#include <ctime>

namespace {

class LinuxClock : public platform::Clock
{
public:
    uint32_t tickCount() override
    {
        timespec ts{};
        clock_gettime(CLOCK_BOOTTIME, &ts);
        const uint64_t ms = uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
        // Keeps the low 32 bits, so the count starts again from 0 after about 49.7 days.
        return static_cast<uint32_t>(ms);
    }

    void sleepMs(uint32_t ms) override
    {
        timespec req{time_t(ms / 1000), long(ms % 1000) * 1000000L};
        // An interrupted nanosleep writes the time left into req, so the next round sleeps only
        // the remainder.
        while (nanosleep(&req, &req) != 0 && errno == EINTR) {
        }
    }
};

} // namespace

PLATFORM_DEFAULT_BACKEND(platform::Clock, LinuxClock)
