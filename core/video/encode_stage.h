// The encoding half of the video pipeline on a thread of its own: one job at a time,
// handed over by the capture thread, so that the next frame is grabbed while the
// current one is encoded and sent. The hand-over holds one job: a second
// waits for the first to finish, so frames keep their order and none piles up.
// It also remembers how long its recent jobs took, so that the capture thread can
// time its next grab to end about when the job in hand does.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

// The last few durations of one step, in microseconds.
class RecentDurations
{
public:
    void add(int64_t us);
    // The q-quantile (0 shortest, 1 longest) of what was recorded; 0 before the first.
    int64_t quantile(double q) const;
    // The same among the durations longer than floor; false when there is none.
    bool quantileAbove(int64_t floor, double q, int64_t *value) const;
    void clear() { m_count = m_next = 0; }

private:
    std::array<int64_t, 16> m_values{};
    int m_count = 0;
    int m_next = 0;
};

class EncodeStage
{
public:
    using Clock = std::chrono::steady_clock;

    EncodeStage() = default;
    ~EncodeStage() { stop(); }
    EncodeStage(const EncodeStage &) = delete;
    EncodeStage &operator=(const EncodeStage &) = delete;

    void start();
    // Lets the job in hand finish, then ends the thread.
    void stop();
    // Returns once no job is in hand.
    void waitIdle();
    // Returns once no job is in hand (true) or at the deadline (false), whichever comes first.
    bool waitIdleUntil(Clock::time_point deadline);
    // Hands a job over; the caller has waited for the previous one (waitIdle).
    void submit(std::function<void()> job);
    // While a job is in hand: when it should end, taking the q-quantile of the recent
    // jobs' durations that are longer than it has run so far (one that has outrun them all
    // is due now); false when no job is in hand.
    bool expectedEnd(double q, Clock::time_point *end);

private:
    void run();

    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::function<void()> m_job;
    bool m_busy = false;
    bool m_quit = false;
    Clock::time_point m_jobStarted;
    RecentDurations m_durations;
};
