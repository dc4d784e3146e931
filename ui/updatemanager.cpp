/*
 * Posts a form to the update service, hands the answer to VersionUpdate and wires that object's
 * signals to the two dialogs, the parent window and the installer. For a new version the refusal
 * text is set first, then the offer is handled and the parent window hidden. Accepting starts the
 * download, whose end leads to install and the program's exit; ignoring or cancelling shows the
 * parent again. One request runs at a time: m_reply holds it, and m_timer aborts it after 12
 * seconds.
 */
#include "ui/updatemanager.h"

#include "core/transfer/downloadmanager.h"
#include "core/transfer/openpolicy.h"
#include "core/transfer/updatelog.h"
#include "core/transfer/versionupdate.h"
#include "platform/process.h"
#include "logging/logger.h"
#include "ui/updatedialogs.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QHostInfo>
#include <QLocale>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QThread>
#include <QWidget>

// The helper objects have no Qt parent, so the destructor deletes them by hand. A window that is
// null or not a QWidget gives a null m_parentWidget, which the handlers check for.
UpdateManager::UpdateManager(QObject *window)
    : QObject(nullptr),
      m_versionUpdate(new VersionUpdate(nullptr)),
      m_progressDialog(new UpdateProgressDialog(nullptr)),
      m_messageDialog(new UpdateMessageDialog(nullptr)),
      m_parentWidget(qobject_cast<QWidget *>(window))
{
    m_timer.setSingleShot(true);
    m_timer.setTimerType(Qt::PreciseTimer);
    connect(&m_timer, &QTimer::timeout, this, &UpdateManager::checkTimeout);

    connect(m_versionUpdate, &VersionUpdate::EventCheckingFileFailed, m_progressDialog,
            &UpdateProgressDialog::EventCheckingFileFailed);
    connect(m_versionUpdate, &VersionUpdate::EventCheckingFile, m_progressDialog,
            &UpdateProgressDialog::EventCheckingFile);
    connect(m_versionUpdate, &VersionUpdate::EventDownloadStart, m_progressDialog,
            &UpdateProgressDialog::EventDownloadStart);
    connect(m_versionUpdate, &VersionUpdate::EventDownloadFinish, m_progressDialog,
            &UpdateProgressDialog::EventDownloadFinish);
    connect(m_versionUpdate, &VersionUpdate::EventDownloadError, m_progressDialog,
            &UpdateProgressDialog::EventDownloadError);
    connect(m_versionUpdate, &VersionUpdate::EventDownloadProgress, m_progressDialog,
            &UpdateProgressDialog::EventDownloadProgress);

    // Before the offer is shown: it must know at once whether its installer can be had.
    connect(m_versionUpdate, &VersionUpdate::EventNewVersion, this, [this] {
        const QString refusal = refusalText();
        if (!refusal.isEmpty()) {
            QLOG_WARN() << "UpdateManager:" << refusal;
        }
        m_messageDialog->setRefusal(refusal);
    });
    // Slots run in the order they were connected, so setRefusal must stay connected above this
    // line; otherwise the offer would be shown with the previous answer's refusal.
    connect(m_versionUpdate, &VersionUpdate::EventNewVersion, m_messageDialog,
            &UpdateMessageDialog::Slot_EventNewVersion);
    connect(m_versionUpdate, &VersionUpdate::EventNewVersion, this, [this] {
        if (m_parentWidget)
            m_parentWidget->hide();
    });
    connect(m_versionUpdate, &VersionUpdate::EventDownloadFinish, this, &UpdateManager::install);
    connect(m_messageDialog, &UpdateMessageDialog::EventdownLoadVersion, this, [this] {
        const QUrl url = m_versionUpdate->downloadUrl();
        if (url.isValid() && !url.isEmpty()) {
            m_versionUpdate->downloadManager()->download(url);
        } else if (m_parentWidget) {
            // No installer the answer may name: nothing to wait for.
            m_parentWidget->show();
        }
    });
    const auto showParent = [this] {
        if (m_parentWidget)
            m_parentWidget->show();
    };
    connect(m_messageDialog, &UpdateMessageDialog::EventIgnore, this, showParent);
    connect(m_messageDialog, &UpdateMessageDialog::EventCancel, this, showParent);
    connect(m_versionUpdate, &VersionUpdate::EventAlreadyNewestVersion, this, [this] {
        update_log("already newest version");
        emit EventAlreadyNewestVersion();
    });
}

UpdateManager::~UpdateManager()
{
    if (m_reply) {
        // abort() emits finished at once; with the signal cut off first, checkUpdateResult does
        // not run while the manager is being torn down.
        disconnect(m_reply, nullptr, this, nullptr);
        m_reply->abort();
        m_reply->deleteLater();
    }
    delete m_messageDialog;
    delete m_progressDialog;
    delete m_versionUpdate;
}

QByteArray UpdateManager::checkBody(const QString &appKey, const QString &appName, const QString &versionNumber,
                                    const QString &versionName)
{
    // Encoded value by value: a "+", "&" or "=" in a value stays itself for the server.
    const QPair<const char *, QString> items[] = {
        {"name_app_key", appKey},
        {"name_package_name", appName},
        {"name_version_code", versionNumber},
        {"name_version_name", versionName},
        {"name_language", QStringLiteral("zh")},
        {"name_country", QStringLiteral("CN")},
        {"name_local", QLocale::system().name()},
        {"name_finger_print", QHostInfo::localHostName()},
        {"name_platform", QStringLiteral("linux")},
        {"name_model", QStringLiteral("null")},
    };
    QByteArray body;
    for (const auto &item : items) {
        if (!body.isEmpty())
            body.append('&');
        // A key of a+b goes out as name_app_key=a%2Bb; a plain + would be read as a space in a
        // form.
        body.append(item.first).append('=').append(QUrl::toPercentEncoding(item.second));
    }
    return body;
}

void UpdateManager::checkForUpdate(QString appKey, QString appName, QString updateUrl, QString versionNumber,
                                   QString versionName)
{
    // An earlier check's timeout must not abort the request posted below.
    m_timer.stop();
    update_log("updater thread is is %llx",
               static_cast<unsigned long long>(reinterpret_cast<quintptr>(QThread::currentThread())));
    update_log("APP_KEY:%s", appKey.toUtf8().constData());
    update_log("APP_NAME:%s", appName.toUtf8().constData());
    update_log("APP_UPDATE_URL:%s", updateUrl.toUtf8().constData());
    update_log("VERSION_NUMBER:%s", versionNumber.toUtf8().constData());
    update_log("VERSION_NAME:%s", versionName.toUtf8().constData());

    const QUrl url(updateUrl, QUrl::TolerantMode);
    QNetworkRequest request(url);
    update_log("local:%s", QLocale::system().name().toUtf8().constData());
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/x-www-form-urlencoded"));
    m_versionUpdate->setCheckUrl(url);

    if (m_reply) {
        // A check still running is replaced by the new one.
        disconnect(m_reply, nullptr, this, nullptr);
        // Without the disconnect above, abort() would run checkUpdateResult at once, which clears
        // m_reply and would leave the next line with a null pointer.
        m_reply->abort();
        m_reply->deleteLater();
    }
    m_reply = m_network.post(request, checkBody(appKey, appName, versionNumber, versionName));
    // The reply reports its end from the event loop, so connecting after post() misses nothing.
    connect(m_reply, &QNetworkReply::finished, this, &UpdateManager::checkUpdateResult);
    m_timer.start(kCheckTimeoutMs);
    update_log("update timer start");
}

void UpdateManager::checkUpdateResult()
{
    m_timer.stop();
    QNetworkReply *reply = m_reply;
    // Cleared before the answer is handled, so a new check started by a slot finds no spent reply
    // to abort.
    m_reply = nullptr;
    if (!reply)
        return;
    // This runs inside the reply's own finished signal, so the reply may only be deleted later,
    // once the event loop is back in control.
    reply->deleteLater();
    // An aborted request, from checkTimeout for instance, arrives here as an error too, and its
    // answer is dropped.
    if (reply->error() != QNetworkReply::NoError) {
        update_log("update request errorCode is %d", static_cast<int>(reply->error()));
        return;
    }
    m_versionUpdate->handleCheckReply(reply->readAll());
}

void UpdateManager::checkTimeout()
{
    update_log("check timeout");
    // abort() leads to checkUpdateResult through finished, which releases the reply; nothing needs
    // freeing here.
    if (m_reply && m_reply->isRunning())
        m_reply->abort();
}

QString UpdateManager::refusalText() const
{
    QString why;
    switch (m_versionUpdate->refusal()) {
    case VersionUpdate::Refusal::NotHttps: why = tr("an installer is fetched over HTTPS only."); break;
    case VersionUpdate::Refusal::NoHost: why = tr("the address names no host."); break;
    case VersionUpdate::Refusal::OtherHost:
        why = tr("an answer that came over plain HTTP may name an installer on the update service's own host only.");
        break;
    // Nothing was refused; the empty text lets the offer keep its upgrade button.
    case VersionUpdate::Refusal::None: return QString();
    }
    // Both arguments go in together in one pass; with two arg() calls, a %2 inside a
    // percent-encoded address would be taken for the second marker.
    return tr("The installer %1 was refused: %2").arg(m_versionUpdate->refusedUrl(), why);
}

void UpdateManager::install(const QString &file)
{
    update_log("do install %s", file.toUtf8().constData());
    // The installer goes to the desktop's opener as a package; anything that
    // would run by being opened is left in its folder for the user.
    if (isDataFile(file)) {
        platform::process().open(QStringLiteral("open"), file);
    } else {
        update_log("not opening a runnable installer, showing its folder");
        platform::process().open(QStringLiteral("open"), QFileInfo(file).absolutePath());
    }
    // exit() takes effect once control returns to the event loop, after the opener has been asked.
    QCoreApplication::exit(0);
}
