// Decodes the receiver's screen images for the preview on a thread of its own,
// straight to the size they are shown at. Only the newest image waits: one that
// arrives while another is decoded replaces the one waiting, and a decoded image
// not yet shown is replaced by a newer one. A receiver that sends faster than its
// images decode thus costs skipped images, never memory or a window that stops
// answering.
#pragma once

#include "core/workers/desktop_thread.h"

#include <QByteArray>
#include <QImage>
#include <QMutex>
#include <QSize>
#include <QWaitCondition>

class PreviewDecoder : public desktop_thread
{
    Q_OBJECT
public:
    PreviewDecoder() = default;
    ~PreviewDecoder() override;

    // Any thread: the image to decode next, in place of any still waiting. tag comes
    // back with the result (it tells a stopped fetcher's images apart).
    void submit(const QByteArray &encoded, quint64 tag);
    // The size images are decoded to at most, in pixels; an empty size decodes at
    // the image's own size. Larger images are scaled down, smaller ones are kept.
    void setTargetSize(const QSize &size);
    // After decoded(): takes the newest result; false when there is none.
    bool take(QImage *image, quint64 *tag);
    // Drops what waits, decoded or not.
    void clear();

signals:
    // A result is ready for take(); not sent again until it was taken.
    void decoded();

protected:
    void run() override;

private:
    mutable QMutex m_lock;
    QWaitCondition m_wake;
    QByteArray m_waiting;
    quint64 m_waitingTag = 0;
    bool m_hasWaiting = false;
    QImage m_result;
    quint64 m_resultTag = 0;
    bool m_hasResult = false;
    bool m_announced = false; // decoded() was sent and the result not yet taken
    QSize m_target;
};
