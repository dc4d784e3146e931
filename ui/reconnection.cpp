#include "ui/reconnection.h"

#include "platform/clock.h"

int32_t Reconnection::nextAttempt()
{
    const int32_t sinceAttempt = int32_t(platform::tickCount() - m_lastAttemptTick);
    if (sinceAttempt >= 0 && sinceAttempt < int32_t(kIntervalMs))
        platform::sleepMs(uint32_t(int32_t(kIntervalMs) - sinceAttempt));
    m_lastAttemptTick = platform::tickCount();
    ++m_attempts;
    return sinceAttempt;
}

bool Reconnection::succeeded()
{
    const bool wasActive = m_active;
    m_active = false;
    m_attempts = 0;
    return wasActive;
}
