// The calendar time in milliseconds since the epoch, for ages that must be
// compared with stored times (session expiry); the tick count in clock.h
// restarts at boot and wraps, so it cannot serve here.
#pragma once

#include "platform/registry.h"

#include <cstdint>

namespace platform {

class WallClock
{
public:
    virtual ~WallClock() = default;
    virtual int64_t msecsSinceEpoch() = 0;
};

inline WallClock &wallClock() { return Registry<WallClock>::get(); }

} // namespace platform
