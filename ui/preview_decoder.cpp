/*
 * Passes images through two one-place slots, one for encoded input and one for the decoded result,
 * both guarded by m_lock. submit() fills the first and wakes run(), which decodes without the
 * lock, fills the second and emits decoded(); the receiver then calls take().
 */
#include "ui/preview_decoder.h"

#include "ui/preview_image.h"

#include <QMutexLocker>

namespace {

// How long the thread sleeps without work before it looks whether it was stopped.
const unsigned long kIdlePollMs = 20;

} // namespace

PreviewDecoder::~PreviewDecoder()
{
    stop();
}

void PreviewDecoder::submit(const QByteArray &encoded, quint64 tag)
{
    QMutexLocker lock(&m_lock);
    m_waiting = encoded;
    m_waitingTag = tag;
    m_hasWaiting = true;
    m_wake.wakeOne();
}

void PreviewDecoder::setTargetSize(const QSize &size)
{
    QMutexLocker lock(&m_lock);
    m_target = size;
}

bool PreviewDecoder::take(QImage *image, quint64 *tag)
{
    QMutexLocker lock(&m_lock);
    // Reset even when nothing is there: clear() may have dropped a result already announced, and
    // later results would otherwise stay silent.
    m_announced = false;
    if (!m_hasResult)
        return false;
    *image = std::move(m_result);
    *tag = m_resultTag;
    m_result = QImage();
    m_hasResult = false;
    return true;
}

// A decode under way is not stopped and still stores its result afterwards; its tag lets the
// receiver recognise it.
void PreviewDecoder::clear()
{
    QMutexLocker lock(&m_lock);
    m_waiting.clear();
    m_hasWaiting = false;
    m_result = QImage();
    m_hasResult = false;
}

void PreviewDecoder::run()
{
    while (isRunning()) {
        QByteArray encoded;
        quint64 tag = 0;
        QSize target;
        {
            QMutexLocker lock(&m_lock);
            if (!m_hasWaiting)
                m_wake.wait(&m_lock, kIdlePollMs);
            // The wait can also end by timeout, so the slot is tested again before the loop
            // rechecks isRunning().
            if (!m_hasWaiting)
                continue;
            encoded = std::move(m_waiting);
            m_waiting = QByteArray();
            m_hasWaiting = false;
            tag = m_waitingTag;
            target = m_target;
        }
        // Without the lock: the fetcher hands over the next image meanwhile.
        QImage image = previewimage::decode(encoded, target);
        encoded.clear();
        if (image.isNull())
            continue; // the last good image stays
        bool announce = false;
        {
            QMutexLocker lock(&m_lock);
            m_result = std::move(image);
            m_resultTag = tag;
            m_hasResult = true;
            // If images tagged 1 and 2 both finish before take(), decoded() is sent once and
            // take() returns image 2.
            announce = !m_announced;
            m_announced = true;
        }
        // Emitted after the lock is released, since a directly connected slot calling take() would
        // otherwise deadlock.
        if (announce)
            emit decoded();
    }
}
