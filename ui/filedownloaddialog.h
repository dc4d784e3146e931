// The window of a download the receiver offered: progress, then the error or
// the finished file with buttons that open it or its folder. The download
// manager drives it through its signals; Cancel asks the manager to stop. It is
// shown without an event loop of its own, so that the slot that starts a
// download returns at once, whatever later closes the dialog.
#pragma once

#include <QDialog>
#include <QString>

namespace Ui {
class FileDownloadDialog;
}

class FileDownloadDialog : public QDialog
{
    Q_OBJECT

public:
    explicit FileDownloadDialog(QWidget *parent = nullptr);
    ~FileDownloadDialog() override;

    // Hands a finished file to the desktop's opener: presentations are shown,
    // other files opened. A file that could run (a program, a script, a
    // launcher) gets its folder opened instead. When the opener fails, a message
    // box names the path; the opener's answer comes through context's event loop.
    static void openFile(const QString &path, QObject *context);
    static void openFolder(const QString &folder, QObject *context);

    QString storedFilePath() const { return m_filePath; }

signals:
    void signal_cancleDownload();

public slots:
    void Slot_EventDownloadStart();
    void Slot_EventDownloadError();
    void Slot_EventDownloadFinish(QString file);
    void Slot_EventDownloadProgress(qint64 read, qint64 total);
    // The error page, saying why this side stopped the download (a DownloadManagerHTTP::StopReason).
    void Slot_EventDownloadStopped(int reason);

private slots:
    void on_btn_open_file_clicked();
    void on_btn_open_dir_clicked();
    void on_btn_ok_clicked();
    void on_btn_cancel_clicked();
    void on_pushButton_clicked();

private:
    Ui::FileDownloadDialog *ui;
    QString m_filePath;
};
