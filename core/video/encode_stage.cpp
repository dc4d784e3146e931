/*
 * Runs jobs one at a time on a worker thread and predicts from recent run times when the current
 * one ends. A single mutex and condition variable guard the job slot, and m_busy stays true from
 * submit until run has finished the job and recorded its duration. Call start before submit, since
 * only the worker clears m_busy and the waits depend on it.
 */
#include "core/video/encode_stage.h"

#include <algorithm>
#include <limits>

void RecentDurations::add(int64_t us)
{
    m_values[size_t(m_next)] = us;
    // Wraps at 16, so a new value then replaces the oldest.
    m_next = (m_next + 1) % int(m_values.size());
    m_count = std::min(m_count + 1, int(m_values.size()));
}

int64_t RecentDurations::quantile(double q) const
{
    int64_t value = 0;
    return quantileAbove(std::numeric_limits<int64_t>::min(), q, &value) ? value : 0;
}

bool RecentDurations::quantileAbove(int64_t floor, double q, int64_t *value) const
{
    decltype(m_values) longer{};
    int count = 0;
    for (int i = 0; i < m_count; ++i)
        if (m_values[size_t(i)] > floor)
            longer[size_t(count++)] = m_values[size_t(i)];
    if (count == 0)
        return false;
    // Sorts the copy, as m_values must keep its ring order. The index is rounded: 20 and 30 ms
    // with q 0.5 give int(1.0), so 30 ms.
    std::sort(longer.begin(), longer.begin() + count);
    *value = longer[size_t(std::clamp(int(q * double(count - 1) + 0.5), 0, count - 1))];
    return true;
}

void EncodeStage::start()
{
    // Assigning to a std::thread that is still joinable would terminate the process.
    stop();
    m_quit = false;
    m_durations.clear();
    m_thread = std::thread([this] { run(); });
}

void EncodeStage::stop()
{
    if (!m_thread.joinable())
        return;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [this] { return !m_busy; });
        m_quit = true;
    }
    m_changed.notify_all();
    m_thread.join();
}

void EncodeStage::waitIdle()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait(lock, [this] { return !m_busy; });
}

bool EncodeStage::waitIdleUntil(Clock::time_point deadline)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_until(lock, deadline, [this] { return !m_busy; });
}

bool EncodeStage::expectedEnd(double q, Clock::time_point *end)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_busy)
        return false;
    const Clock::time_point now = Clock::now();
    const int64_t ran = std::chrono::duration_cast<std::chrono::microseconds>(now - m_jobStarted).count();
    int64_t us = 0;
    *end = m_durations.quantileAbove(ran, q, &us) ? m_jobStarted + std::chrono::microseconds(us) : now;
    return true;
}

void EncodeStage::submit(std::function<void()> job)
{
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [this] { return !m_busy; });
        m_job = std::move(job);
        m_busy = true;
        // Timed from the hand-over, so the worker's wake-up counts towards the duration.
        m_jobStarted = Clock::now();
    }
    m_changed.notify_all();
}

void EncodeStage::run()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_changed.wait(lock, [this] { return m_busy || m_quit; });
        if (m_busy) {
            std::function<void()> job = std::move(m_job);
            // Unlocked while the job runs, so expectedEnd and timed waits can still take the
            // mutex.
            lock.unlock();
            job();
            lock.lock();
            m_durations.add(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - m_jobStarted).count());
            m_busy = false;
            // Wakes all, because submitters, idle waiters and stop share this condition variable.
            m_changed.notify_all();
            continue;
        }
        if (m_quit)
            return;
    }
}
