// The millisecond tick count and sleeping: a 32-bit count since boot that wraps
// after 49.7 days, as the stream timestamps and click guards expect.
#pragma once

#include "platform/registry.h"

#include <cstdint>

namespace platform {

class Clock
{
public:
    virtual ~Clock() = default;
    virtual uint32_t tickCount() = 0;         // milliseconds since boot, wrapping
    virtual void sleepMs(uint32_t ms) = 0;
};

inline Clock &clock() { return Registry<Clock>::get(); }
inline uint32_t tickCount() { return clock().tickCount(); }
inline void sleepMs(uint32_t ms) { clock().sleepMs(ms); }

// Elapsed milliseconds between two tick counts, correct across the wrap.
inline uint32_t ticksSince(uint32_t earlier, uint32_t now) { return now - earlier; }

} // namespace platform
