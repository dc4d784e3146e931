// The update checker's two windows: the offer of a new version with its
// release text, and the download of the installer with the check of its MD5.
#pragma once

#include <QByteArray>
#include <QDialog>

class QAbstractButton;

namespace Ui {
class UpdateMessageDialog;
class UpdateProgressDialog;
}

class UpdateMessageDialog : public QDialog
{
    Q_OBJECT

public:
    explicit UpdateMessageDialog(QWidget *parent = nullptr);
    ~UpdateMessageDialog() override;

    // Stores the offered version under "Update/SkipVersionNumber".
    void writeSkipVersion();
    int versionCode() const { return m_versionCode; }
    // Why the next offer's installer cannot be fetched (empty: it can). Such an offer
    // shows the reason above its release text and has no Upgrade button.
    void setRefusal(const QString &why) { m_refusal = why; }

signals:
    void EventdownLoadVersion();
    void EventCancel();
    void EventIgnore();

public slots:
    void on_BtnOk_clicked();
    void on_BtnCancel_clicked();
    void Slot_EventNewVersion(QByteArray data);
    void on_BtnIgnore_clicked();

protected:
    // The window's own close button ends the program.
    void closeEvent(QCloseEvent *event) override;

private:
    Ui::UpdateMessageDialog *ui;
    int m_versionCode = 0;
    QString m_refusal;
};

class UpdateProgressDialog : public QDialog
{
    Q_OBJECT

public:
    explicit UpdateProgressDialog(QWidget *parent = nullptr);
    ~UpdateProgressDialog() override;

    // Bytes, KB, MB or GB with two decimals in the locale's grouping.
    static QString sizeText(qint64 bytes);

public slots:
    void EventDownloadStart();
    void EventDownloadFinish(QString file);
    void EventDownloadProgress(qint64 read, qint64 total);
    void EventDownloadError();
    void EventCheckingFile();
    void EventCheckingFileFailed();
    void on_buttonBox_clicked(QAbstractButton *button);

private:
    Ui::UpdateProgressDialog *ui;
};
