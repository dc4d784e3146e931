/*
 * Shows the offer of a new version and the progress of its download, each in a stay-on-top window
 * sized from the primary screen. The offer window parses the service's JSON answer, shows itself
 * unless the user has skipped that version, and hides before it reports the chosen button through
 * a signal. The progress window turns download and check events into label and bar changes.
 * Closing the offer, or pressing a button in the progress window, ends the program's event loop.
 */
#include "ui/updatedialogs.h"
#include "ui_updatemessagedialog.h"
#include "ui_updateprogressdialog.h"

#include "core/transfer/updatelog.h"
#include "core/transfer/versionupdate.h"
#include "logging/logger.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPushButton>
#include <QScreen>
#include <QSettings>

namespace {

int primaryScreenWidth()
{
    const QScreen *screen = QGuiApplication::primaryScreen();
    return screen ? screen->geometry().width() : 0;
}

} // namespace

UpdateMessageDialog::UpdateMessageDialog(QWidget *parent) : QDialog(parent), ui(new Ui::UpdateMessageDialog)
{
    // setupUi connects the on_ slots to the buttons by object name, so renaming one without the
    // other breaks the link without a build error.
    ui->setupUi(this);
    setWindowFlags(Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint | Qt::WindowStaysOnTopHint
                   | Qt::WindowCloseButtonHint);
    setWindowTitle(tr("updateTip"));
    // A screen 1920 wide gives 480 by 360.
    const int w = primaryScreenWidth() / 4;
    setFixedSize(w, w * 3 / 4);
}

UpdateMessageDialog::~UpdateMessageDialog()
{
    delete ui;
}

void UpdateMessageDialog::Slot_EventNewVersion(QByteArray data)
{
    QLOG_INFO() << "Update Result: " << data;
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(data, &parseError);
    // Malformed JSON, or a top level that is not an object, leaves the window and the stored
    // version code as they were.
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        return;
    const QJsonObject answer = document.object();
    const QString info = answer.value(QStringLiteral("update_info")).toString();
    const bool forceUpdate = answer.value(QStringLiteral("force_update")).toBool(false);
    const int skip = VersionUpdate::readSkipVersion();
    m_versionCode = answer.value(QStringLiteral("version_code")).toString().toInt(nullptr, 10);
    QLOG_INFO() << QString::asprintf("VersionCode: %d  skipVersionCode: %d forceUpdate:%d", m_versionCode, skip,
                                     forceUpdate ? 1 : 0);
    // Only the exact version the user ignored stays quiet; a different code, higher or lower, is
    // offered.
    if (skip == m_versionCode)
        return;
    // The text is percent-decoded first and read as UTF-8 afterwards, so %0A becomes a line break.
    const QString text = QString::fromUtf8(QByteArray::fromPercentEncoding(info.toUtf8()));
    update_log("utf8 : %s, updateInfo %s", text.toUtf8().constData(), info.toUtf8().constData());
    // The service's text, never markup. An installer that will not be fetched is said
    // before anything is offered, and there is then no upgrade to choose.
    ui->updateContentLable->setPlainText(m_refusal.isEmpty() ? text : m_refusal + QStringLiteral("\n\n") + text);
    ui->BtnOk->setVisible(m_refusal.isEmpty());
    // A forced update cannot be skipped.
    ui->BtnIgnore->setVisible(!forceUpdate);
    show();
}

void UpdateMessageDialog::on_BtnOk_clicked()
{
    hide();
    emit EventdownLoadVersion();
}

void UpdateMessageDialog::on_BtnCancel_clicked()
{
    hide();
    emit EventCancel();
}

void UpdateMessageDialog::on_BtnIgnore_clicked()
{
    hide();
    writeSkipVersion();
    emit EventIgnore();
}

void UpdateMessageDialog::writeSkipVersion()
{
    // The settings object goes at the end of the method, which writes the value to the ini file.
    QSettings settings(VersionUpdate::settingsPath(), QSettings::IniFormat);
    settings.setValue(QStringLiteral("Update/SkipVersionNumber"), m_versionCode);
}

void UpdateMessageDialog::closeEvent(QCloseEvent *event)
{
    // The buttons call hide(), which sends no close event, so they do not end the program here.
    QDialog::closeEvent(event);
    QCoreApplication::exit(0);
}

UpdateProgressDialog::UpdateProgressDialog(QWidget *parent) : QDialog(parent), ui(new Ui::UpdateProgressDialog)
{
    ui->setupUi(this);
    setWindowFlags(Qt::FramelessWindowHint | Qt::WindowSystemMenuHint | Qt::WindowStaysOnTopHint);
    connect(ui->buttonBox, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(ui->buttonBox, &QDialogButtonBox::rejected, this, &QDialog::reject);
    ui->buttonBox->button(QDialogButtonBox::Cancel)->setText(tr("Cancel"));
    const int width = primaryScreenWidth();
    setFixedSize(width / 4, width / 12);
}

UpdateProgressDialog::~UpdateProgressDialog()
{
    delete ui;
}

QString UpdateProgressDialog::sizeText(qint64 bytes)
{
    int n = 0;
    qint64 v = bytes;
    double d = static_cast<double>(bytes);
    // Each round divides by 1024 and keeps whole units for the next: 1572864 bytes become 1536,
    // then 1.5, shown as 1.50 MB. Three rounds at most, so sizes past 1024 GB stay in GB.
    while (n < 3 && v / 1024 >= 1) {
        d = v / 1024.0;
        v = static_cast<qint64>(d);
        ++n;
    }
    switch (n) {
    case 0: return tr("%L1 Bytes").arg(bytes);
    case 1: return tr("%L1 KB").arg(d, 0, 'f', 2);
    case 2: return tr("%L1 MB").arg(d, 0, 'f', 2);
    default: return tr("%L1 GB").arg(d, 0, 'f', 2);
    }
}

void UpdateProgressDialog::EventDownloadStart()
{
    update_log("UpdateProgressDialog show");
    ui->progressLable->setText(tr("Updating"));
    ui->progressBar->setValue(0);
    show();
}

void UpdateProgressDialog::EventDownloadProgress(qint64 read, qint64 total)
{
    ui->progressLable->setText(tr("Updating") + QLatin1Char('(') + sizeText(read) + QLatin1Char('/')
                               + sizeText(total) + QLatin1Char(')'));
    // A total that is unknown (-1 in Qt) or 0 leaves the bar where it is and avoids a division by
    // zero.
    if (total > 0)
        ui->progressBar->setValue(static_cast<int>(read * 100 / total));
}

void UpdateProgressDialog::EventDownloadError()
{
    ui->progressLable->setText(tr("DownloadError"));
}

void UpdateProgressDialog::EventCheckingFile()
{
    ui->progressLable->setText(tr("CheckingFile"));
}

void UpdateProgressDialog::EventCheckingFileFailed()
{
    ui->progressLable->setText(tr("CheckingFileFailed"));
}

void UpdateProgressDialog::EventDownloadFinish(QString file)
{
    // The window stays open; UpdateManager::install, connected to the same signal, opens the
    // installer or its folder and quits.
    Q_UNUSED(file);
    update_log("UpdateProgressDialog EventDownloadFinish");
}

void UpdateProgressDialog::on_buttonBox_clicked(QAbstractButton *button)
{
    Q_UNUSED(button);
    update_log("UpdateProgressDialog closeEvent");
    QCoreApplication::exit(0);
}
