#include "core/video/encode_stage.h"

void EncodeStage::start()
{
    stop();
    m_quit = false;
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

void EncodeStage::submit(std::function<void()> job)
{
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [this] { return !m_busy; });
        m_job = std::move(job);
        m_busy = true;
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
            lock.unlock();
            job();
            lock.lock();
            m_busy = false;
            m_changed.notify_all();
            continue;
        }
        if (m_quit)
            return;
    }
}
