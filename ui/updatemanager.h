// Asks the update service whether a newer version exists and leads the user
// through the offer, the download and the installer. Nothing in the program
// names a service: the caller passes the address and the application's key.
#pragma once

#include <QNetworkAccessManager>
#include <QObject>
#include <QPointer>
#include <QTimer>

class QNetworkReply;
class QWidget;
class VersionUpdate;
class UpdateProgressDialog;
class UpdateMessageDialog;

class UpdateManager : public QObject
{
    Q_OBJECT

public:
    static constexpr int kCheckTimeoutMs = 12000;

    // window: the window hidden while a new version is offered (may be null).
    explicit UpdateManager(QObject *window);
    ~UpdateManager() override;

    void checkForUpdate(QString appKey, QString appName, QString updateUrl, QString versionNumber,
                        QString versionName);

    // The form body of a check, in the service's order, every value percent-encoded.
    static QByteArray checkBody(const QString &appKey, const QString &appName, const QString &versionNumber,
                                const QString &versionName);

    VersionUpdate *versionUpdate() const { return m_versionUpdate; }
    UpdateProgressDialog *progressDialog() const { return m_progressDialog; }
    UpdateMessageDialog *messageDialog() const { return m_messageDialog; }

signals:
    void EventAlreadyNewestVersion();

public slots:
    void checkUpdateResult();
    void checkTimeout();

private:
    void install(const QString &file);
    // Which installer address the last answer named that will not be fetched, and why;
    // empty when there is none.
    QString refusalText() const;

    QNetworkAccessManager m_network;
    QNetworkReply *m_reply = nullptr;
    QTimer m_timer;
    VersionUpdate *m_versionUpdate;
    UpdateProgressDialog *m_progressDialog;
    UpdateMessageDialog *m_messageDialog;
    QPointer<QWidget> m_parentWidget;
};
