/*
 * Measures the gap between connection attempts on the platform's tick counter.
 */
#include "ui/reconnection.h"

#include "platform/clock.h"

uint32_t Reconnection::pauseBeforeNextAttempt(int32_t *sinceAttempt) const
{
    // The signed difference survives a wrap of the 32-bit tick; 1500 ms since the last attempt
    // leaves 2500.
    const int32_t since = int32_t(platform::tickCount() - m_lastAttemptTick);
    if (sinceAttempt)
        *sinceAttempt = since;
    if (since >= 0 && since < int32_t(kIntervalMs))
        return uint32_t(int32_t(kIntervalMs) - since);
    return 0;
}

void Reconnection::countAttempt()
{
    m_lastAttemptTick = platform::tickCount();
    ++m_attempts;
}

bool Reconnection::succeeded()
{
    const bool wasActive = m_active;
    m_active = false;
    m_attempts = 0;
    return wasActive;
}
