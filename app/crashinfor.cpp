/*
 * Sends waiting crash reports to a server one at a time, driven by the event loop.
 * uploadUnsentReports fills the queue, sendNext takes a file from it and posts it through
 * sendCrashMessage, and the finished signal leads to sendCrashMessage_Finish, which removes a
 * delivered file and schedules the next sendNext. m_sending names the file in flight and ties an
 * answer to its report.
 */
#include "app/crashinfor.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QHostInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

#ifndef TELVANO_CRASH_LOG_SERVER
#define TELVANO_CRASH_LOG_SERVER ""
#endif

QString CrashInfor::defaultUploadUrl()
{
    const QString server = QStringLiteral(TELVANO_CRASH_LOG_SERVER);
    return server.isEmpty() ? QString() : QStringLiteral("http://%1/log.php").arg(server);
}

CrashInfor::CrashInfor(const QString &uploadUrl, QObject *parent, platform::NetInfo *netInfo)
    : QObject(parent), m_uploadUrl(uploadUrl), m_hardInfo(nullptr, netInfo)
{
}

CrashInfor::~CrashInfor()
{
    // The manager is created without a parent, so nothing else deletes it. Its replies are its
    // children and go with it.
    delete m_manager;
}

void CrashInfor::uploadUnsentReports(const QString &folder)
{
    // Without an address uploadsFinished is not emitted; with an address and an empty folder,
    // sendNext emits it at once.
    if (m_uploadUrl.isEmpty())
        return;
    const QDir dir(folder);
    for (const QString &name : dir.entryList({QStringLiteral("*.log")}, QDir::Files, QDir::Name))
        m_queue << dir.filePath(name);
    sendNext();
}

void CrashInfor::sendNext()
{
    while (!m_queue.isEmpty()) {
        m_sending = m_queue.takeFirst();
        QFile file(m_sending);
        // A file that cannot be opened is skipped for this run but stays in the folder.
        if (!file.open(QIODevice::ReadOnly))
            continue;
        sendCrashMessage(QStringLiteral("101"), QString::fromLocal8Bit(file.readAll()));
        return;
    }
    m_sending.clear();
    emit uploadsFinished();
}

void CrashInfor::sendCrashMessage(const QString &code, const QString &message)
{
    if (m_reply && m_reply->isRunning())
        return;
    delete m_manager;
    m_manager = new QNetworkAccessManager;
    connect(m_manager, &QNetworkAccessManager::finished, this, &CrashInfor::sendCrashMessage_Finish);

    // The braces matter: with parentheses this line would declare a function.
    QNetworkRequest request{QUrl(m_uploadUrl)};
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/x-www-form-urlencoded"));
    // Every value percent-encoded whole: left to QUrlQuery, a "+" would reach the server as a
    // space and a "%20" already in the text would be taken as an escape.
    const QPair<QString, QString> fields[] = {
        {QStringLiteral("tv_mac_address"), m_hardInfo.getMacAddress()},
        {QStringLiteral("tv_ip_address"), m_hardInfo.getIpAddress()},
        {QStringLiteral("tv_device_name"), QHostInfo::localHostName()},
        {QStringLiteral("tv_check_table"), QStringLiteral("1")},
        {QStringLiteral("log_code"), code},
        {QStringLiteral("log_message"), message},
    };
    QByteArray body;
    for (const auto &field : fields) {
        if (!body.isEmpty())
            body += '&';
        // Encoding also covers "&" and "=" inside a value, so the ones added here are the only
        // separators in the body.
        body += QUrl::toPercentEncoding(field.first) + '=' + QUrl::toPercentEncoding(field.second);
    }
    m_reply = m_manager->post(request, body);
    qDebug().noquote() << "carsh message:" << message;
}

void CrashInfor::sendCrashMessage_Finish(QNetworkReply *reply)
{
    qDebug() << "sendCrashMessage_Finish";
    // Only a network or HTTP error counts as undelivered. The status in the JSON answer is logged
    // but has no say in whether the file is removed.
    const bool delivered = reply->error() == QNetworkReply::NoError;
    if (delivered) {
        const QByteArray body = reply->readAll();
        qDebug().noquote() << body;
        const QJsonDocument document = QJsonDocument::fromJson(body);
        if (document.isObject()) {
            if (document.object().value(QStringLiteral("status")).toString() == QLatin1String("OK"))
                qDebug() << " result status OK";
            else
                qDebug() << " result status error";
        }
    }
    if (reply == m_reply)
        m_reply = nullptr;
    reply->deleteLater();

    // Empty after a direct call of sendCrashMessage, in which case no file is removed and the
    // queue does not move. A failed report is not queued again in this run.
    if (!m_sending.isEmpty()) {
        if (delivered)
            QFile::remove(m_sending);
        // The next post replaces the manager; this slot still runs inside its signal.
        QMetaObject::invokeMethod(this, &CrashInfor::sendNext, Qt::QueuedConnection);
        m_sending.clear();
    }
}
