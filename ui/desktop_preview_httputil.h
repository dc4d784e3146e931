// One HTTP GET at a time, with a 6000 ms time-out: reports the body or a
// failure, exactly once per request. A new request replaces a pending one,
// which then reports nothing.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

class QNetworkAccessManager;
class QNetworkReply;
class QTimer;

class desktop_preview_httputil : public QObject
{
    Q_OBJECT
public:
    static constexpr int kTimeoutMs = 6000;
    static constexpr qint64 kDefaultMaxBodyBytes = 32 * 1024 * 1024;

    explicit desktop_preview_httputil(QObject *parent = nullptr);
    ~desktop_preview_httputil() override;

    void get(const QString &url);
    // Drops a pending request; nothing is reported for it.
    void cancel() { abandon(); }
    // A body larger than this fails the request (it is not read whole first).
    void setMaxBodyBytes(qint64 bytes) { m_maxBodyBytes = bytes; }

signals:
    void onSuccess(QByteArray data);
    void onFailed();

public slots:
    void finished(QNetworkReply *reply);
    void timeout();

private slots:
    void progress(qint64 received, qint64 total);

private:
    // Forgets the current reply without reporting it.
    void abandon();
    void fail();

    QNetworkAccessManager *m_manager = nullptr;
    QNetworkReply *m_reply = nullptr;
    QTimer *m_timer = nullptr;
    qint64 m_maxBodyBytes = kDefaultMaxBodyBytes;
};
