#include "core/workers/private_thread.h"
#include "platform/threadstop.h"

#include <QDeadlineTimer>
#include <QObject>

namespace {
const unsigned long kPollMs = 20;
}

PrivateThread::PrivateThread(QObject *worker) : m_worker(worker) {}

PrivateThread::~PrivateThread()
{
    if (isRunning())
        stop();
    if (m_thread)
        m_thread->wait();
}

bool PrivateThread::start(std::function<void()> work, const Options &options)
{
    QMutexLocker lock(&m_startStopLock);
    // Waiting for the old thread while its work runs would wait for a run nobody stops.
    if (isRunning())
        return false;
    if (m_thread) {
        // A finished run: its thread has quit or is about to.
        m_thread->wait();
        m_thread.reset();
    }
    m_work = std::move(work);
    m_startedOnEntry = options.startedOnEntry;
    m_ownerThread = QThread::currentThread();
    m_thread.reset(new QThread());
    if (!options.name.isEmpty())
        m_thread->setObjectName(options.name);
    m_worker->moveToThread(m_thread.get());
    // The work runs in the new thread because the worker lives there by now.
    m_startConnection = QObject::connect(m_thread.get(), &QThread::started, m_worker, [this] { runOnThread(); });
    if (m_finishedHandler) {
        // Queued: by the time the thread finishes the worker is back with its owner.
        QObject::connect(m_thread.get(), &QThread::finished, m_worker, [this] { m_finishedHandler(); },
                         Qt::QueuedConnection);
    }
    m_started.store(0);
    m_stopRequested.store(0);
    m_running.store(1);
    m_thread->start(options.priority);

    QDeadlineTimer deadline(QDeadlineTimer::Forever);
    if (options.startTimeoutMs >= 0)
        deadline.setRemainingTime(options.startTimeoutMs);
    // The first look comes after one interval, which gives the work a head start past
    // its first lines. A run can end before this loop looks (a refused connection), so
    // its end counts too.
    do {
        QThread::msleep(kPollMs);
    } while (m_started.load() == 0 && m_running.load() != 0 && !deadline.hasExpired());
    return true;
}

void PrivateThread::markStarted()
{
    m_started.store(1);
}

bool PrivateThread::stop(const std::function<void()> &afterRequest)
{
    QMutexLocker lock(&m_startStopLock);
    if (!isRunning())
        return false;
    m_stopRequested.store(1);
    if (afterRequest)
        afterRequest();
    while (isRunning())
        QThread::msleep(kPollMs);
    return true;
}

bool PrivateThread::requestStop(const std::function<void()> &afterRequest)
{
    // No lock: stop() holds it while it polls, and asking must never wait.
    if (!isRunning())
        return false;
    m_stopRequested.store(1);
    if (afterRequest)
        afterRequest();
    return true;
}

void PrivateThread::runOnThread()
{
    if (m_startedOnEntry)
        markStarted();
    {
        // A wait deep inside the work (the desktop asking its user) ends with a stop too.
        platform::ThreadStop stop(&m_stopRequested);
        m_work();
    }
    m_work = nullptr;

    // Hand the object back to its owner before reporting the end, so that a later
    // start can move it onto a fresh thread (an object can only be pushed away from
    // the thread it lives in).
    QThread *thread = QThread::currentThread();
    QObject::disconnect(m_startConnection);
    if (m_ownerThread && m_ownerThread != thread)
        m_worker->moveToThread(m_ownerThread);
    // The stop flag first: once running reads 0 a new start may already have begun.
    m_stopRequested.store(0);
    m_running.store(0);
    thread->quit();
}
