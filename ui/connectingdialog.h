// Tells the user that the stream broke off and is being started again, with the
// attempt number; pressing Cancel hides it and tells the main window to stop reconnecting.
#pragma once

#include <QDialog>

namespace Ui {
class ConnectingDialog;
}

class ConnectingDialog : public QDialog
{
    Q_OBJECT
public:
    explicit ConnectingDialog(QWidget *parent = nullptr);
    ~ConnectingDialog() override;

    // Shows the dialog with the attempt number; never blocks.
    void showAttempt(int attempt);

signals:
    // Declared for the interface; never emitted.
    void ok_clicked();
    // The user pressed Cancel: the reconnection is to end now.
    void cancelled();

private slots:
    void on_btn_ok_clicked();

private:
    Ui::ConnectingDialog *ui;
};
