#include "core/workers/worker_base.h"

#include <QElapsedTimer>

worker_base::worker_base() : QThread(nullptr)
{
    m_privateThread.setFinishedHandler([this] { emit workFinished(); });
}

worker_base::~worker_base()
{
    // Deleting a running worker is the owner's mistake; end the body rather than hang.
    m_privateThread.stop();
}

void worker_base::start()
{
    // A body that has returned is as good as ended: a start dropped now, during the
    // pause, would be lost for good. The pause is short, so wait it out.
    while (m_privateThread.isRunning() && m_bodyDone.loadAcquire())
        QThread::msleep(5);
    m_privateThread.start([this] { doWork(); });
}

void worker_base::stop()
{
    stopStarting();
    m_privateThread.stop();
    stopFinished();
}

bool worker_base::requestStop()
{
    return m_privateThread.requestStop();
}

bool worker_base::isRunning() const
{
    return m_privateThread.isRunning() && !m_privateThread.stopRequested();
}

void worker_base::doWork()
{
    QElapsedTimer elapsed;
    elapsed.start();

    m_bodyDone.storeRelease(0);
    workBody();
    m_bodyDone.storeRelease(1);

    if (elapsed.elapsed() < 100)
        QThread::msleep(100);
}
