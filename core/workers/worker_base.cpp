#include "core/workers/worker_base.h"

#include <QElapsedTimer>

worker_base::worker_base() : QThread(nullptr) {}

worker_base::~worker_base()
{
    // Deleting a running worker is the owner's mistake; end the body rather than hang.
    if (m_running.loadAcquire() == 1)
        stop();
    if (m_privateThread) {
        m_privateThread->wait();
        delete m_privateThread;
    }
}

void worker_base::start()
{
    QMutexLocker lock(&m_startStopLock);
    // Already running: waiting for the old thread here would wait for a body nobody stops.
    if (m_running.loadAcquire() == 1)
        return;
    if (m_privateThread) {
        // A finished run: its thread has quit (or is about to); wait for it and let it go.
        m_privateThread->wait();
        delete m_privateThread;
        m_privateThread = nullptr;
    }
    m_ownerThread = QThread::currentThread();
    m_privateThread = new QThread();
    moveToThread(m_privateThread);
    connect(m_privateThread, SIGNAL(started()), this, SLOT(doWork()));
    m_privateThread->start(QThread::InheritPriority);
    while (m_running.loadAcquire() == 0)
        QThread::msleep(20);
}

void worker_base::stop()
{
    QMutexLocker lock(&m_startStopLock);
    stopStarting();
    if (m_running.loadAcquire() == 1) {
        m_stopRequested.storeRelease(1);
        while (m_running.loadAcquire() != 0)
            QThread::msleep(20);
    }
    stopFinished();
}

bool worker_base::isRunning() const
{
    return m_running.loadAcquire() == 1 && m_stopRequested.loadAcquire() == 0;
}

void worker_base::doWork()
{
    m_running.storeRelease(1);
    m_stopRequested.storeRelease(0);
    QElapsedTimer elapsed;
    elapsed.start();

    workBody();

    if (elapsed.elapsed() < 100)
        QThread::msleep(100);

    // Hand the object back to its owner before reporting the end, so that a later
    // start can move it onto a fresh thread (an object can only be pushed away
    // from the thread it lives in).
    QThread *privateThread = QThread::currentThread();
    disconnect(privateThread, SIGNAL(started()), this, SLOT(doWork()));
    if (m_ownerThread && m_ownerThread != privateThread)
        moveToThread(m_ownerThread);
    m_stopRequested.storeRelease(0);
    m_running.storeRelease(0);
    privateThread->quit();
}
