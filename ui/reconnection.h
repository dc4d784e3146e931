// The main window's reconnection counters: whether a reconnection is under way,
// how many attempts it made, and when the last one started, so that attempts are
// at least 4000 ms apart and the chain gives up after four.
#pragma once

#include <cstdint>

class Reconnection
{
public:
    static const int kMaxAttempts = 4;
    // From the second attempt on, a hidden connecting dialog means the user gave up.
    static const int kAttemptsBeforeCancel = 2;
    static const uint32_t kIntervalMs = 4000;

    bool active() const { return m_active; }
    int attempts() const { return m_attempts; }

    // A stream error starts (or continues) a reconnection.
    void begin() { m_active = true; }
    // The chain is over (given up, cancelled, or ended by the receiver's user).
    void reset()
    {
        m_active = false;
        m_attempts = 0;
    }
    // true once the chain has made all its attempts.
    bool exhausted() const { return m_attempts >= kMaxAttempts; }
    // true when the user closed the connecting dialog during a later attempt.
    bool canceledByUser(bool dialogHidden) const { return m_attempts >= kAttemptsBeforeCancel && dialogHidden; }
    // The pause before the next attempt: the rest of the interval since the last one
    // (0 when it is over). sinceAttempt gets the milliseconds that have passed since
    // the last attempt (for the log). The caller waits with a timer, never a sleep.
    uint32_t pauseBeforeNextAttempt(int32_t *sinceAttempt = nullptr) const;
    // Counts a new attempt, starting now.
    void countAttempt();
    // A stream came up: true when it ended a reconnection. The attempts start over.
    bool succeeded();

private:
    bool m_active = false;
    int m_attempts = 0;
    uint32_t m_lastAttemptTick = 0;
};
