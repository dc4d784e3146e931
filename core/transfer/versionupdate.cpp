/*
 * Turns the update service's answer into a stored installer address and MD5, and holds the
 * downloaded file against that MD5. setCheckUrl() has to come before handleCheckReply(), which
 * judges the installer's address by it and signals a new version last, when downloadUrl() and
 * refusal() are already set. The download manager's start, progress and error signals are passed
 * on as they come; its finish signal is held back until the file has been checked.
 */
#include "core/transfer/versionupdate.h"
#include "core/transfer/downloadmanager.h"
#include "core/transfer/updatelog.h"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QStandardPaths>

VersionUpdate::VersionUpdate(QObject *parent) : QObject(parent), m_downloadManager(new DownloadManager)
{
    connect(m_downloadManager, &DownloadManager::EventDownloadStart, this, &VersionUpdate::Slot_EventDownloadStart);
    connect(m_downloadManager, &DownloadManager::EventDownloadError, this, &VersionUpdate::Slot_EventDownloadError);
    connect(m_downloadManager, &DownloadManager::EventDownloadFinish, this,
            &VersionUpdate::Slot_EventDownloadFinish);
    connect(m_downloadManager, &DownloadManager::EventDownloadProgress, this,
            &VersionUpdate::Slot_EventDownloadProgress);
}

VersionUpdate::~VersionUpdate()
{
    // Made without a parent, so Qt doesn't delete it with this object.
    delete m_downloadManager;
}

QString VersionUpdate::settingsPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/Quoril.ini");
}

int VersionUpdate::readSkipVersion()
{
    // Opened anew for each call, so a value saved in the meantime counts; text that is no number
    // reads as 0.
    QSettings settings(settingsPath(), QSettings::IniFormat);
    return settings.value(QStringLiteral("Update/SkipVersionNumber"), 0).toInt();
}

// Returns the first reason that applies. After a check over HTTP to host a, an HTTPS installer on
// host A passes and one on host b is OtherHost; after an HTTPS check both pass. An unset check
// address counts as plain HTTP with an empty host, so a named host is then refused.
VersionUpdate::Refusal VersionUpdate::installerRefusal(const QUrl &checkUrl, const QUrl &installerUrl)
{
    // The download's certificate check is what vouches for the installer: its MD5
    // comes with the answer, which may have come over plain HTTP.
    if (!installerUrl.isValid() || installerUrl.scheme().toLower() != QLatin1String("https"))
        return Refusal::NotHttps;
    if (installerUrl.host().isEmpty())
        return Refusal::NoHost;
    // Anyone on the way may have written a plain answer: it may send us only to the
    // update service's own host, whose certificate the download then checks.
    if (checkUrl.scheme().toLower() != QLatin1String("https")
        && installerUrl.host().toLower() != checkUrl.host().toLower())
        return Refusal::OtherHost;
    return Refusal::None;
}

QString VersionUpdate::installerUrlRefusal(const QUrl &checkUrl, const QUrl &installerUrl)
{
    switch (installerRefusal(checkUrl, installerUrl)) {
    case Refusal::None: return QString();
    case Refusal::NotHttps: return QStringLiteral("an installer is fetched over HTTPS only");
    case Refusal::NoHost: return QStringLiteral("no host");
    case Refusal::OtherHost:
        return QStringLiteral("an answer over plain HTTP names an installer on the update service's own host only");
    }
    return QString();
}

void VersionUpdate::handleCheckReply(QByteArray data)
{
    // Passed as an argument and not as the format, since the answer may hold percent signs.
    update_log("%s", data.constData());
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(data, &parseError);
    // Listeners hear "already newest" for an unreadable answer too; the log tells the two apart.
    if (parseError.error != QJsonParseError::NoError) {
        update_log("version check failed");
        emit EventAlreadyNewestVersion();
        return;
    }
    if (!document.isObject())
        return;
    const QJsonObject answer = document.object();
    if (answer.value(QStringLiteral("status")).toString() != QLatin1String("ok")) {
        emit EventAlreadyNewestVersion();
        return;
    }
    const QString installerText = answer.value(QStringLiteral("app_url")).toString();
    const QUrl installer(installerText);
    const QString refusal = installerUrlRefusal(m_checkUrl, installer);
    // A missing app_url makes an invalid URL, which is refused: the download address is then empty
    // although m_refusal below stays None.
    m_downloadUrl = refusal.isEmpty() ? installer : QUrl();
    // An answer that names no installer at all has nothing to refuse.
    m_refusal = installerText.isEmpty() ? Refusal::None : installerRefusal(m_checkUrl, installer);
    m_refusedUrl = m_refusal == Refusal::None ? QString() : installerText;
    if (!refusal.isEmpty() && !installerText.isEmpty())
        update_log("installer URL refused: %s (%s)", installerText.toUtf8().constData(), refusal.toUtf8().constData());
    m_md5 = answer.value(QStringLiteral("md5Code")).toString();
    const bool needUpdate = answer.value(QStringLiteral("need_update")).toBool(false);
    const int skip = readSkipVersion();
    // Read as a JSON string: "1205" gives 1205, a JSON number or a missing field gives 0.
    const int versionCode = answer.value(QStringLiteral("version_code")).toString().toInt(nullptr, 10);
    if (!needUpdate) {
        emit EventAlreadyNewestVersion();
        return;
    }
    if (skip == versionCode) {
        update_log("this is skip version");
        return;
    }
    emit EventNewVersion(data);
}

// Only a mismatch deletes the file: with no expected MD5, or when the file can't be opened or
// read, the result is false and the file stays.
bool VersionUpdate::verifyDownload(const QString &file, const QString &expectedMd5)
{
    if (expectedMd5.isEmpty())
        return false;
    QFile input(file);
    if (!input.open(QIODevice::ReadOnly))
        return false;
    QCryptographicHash hash(QCryptographicHash::Md5);
    if (!hash.addData(&input))
        return false;
    // Closed before the removal below, which an open handle can block on Windows.
    input.close();
    const QByteArray local = hash.result().toHex();
    const QByteArray server = expectedMd5.toLatin1();
    // Every byte is compared, so the time taken says nothing about where they differ.
    unsigned char difference = local.size() == server.size() ? 0 : 1;
    // XOR gives 0 for equal bytes and OR keeps any difference: 'a' (0x61) against 'A' (0x41)
    // leaves 0x20, so upper-case hex fails. A 33-character text whose first 32 match fails too, by
    // the size test above.
    for (int i = 0; i < local.size(); ++i)
        difference |= static_cast<unsigned char>(local.at(i) ^ (i < server.size() ? server.at(i) : 0));
    if (difference == 0) {
        update_log("UpdateManager: Md5 correct:%s", local.constData());
        return true;
    }
    update_log("UpdateManager: Md5 in server %s", server.constData());
    update_log("UpdateManager: Md5 in local %s", local.constData());
    if (!QFile::remove(file))
        update_log("UpdateManager: Cannot remove invalide file: %s", file.toUtf8().constData());
    return false;
}

void VersionUpdate::Slot_EventDownloadStart() { emit EventDownloadStart(); }
void VersionUpdate::Slot_EventDownloadProgress(qint64 read, qint64 total) { emit EventDownloadProgress(read, total); }
void VersionUpdate::Slot_EventDownloadError() { emit EventDownloadError(); }

void VersionUpdate::Slot_EventDownloadFinish(QString file)
{
    // Sent before the check, which reads the whole file within this call and keeps the caller
    // waiting.
    emit EventCheckingFile();
    if (verifyDownload(file, m_md5)) {
        emit EventDownloadFinish(file);
    } else {
        emit EventCheckingFileFailed();
        update_log("MD5 check failed");
    }
}
