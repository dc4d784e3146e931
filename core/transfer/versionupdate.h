// Reads the update service's answer, downloads the installer it names and
// checks the file against the MD5 the answer gave.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QUrl>

class DownloadManager;

class VersionUpdate : public QObject
{
    Q_OBJECT

public:
    explicit VersionUpdate(QObject *parent = nullptr);
    ~VersionUpdate() override;

    // "Update/SkipVersionNumber" of the data folder's Quoril.ini; 0 when absent.
    static int readSkipVersion();
    static QString settingsPath();

    // The address the check went to: an answer over plain HTTP may name an installer
    // on the update service's own host only.
    void setCheckUrl(const QUrl &url) { m_checkUrl = url; }
    enum class Refusal { None, NotHttps, NoHost, OtherHost };
    // Why an answer's installer address is not fetched. Installers come over HTTPS only.
    static Refusal installerRefusal(const QUrl &checkUrl, const QUrl &installerUrl);
    // The same for the log; empty when it is fetched.
    static QString installerUrlRefusal(const QUrl &checkUrl, const QUrl &installerUrl);

    void handleCheckReply(QByteArray data);
    // The MD5 of the file equals the expected lower-case hex text; a wrong file is deleted.
    static bool verifyDownload(const QString &file, const QString &expectedMd5);

    DownloadManager *downloadManager() const { return m_downloadManager; }
    QUrl downloadUrl() const { return m_downloadUrl; }
    // Why the last answer's installer address was refused, and that address as it came.
    Refusal refusal() const { return m_refusal; }
    QString refusedUrl() const { return m_refusedUrl; }

signals:
    void EventDownloadStart();
    void EventDownloadFinish(QString file);
    void EventDownloadProgress(qint64 read, qint64 total);
    void EventDownloadError();
    void EventCheckingFile();
    void EventCheckingFileFailed();
    void EventNewVersion(QByteArray data);
    void EventAlreadyNewestVersion();

public slots:
    void Slot_EventDownloadStart();
    void Slot_EventDownloadFinish(QString file);
    void Slot_EventDownloadProgress(qint64 read, qint64 total);
    void Slot_EventDownloadError();

private:
    DownloadManager *m_downloadManager;
    QString m_md5;
    QUrl m_downloadUrl;
    Refusal m_refusal = Refusal::None;
    QString m_refusedUrl;
    QUrl m_checkUrl;
};
