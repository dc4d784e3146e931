#include "ui/page_decoder.h"

#include "ui/preview_image.h"

#include <QMutexLocker>

namespace {

// How long the thread sleeps without work before it looks whether it was stopped.
const unsigned long kJobPollMs = 20;
const int kSavedQuality = 100;

} // namespace

PageDecoder::~PageDecoder()
{
    stop();
}

quint64 PageDecoder::submit(const QByteArray &data, const QSize &limit, QObject *context, Done done,
                            const QString &savePath)
{
    quint64 ticket = 0;
    {
        QMutexLocker lock(&m_lock);
        ticket = ++m_lastTicket;
        m_jobs.push_back(Job{ticket, data, limit, savePath, context, std::move(done)});
        m_wake.wakeOne();
    }
    if (!isActive())
        start();
    return ticket;
}

void PageDecoder::cancel(quint64 ticket)
{
    if (ticket == 0)
        return;
    QMutexLocker lock(&m_lock);
    if (m_current == ticket) {
        m_abortCurrent = true;
        return;
    }
    for (auto it = m_jobs.begin(); it != m_jobs.end(); ++it) {
        if (it->ticket == ticket) {
            m_jobs.erase(it);
            return;
        }
    }
}

int PageDecoder::pending() const
{
    QMutexLocker lock(&m_lock);
    return int(m_jobs.size()) + (m_current ? 1 : 0);
}

void PageDecoder::stopStarting()
{
    QMutexLocker lock(&m_lock);
    m_jobs.clear();
    m_abortCurrent = true;
    m_wake.wakeAll();
}

void PageDecoder::run()
{
    while (isRunning()) {
        Job job;
        {
            QMutexLocker lock(&m_lock);
            if (m_jobs.empty())
                m_wake.wait(&m_lock, kJobPollMs);
            if (m_jobs.empty() || !isRunning())
                continue;
            job = std::move(m_jobs.front());
            m_jobs.pop_front();
            m_current = job.ticket;
            m_abortCurrent = false;
        }
        // Without the lock: pages are handed in and cancelled meanwhile.
        Result result;
        const QSize limit = job.savePath.isEmpty() ? job.limit : QSize();
        QImage image = previewimage::decode(job.data, limit, &result.original, &m_abortCurrent);
        job.data = QByteArray();
        if (image.isNull())
            result.original = QSize();
        if (!job.savePath.isEmpty()) {
            result.saved = !image.isNull() && !m_abortCurrent && image.save(job.savePath, "jpg", kSavedQuality);
            image = QImage();
        } else {
            result.image = std::move(image);
        }
        QMutexLocker lock(&m_lock);
        const bool deliver = !m_abortCurrent && isRunning();
        m_current = 0;
        m_abortCurrent = false;
        // Under the lock: a context cancels its ticket before it goes, so it is still
        // there now; should it go before the result is delivered, the result goes with it.
        if (deliver) {
            QMetaObject::invokeMethod(
                job.context, [done = std::move(job.done), result = std::move(result)] { done(result); },
                Qt::QueuedConnection);
        }
    }
}
