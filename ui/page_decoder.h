// Decodes board pages on a thread of its own, one after the other in the order
// they were handed in: however many pages come at once, only one decode's pixels
// are held at a time, and the window never waits for one. A page can be decoded
// for a size (the thumbnails, the page view) or whole and written straight to a
// JPEG file (saving), so that the whole page never reaches the GUI thread.
// Stopping ends the decode under way (the program's end does not wait for it).
#pragma once

#include "core/workers/desktop_thread.h"

#include <QByteArray>
#include <QImage>
#include <QMutex>
#include <QSize>
#include <QString>
#include <QWaitCondition>

#include <atomic>
#include <deque>
#include <functional>

class PageDecoder : public desktop_thread
{
    Q_OBJECT
public:
    struct Result
    {
        QImage image;   // null when the page did not decode, and when it was saved
        QSize original; // the page's own size; invalid when it did not decode
        bool saved = false;
    };
    using Done = std::function<void(const Result &)>;

    PageDecoder() = default;
    ~PageDecoder() override;

    // GUI thread. Decodes data scaled down to limit (an empty limit keeps the page's
    // size); done runs on context's thread with the result, unless context is gone
    // by then; a context cancels its ticket before it is deleted. With savePath set the page is decoded whole and written there as JPEG
    // of quality 100 instead. Returns a ticket for cancel(); starts the thread.
    quint64 submit(const QByteArray &data, const QSize &limit, QObject *context, Done done,
                   const QString &savePath = QString());
    // Drops the job, waiting or under way; its done is not called.
    void cancel(quint64 ticket);
    // Jobs handed in and not yet done or cancelled.
    int pending() const;

protected:
    void run() override;
    void stopStarting() override;

private:
    struct Job
    {
        quint64 ticket = 0;
        QByteArray data;
        QSize limit;
        QString savePath;
        QObject *context = nullptr;
        Done done;
    };

    mutable QMutex m_lock;
    QWaitCondition m_wake;
    std::deque<Job> m_jobs;
    quint64 m_lastTicket = 0;
    quint64 m_current = 0; // the ticket being decoded, 0 when none
    std::atomic<bool> m_abortCurrent{false};
};
