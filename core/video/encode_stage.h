// The encoding half of the video pipeline on a thread of its own: one job at a time,
// handed over by the capture thread, so that the next frame is grabbed and converted
// while the current one is encoded and sent. The hand-over holds one job: a second
// waits for the first to finish, so frames keep their order and none piles up.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

class EncodeStage
{
public:
    EncodeStage() = default;
    ~EncodeStage() { stop(); }
    EncodeStage(const EncodeStage &) = delete;
    EncodeStage &operator=(const EncodeStage &) = delete;

    void start();
    // Lets the job in hand finish, then ends the thread.
    void stop();
    // Returns once no job is in hand.
    void waitIdle();
    // Hands a job over; the caller has waited for the previous one (waitIdle).
    void submit(std::function<void()> job);

private:
    void run();

    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::function<void()> m_job;
    bool m_busy = false;
    bool m_quit = false;
};
