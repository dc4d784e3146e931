// Asks the user for a protected receiver's password and checks it with the
// receiver over TCP 8121 before the connection is made. Created once and reused:
// requestPassword(address) shows it modally and answers whether the receiver
// accepted the password.
#pragma once

#include <QDialog>
#include <QPointer>
#include <QString>

class PasswordCheckThread;

namespace Ui {
class PassWorddialog;
}

class PassWorddialog : public QDialog
{
    Q_OBJECT
public:
    explicit PassWorddialog(QWidget *parent = nullptr);
    ~PassWorddialog() override;

    // True when the receiver accepted the password; false when the user cancelled or
    // closed the dialog, or when the dialog is already showing.
    bool requestPassword(const QString &ip);
    // The receiver-record form: true at once, without the dialog, when bit 6 of the
    // receiver's hexadecimal feature text is clear (no password needed).
    bool requestPassword(const QString &ip, const QString &feature);

signals:
    void SignalNotifyStatus(int status);

public slots:
    void on_btn_close_clicked();
    void on_btn_Cancel_clicked();
    void on_btn_OK_clicked();
    void changeLayoutStatus(int status);
    // Starts one check on a thread of its own for the stored address and password.
    void doWork();

protected:
    void showEvent(QShowEvent *event) override;

private:
    bool runRequest(const QString &ip, bool checkFeature, const QString &feature);
    void forgetRunningCheck();

    Ui::PassWorddialog *ui;
    QPointer<PasswordCheckThread> checkThread;
    QString ip;
    QString password;
    // Numbers the checks, so that the answer to a check whose request is over is dropped.
    quint64 checkToken = 0;
};
