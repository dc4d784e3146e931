/*
 * Wraps a network manager so that one current reply, m_reply, decides what gets reported. get()
 * drops the old request and starts a new one with a timer; from there finished(), progress() or
 * timeout() ends it. Each of these clears m_reply before it emits, so a slot may call get() again
 * at once.
 */
#include "ui/desktop_preview_httputil.h"

#include "logging/logger.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>

desktop_preview_httputil::desktop_preview_httputil(QObject *parent) : QObject(parent), m_timer(new QTimer(this))
{
    m_timer->setSingleShot(true);
    // A coarse timer may fire 5 % early; the time-out is a promise to the user.
    m_timer->setTimerType(Qt::PreciseTimer);
    connect(m_timer, SIGNAL(timeout()), this, SLOT(timeout()));
}

desktop_preview_httputil::~desktop_preview_httputil()
{
    abandon();
}

void desktop_preview_httputil::abandon()
{
    m_timer->stop();
    QNetworkReply *reply = m_reply;
    // Cleared first: abort() reports finished at once, and that report must find no current reply.
    m_reply = nullptr;
    if (reply) {
        reply->abort();
        reply->deleteLater();
    }
}

void desktop_preview_httputil::fail()
{
    abandon();
    emit onFailed();
}

void desktop_preview_httputil::get(const QString &url)
{
    abandon();
    // The manager is made on first use and serves all requests, so its finished signal also comes
    // for replies already given up.
    if (!m_manager) {
        m_manager = new QNetworkAccessManager(this);
        connect(m_manager, SIGNAL(finished(QNetworkReply *)), this, SLOT(finished(QNetworkReply *)));
    }
    QNetworkRequest request{QUrl(url, QUrl::TolerantMode)};
    // Only the address asked for is fetched: a redirect elsewhere is not followed.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    m_reply = m_manager->get(request);
    connect(m_reply, &QNetworkReply::downloadProgress, this, &desktop_preview_httputil::progress);
    m_timer->start(kTimeoutMs);
}

void desktop_preview_httputil::progress(qint64 received, qint64 total)
{
    // A replaced reply may still report progress; it must not fail the current request.
    if (sender() != m_reply)
        return;
    // The total is -1 while the length is unknown; then the bytes received so far decide.
    if (received > m_maxBodyBytes || total > m_maxBodyBytes) {
        QLOG_DEBUG() << "desktop_preview_httputil: body too large," << qMax(received, total) << "bytes";
        fail();
    }
}

void desktop_preview_httputil::finished(QNetworkReply *reply)
{
    // An aborted reply arrives here after m_reply was cleared or replaced: it is released without
    // a report.
    if (reply != m_reply) {
        reply->deleteLater();
        return;
    }
    m_timer->stop();
    m_reply = nullptr;
    // Deletion waits for the event loop, so the error and the body can still be read below.
    reply->deleteLater();
    if (reply->error() != QNetworkReply::NoError) {
        emit onFailed();
        return;
    }
    const QByteArray body = reply->readAll();
    // Checked again on the whole body; one of exactly the limit passes.
    if (body.size() > m_maxBodyBytes) {
        emit onFailed();
        return;
    }
    emit onSuccess(body);
}

void desktop_preview_httputil::timeout()
{
    if (!m_reply)
        return;
    QLOG_DEBUG() << "desktop_preview_httputil: no answer in" << kTimeoutMs << "ms";
    fail();
}
