/*
 * Follows a download through the pages of one modal dialog: progress, then either an error text or
 * the buttons that open the result. The download slots only switch pages and fill labels; the
 * start slot is the one that shows the dialog. The finish slot keeps the file's path for the open
 * button. Opening goes through static functions that try a list of verbs in turn and report a
 * failure in a separate box.
 */
#include "ui/filedownloaddialog.h"
#include "ui_filedownloaddialog.h"

#include "core/transfer/downloadmanager.h"
#include "core/transfer/openpolicy.h"
#include "logging/logger.h"
#include "platform/process.h"
#include "platform/windowstate.h"
#include "ui/messagebox.h"
#include "ui/widgetfont.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QScreen>
#include <QStandardPaths>
#include <QStringList>

#include <functional>

FileDownloadDialog::FileDownloadDialog(QWidget *parent) : QDialog(parent), ui(new Ui::FileDownloadDialog)
{
    ui->setupUi(this);
    // Kept on top through the window system before each run, not by a window hint.
    setWindowFlags(Qt::FramelessWindowHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint
                   | Qt::WindowMaximizeButtonHint);
    ui->label_download_file_finish->setWordWrap(true);
    ui->label_process->setWordWrap(true);
    ui->label_error->setWordWrap(true);
    setModal(true);

    const int screenWidth = QGuiApplication::primaryScreen()->geometry().width();
    int w = 343;
    // A 3840 screen gives w = 683 and a height of 683 * 180 / 343 = 358; s = 1.99 makes the title
    // font 33 and the body font 31. Up to 1926 the size stays 343 x 180.
    if (screenWidth * 0.178 > 343)
        w = static_cast<int>(screenWidth * 0.178);
    resize(w, w * 180 / 343);
    const float s = w / 343.0f;
    setWidgetFont(ui->label_title, static_cast<int>(s * 17), 75);
    const int body = static_cast<int>(s * 16);
    for (QWidget *widget : {static_cast<QWidget *>(ui->label_error), static_cast<QWidget *>(ui->label_process),
                            static_cast<QWidget *>(ui->label_download_file_finish),
                            static_cast<QWidget *>(ui->btn_ok), static_cast<QWidget *>(ui->btn_cancel),
                            static_cast<QWidget *>(ui->btn_open_dir), static_cast<QWidget *>(ui->btn_open_file)})
        setWidgetFont(widget, body, 50);
}

FileDownloadDialog::~FileDownloadDialog()
{
    delete ui;
}

void FileDownloadDialog::Slot_EventDownloadStart()
{
    // winId() creates the native window if there is none yet, so this works before the first show.
    // A failure is merely logged and the download display goes on.
    if (platform::windowState().setTopmost(winId()) != platform::WindowStateResult::Ok) {
        QLOG_DEBUG() << "FileDownloadDialog: could not keep the dialog on top";
    }
    ui->stackedWidget->setCurrentWidget(ui->page_download);
    ui->label_process->setText(tr("start download file"));
    ui->progressBar->setValue(0);
    // A start while it is shown (a resume, a second file) only resets the page.
    if (isVisible())
        return;
    // show() rather than exec(): the slot returns at once while the dialog stays modal.
    show();
    raise();
    activateWindow();
}

void FileDownloadDialog::Slot_EventDownloadProgress(qint64 read, qint64 total)
{
    // An unknown length leaves the bar where it is and avoids dividing by zero. The percentage
    // rounds down: 999 of 1000 bytes shows 99, and 100 appears once read reaches total.
    if (total <= 0)
        return;
    ui->progressBar->setValue(static_cast<int>(read * 100 / total));
}

void FileDownloadDialog::Slot_EventDownloadError()
{
    ui->label_error->setText(tr("download_error"));
    ui->stackedWidget->setCurrentWidget(ui->page_error);
}

void FileDownloadDialog::Slot_EventDownloadStopped(int reason)
{
    // Other reasons switch to the error page with the text its label already has.
    if (reason == DownloadManagerHTTP::DiskFull)
        ui->label_error->setText(tr("download_disk_full"));
    else if (reason == DownloadManagerHTTP::LongerThanAnnounced)
        ui->label_error->setText(tr("download_longer_than_announced"));
    ui->stackedWidget->setCurrentWidget(ui->page_error);
}

void FileDownloadDialog::Slot_EventDownloadFinish(QString file)
{
    qDebug() << "file name:" << file;
    // Kept for the open button, and replaced when another download finishes.
    m_filePath = file;
    ui->stackedWidget->setCurrentWidget(ui->page_open);
    // The name came from the receiver: the label shows it as plain text.
    ui->label_download_file_finish->setText(tr("File %1 have download! ").arg(file));
}

namespace {

// Hands the target to the desktop's opener with each verb in turn until one takes it;
// failed runs when none did.
void openWithFallbacks(QStringList verbs, const QString &target, QObject *context, std::function<void()> failed)
{
    // verbs must not be empty. It is this call's own copy, so taking the first leaves the callback
    // the remaining ones: "show", "open" tries show, then open, and runs failed once if both are
    // refused.
    const QString verb = verbs.takeFirst();
    platform::process().openAndReport(verb, target, context, [verbs, target, context, failed](bool opened) {
        if (opened)
            return;
        if (verbs.isEmpty())
            failed();
        else
            openWithFallbacks(verbs, target, context, failed);
    });
}

// The download dialog has closed by then: a box of its own says what went wrong.
void reportOpenFailure(const QString &text)
{
    QLOG_WARN() << "FileDownloadDialog:" << text;
    showTextBox(text);
}

} // namespace

void FileDownloadDialog::openFile(const QString &path, QObject *context)
{
    const QString open = QStringLiteral("open");
    // What isDataFile does not accept is not passed to the opener at all; its containing folder is
    // opened instead.
    if (!isDataFile(path)) {
        qDebug() << "FileDownloadDialog: not opening a runnable file, showing its folder:" << path;
        openFolder(QFileInfo(path).absolutePath(), context);
        return;
    }
    QStringList verbs{open};
    // Presentations try "show" before "open", and a PDF gets a second "open" if the first is
    // refused. The comparison is case-sensitive, so a mixed spelling such as .Pptx takes the
    // single plain "open".
    if (path.endsWith(QLatin1String(".pptx")) || path.endsWith(QLatin1String(".ppt"))
        || path.endsWith(QLatin1String(".PPTX")) || path.endsWith(QLatin1String(".PPT")))
        verbs = QStringList{QStringLiteral("show"), open};
    else if (path.endsWith(QLatin1String(".pdf")) || path.endsWith(QLatin1String(".PDF")))
        verbs = QStringList{open, open};
    // The path is captured by copy because the callback may outlive this call and its reference.
    openWithFallbacks(verbs, path, context, [path] {
        reportOpenFailure(tr("The file %1 could not be opened.").arg(QDir::toNativeSeparators(path)));
    });
}

void FileDownloadDialog::openFolder(const QString &folder, QObject *context)
{
    openWithFallbacks(QStringList{QStringLiteral("open")}, folder, context, [folder] {
        reportOpenFailure(tr("The folder %1 could not be opened.").arg(QDir::toNativeSeparators(folder)));
    });
}

void FileDownloadDialog::on_btn_open_file_clicked()
{
    if (!m_filePath.isEmpty())
        openFile(m_filePath, this);
    reject();
}

void FileDownloadDialog::on_btn_open_dir_clicked()
{
    // Opens the user's standard download folder, whatever folder m_filePath lies in.
    openFolder(QStandardPaths::writableLocation(QStandardPaths::DownloadLocation), this);
    reject();
}

void FileDownloadDialog::on_btn_ok_clicked()
{
    reject();
}

void FileDownloadDialog::on_btn_cancel_clicked()
{
    // The dialog stops nothing itself: whoever is connected to this signal has to end the
    // download. The other closing buttons do not emit it.
    emit signal_cancleDownload();
    reject();
}

void FileDownloadDialog::on_pushButton_clicked()
{
    reject();
}
