// Runs one object's work on a thread of its own, one run at a time. start() makes
// a fresh thread, moves the object onto it and waits until the run has begun;
// when the work ends the object moves back to the thread that started it and the
// thread quits, so the object can be started again after a stop (and a second
// start while it runs does nothing). start() and stop() block their caller,
// looking every 20 ms.
#pragma once

#include <QMetaObject>
#include <QMutex>
#include <QString>
#include <QThread>

#include <atomic>
#include <functional>
#include <memory>

class QObject;

class PrivateThread
{
public:
    struct Options
    {
        QThread::Priority priority = QThread::InheritPriority;
        QString name;
        // false: the run counts as begun only once the work calls markStarted().
        bool startedOnEntry = true;
        // How long start() waits for the run to begin; negative waits as long as it takes.
        int startTimeoutMs = -1;
    };

    explicit PrivateThread(QObject *worker);
    // Stops a run still going (its owner should have) and lets the thread go.
    ~PrivateThread();
    PrivateThread(const PrivateThread &) = delete;
    PrivateThread &operator=(const PrivateThread &) = delete;

    // Runs work on a new thread; returns once the run has begun, has already ended,
    // or the start time-out passed. false, doing nothing, while a run is under way.
    bool start(std::function<void()> work, const Options &options);
    bool start(std::function<void()> work) { return start(std::move(work), Options()); }
    // Called by the work when it counts as begun (Options::startedOnEntry false).
    void markStarted();
    // Asks the run to end and returns once it has; afterRequest runs right after the
    // request is made (to wake a work that waits on something else). false when
    // nothing was running.
    bool stop(const std::function<void()> &afterRequest = nullptr);
    // Asks the run to end and returns at once; false when nothing was running (then
    // no finished handler is to come for this run).
    bool requestStop(const std::function<void()> &afterRequest = nullptr);
    // Runs on the thread that started the run (through its event loop) once the run's
    // thread has finished; set before start().
    void setFinishedHandler(std::function<void()> handler) { m_finishedHandler = std::move(handler); }

    // From start until the run has handed the object back.
    bool isRunning() const { return m_running.load() != 0; }
    bool stopRequested() const { return m_stopRequested.load() != 0; }
    // The same, for work on other threads that must end the moment a stop is asked for.
    const std::atomic<int> *stopFlag() const { return &m_stopRequested; }

private:
    void runOnThread();

    QObject *m_worker;
    QMutex m_startStopLock;
    std::unique_ptr<QThread> m_thread;
    QThread *m_ownerThread = nullptr;
    QMetaObject::Connection m_startConnection;
    std::function<void()> m_work;
    std::function<void()> m_finishedHandler;
    bool m_startedOnEntry = true;
    std::atomic<int> m_running{0};
    std::atomic<int> m_started{0};
    std::atomic<int> m_stopRequested{0};
};
