// Uploads the crash reports that earlier runs left behind, as a form POST to the
// crash-log server, one after another. The upload cannot run inside the crash
// handler (no allocation, no event loop there), so it runs at the next start.
#pragma once

#include "core/identity/hardinfomanager.h"

#include <QObject>
#include <QString>
#include <QStringList>

class QNetworkAccessManager;
class QNetworkReply;

namespace platform {
class NetInfo;
}

class CrashInfor : public QObject
{
    Q_OBJECT
public:
    // The build's upload address: "http://<crash-log server>/log.php", empty when the
    // build names no server (then nothing is ever uploaded).
    static QString defaultUploadUrl();

    explicit CrashInfor(const QString &uploadUrl = defaultUploadUrl(), QObject *parent = nullptr,
                        platform::NetInfo *netInfo = nullptr);
    ~CrashInfor() override;

    // Sends every report in the folder; a report is removed once the server answered
    // without a network error, and kept for the next start otherwise.
    void uploadUnsentReports(const QString &folder);
    // Posts one report unless an upload is still running.
    void sendCrashMessage(const QString &code, const QString &message);

signals:
    // The last queued report has had its answer.
    void uploadsFinished();

private slots:
    void sendCrashMessage_Finish(QNetworkReply *reply);

private:
    void sendNext();

    QString m_uploadUrl;
    QNetworkReply *m_reply = nullptr;
    QNetworkAccessManager *m_manager = nullptr;
    HardInfoManager m_hardInfo;
    QStringList m_queue;
    QString m_sending;
};
